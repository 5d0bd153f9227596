/*
 * Checks the change lists of a dry run against a model built from the loaded specification. Each
 * test is a table of named cases: JSON texts go in, one of the three change functions runs with
 * the case's pair of schemas, and the returned array is compared with the expected one. The model
 * is built once and only read, so no test depends on what another has done. The order of entries
 * counts: sorted by key for updates and creations, a fixed order of fields for deletions.
 */
#include "sandbox/changes.h"

#include <gtest/gtest.h>

#include "spec/load.h"

namespace torv::sandbox {
namespace {

class ChangesTest : public ::testing::Test {
 protected:
  // A failed build returns from here before `model` is set, so `m()` may be used only once this
  // has succeeded.
  static void SetUpTestSuite() {
    auto built = Model::Build(*spec::Load(), {});
    ASSERT_TRUE(built);
    // The copied shared_ptr keeps the model alive after the local result `built` is gone.
    model = new std::shared_ptr<const Model>(*built);
  }
  static void TearDownTestSuite() {
    delete model;
    model = nullptr;
  }
  // The first dereference gives the shared_ptr, the second the model itself.
  static const Model& m() { return **model; }
  static std::shared_ptr<const Model>* model;

  // Each of these is only a `$ref`, resolved against the model when a member is looked up. Schemas
  // keeps plain pointers to them, so they must outlive the cases that name them; static storage
  // sees to that.
  static inline const JSON user = {{"$ref", "#/components/schemas/User"}};
  static inline const JSON secretName = {{"$ref", "#/components/schemas/SecretName"}};
  static inline const JSON secretCreate = {{"$ref", "#/components/schemas/SecretCreateRequest"}};
  static inline const JSON secretUpdate = {{"$ref", "#/components/schemas/SecretUpdateRequest"}};
};
std::shared_ptr<const Model>* ChangesTest::model = nullptr;

// Carries `modifiedAt`, which the first update case leaves out of `after` and the last one
// changes; neither may show up as a change.
const char* const storedUser = R"({
  "id": "u1", "username": "rupert", "displayName": "Rupert", "email": "rupert@example.test",
  "enabled": true, "modifiedAt": "2026-01-01T00:00:00Z",
  "quota": {"maxBytes": 100, "maxFiles": 10, "usedBytes": 7},
  "authentication": {"methods": ["password"], "passwordMustChange": false},
  "allowedNetworks": [{"ipOrNetwork": "10.0.0.0/8"}],
  "attributes": [{"key": "team", "value": "blue"}]
})";

// In the password case `before` and `after` are equal and only the body holds
// `authentication.password`. UpdateChanges adds it to its copy of `after`, so the walk finds the
// two `authentication` objects unequal, descends and masks both sides, although there was no old
// value.
TEST_F(ChangesTest, UpdateListsEachChangedLeafOnce) {
  struct Case {
    const char* name;
    // With two null schemas only the name rule is left: `clientSecret` and `bindPassword` match by
    // their endings once lower-cased, while `host` does not and shows h1 and h2.
    Schemas schemas;
    const char* before;
    const char* after;
    const char* body;  // the request; only its write-only members matter
    // Entries come in sorted key order, so `authentication` precedes `quota` even where the input
    // names `quota` first. A member that is absent and one that is null both read as null here.
    const char* want;
  } cases[] = {
      {"a top-level field", {&user, &user}, storedUser,
       R"({"id":"u1","username":"rupert","displayName":"Rupert Brown","email":"rupert@example.test","enabled":true,
           "quota":{"maxBytes":100,"maxFiles":10,"usedBytes":7},
           "authentication":{"methods":["password"],"passwordMustChange":false},
           "allowedNetworks":[{"ipOrNetwork":"10.0.0.0/8"}],"attributes":[{"key":"team","value":"blue"}]})",
       R"({"displayName":"Rupert Brown"})",
       R"([{"field":"displayName","from":"Rupert","to":"Rupert Brown"}])"},
      {"nested objects give dotted paths; their unchanged members stay out", {&user, &user},
       R"({"quota":{"maxBytes":100,"maxFiles":10},"authentication":{"passwordMustChange":false}})",
       R"({"quota":{"maxBytes":200,"maxFiles":10},"authentication":{"passwordMustChange":true}})", "{}",
       R"([{"field":"authentication.passwordMustChange","from":false,"to":true},
           {"field":"quota.maxBytes","from":100,"to":200}])"},
      {"a nested object set where there was none", {&user, &user}, R"({"username":"rupert"})",
       R"({"username":"rupert","quota":{"maxBytes":5}})", "{}",
       R"([{"field":"quota.maxBytes","from":null,"to":5}])"},
      {"a list is one field, compared whole", {&user, &user},
       R"({"allowedNetworks":[{"ipOrNetwork":"10.0.0.0/8"}],"attributes":[{"key":"team","value":"blue"}]})",
       R"({"allowedNetworks":[{"ipOrNetwork":"10.0.0.0/8"},{"ipOrNetwork":"192.0.2.0/24"}],"attributes":[{"key":"team","value":"blue"}]})",
       "{}",
       R"([{"field":"allowedNetworks","from":[{"ipOrNetwork":"10.0.0.0/8"}],
            "to":[{"ipOrNetwork":"10.0.0.0/8"},{"ipOrNetwork":"192.0.2.0/24"}]}])"},
      {"a removed field and a field set to null", {&user, &user}, R"({"email":"a@example.test","group":"staff"})",
       R"({"group":null})", "{}",
       R"([{"field":"email","from":"a@example.test","to":null},{"field":"group","from":"staff","to":null}])"},
      {"a write-only password the store never keeps is masked on both sides", {&user, &user},
       R"({"authentication":{"passwordMustChange":false}})", R"({"authentication":{"passwordMustChange":false}})",
       R"({"authentication":{"password":"hunter2-Secret"}})",
       R"([{"field":"authentication.password","from":"********","to":"********"}])"},
      {"a secret's new value, known only to the body's schema", {&secretName, &secretUpdate},
       R"({"name":"db","description":"old"})", R"({"name":"db","description":"new"})",
       R"({"value":"n3w-Passw0rd","description":"new"})",
       R"([{"field":"description","from":"old","to":"new"},{"field":"value","from":"********","to":"********"}])"},
      {"a field no schema knows is masked by its name", {nullptr, nullptr},
       R"({"clientSecret":"a","bindPassword":"b","host":"h1"})", R"({"clientSecret":"c","bindPassword":"d","host":"h2"})",
       "{}",
       R"([{"field":"bindPassword","from":"********","to":"********"},
           {"field":"clientSecret","from":"********","to":"********"},{"field":"host","from":"h1","to":"h2"}])"},
      {"no change at all, only the server's stamp", {&user, &user}, storedUser,
       R"({"id":"u1","username":"rupert","displayName":"Rupert","email":"rupert@example.test","enabled":true,
           "modifiedAt":"2026-02-02T00:00:00Z","quota":{"maxBytes":100,"maxFiles":10,"usedBytes":7},
           "authentication":{"methods":["password"],"passwordMustChange":false},
           "allowedNetworks":[{"ipOrNetwork":"10.0.0.0/8"}],"attributes":[{"key":"team","value":"blue"}]})",
       "{}", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON got = UpdateChanges(m(), c.schemas, JSON::parse(c.before), JSON::parse(c.after), JSON::parse(c.body));
    // Comparing parsed values makes the spacing of the raw strings irrelevant, but not the order
    // of the array; a failure prints the list actually returned.
    EXPECT_EQ(got, JSON::parse(c.want)) << got.dump();
  }
}

// The user's `id`, `locked`, `colour` and `quota.usedBytes` are dropped before the walk, which
// then compares the rest with a null `before`. The attribute's `value` stays readable as "v"
// because the schema lists that member; the rule that masks a field named `value` applies only
// where neither schema knows it.
TEST_F(ChangesTest, CreateListsTheFieldsSetWithTheirNewValues) {
  struct Case {
    const char* name;
    Schemas schemas;
    const char* body;
    const char* want;
  } cases[] = {
      {"a user: nested fields dotted, read-only and unknown ones left out, the password masked", {&user, &user},
       R"({"username":"ann","id":"mine","locked":true,"colour":"red","quota":{"maxBytes":5,"usedBytes":1},
           "authentication":{"password":"s3cret-Passw0rd"},"attributes":[{"key":"k","value":"v"}]})",
       R"([{"field":"attributes","to":[{"key":"k","value":"v"}]},{"field":"authentication.password","to":"********"},
           {"field":"quota.maxBytes","to":5},{"field":"username","to":"ann"}])"},
      {"a secret: its value is only in the body's schema", {&secretName, &secretCreate},
       R"({"name":"db","value":"s3cret-Passw0rd","kind":"password"})",
       R"([{"field":"kind","to":"password"},{"field":"name","to":"db"},{"field":"value","to":"********"}])"},
      {"an empty body sets nothing", {&user, &user}, "{}", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON got = CreateChanges(m(), c.schemas, JSON::parse(c.body));
    EXPECT_EQ(got, JSON::parse(c.want)) << got.dump();
  }
}

// DeleteChanges looks up a fixed list of names, so `quota`, `enabled` and a secret's `kind` and
// `value` are not considered at all. The entries follow that list, which is why `username` comes
// before `displayName`. An object with none of the names gives an empty array, not null.
TEST_F(ChangesTest, DeleteNamesTheObjectItRemoves) {
  struct Case {
    const char* name;
    // The body side is null throughout, as a deletion is described by the stored object alone; the
    // schema lookups accept null.
    Schemas schemas;
    const char* object;
    const char* want;
  } cases[] = {
      {"a user", {&user, nullptr}, storedUser,
       R"([{"field":"id","from":"u1"},{"field":"username","from":"rupert"},{"field":"displayName","from":"Rupert"},
           {"field":"email","from":"rupert@example.test"}])"},
      {"a secret, never its value", {&secretName, nullptr}, R"({"name":"db","kind":"password","value":"x"})",
       R"([{"field":"name","from":"db"}])"},
      {"an object with nothing to name it", {nullptr, nullptr}, R"({"enabled":true})", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSON got = DeleteChanges(m(), c.schemas, JSON::parse(c.object));
    EXPECT_EQ(got, JSON::parse(c.want)) << got.dump();
  }
}

}  // namespace
}  // namespace torv::sandbox
