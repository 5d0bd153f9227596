/*
 * Drives a running sandbox over HTTP and checks status codes, error codes, headers and the state
 * left behind. The ApiTest cases share one Running, so what one test writes is there for the next;
 * tests that need other options or edit the token file start their own. sb->Do takes a path below
 * /api/v1 and the name of a token, while client().Do takes the full path and the token text
 * itself. Most tests run a table of cases under SCOPED_TRACE, which names the failing row.
 */
#include <gtest/gtest.h>

#include <set>

#include "sandbox/model.h"
#include "sandbox/test_fixture.h"
#include "sandbox/validate.h"
#include "spec/load.h"

namespace torv::sandbox {
namespace {

using testing::Answer;
using testing::Running;

// The server lives as long as the suite, so the tests read ids and totals afresh where they can.
// Renaming or deleting a seeded object here can affect the tests after it.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sb = new Running(); }
  static void TearDownTestSuite() {
    delete sb;
    sb = nullptr;
  }
  static Running* sb;
  // Asks the server on each call, so it returns whichever user is first in the list at that
  // moment. It needs at least one user to exist.
  static std::string firstUserId() { return sb->Do("GET", "/adm/users?limit=1", "adm-full").json()[0]["id"]; }
};
Running* ApiTest::sb = nullptr;

TEST_F(ApiTest, CredentialsAreRequiredAndChecked) {
  // "Bearer " without a token must count as an invalid credential, not a missing one, because the
  // header itself was sent. The expired row uses a token the server knows, so it gets past the
  // lookup and fails on its date.
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    const char* code;
  } cases[] = {
      {"none", {}, 401, "webrest.auth.required"},
      {"unknown", {{"Authorization", "Bearer tvat_nothing"}}, 401, "webrest.token.invalid"},
      {"empty bearer", {{"Authorization", "Bearer "}}, 401, "webrest.token.invalid"},
      {"basic", {{"Authorization", "Basic YTpi"}}, 401, "webrest.auth.basicNotAllowed"},
      {"expired", {{"Authorization", "Bearer " + sb->Token("expired")}}, 401, "webrest.token.expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes through the raw client with an empty token, so that the Authorization header comes from
    // the case alone.
    Answer a = sb->client().Do("GET", "/api/v1/sa/vsites", "", "", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json()["messageCode"], c.code);
    // Clients can rely on these members being there in each refusal, even when they have nothing
    // to say.
    for (const char* member : {"message", "messageParams", "errors"}) EXPECT_TRUE(a.json().contains(member));
  }
}

TEST_F(ApiTest, ScopesDecideWhatATokenMayCall) {
  // The rows come in near pairs that differ in one thing. sa-noservice may PATCH a virtual site
  // but not start it, and sa-readonly is refused the stop route although it is a GET, so the
  // route's kind decides and not the HTTP method. A full token is still refused on a forbidden
  // route.
  struct Case {
    const char* token;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
  } cases[] = {
      {"adm-full", "GET", "/adm/users", "", 200, ""},
      {"adm-users-view", "GET", "/adm/users", "", 200, ""},
      {"adm-users-view", "GET", "/adm/vfs", "", 403, "webrest.token.permissionRequired"},
      {"adm-users-view", "POST", "/adm/users", R"({"username":"x1"})", 403, "webrest.token.permissionRequired"},
      {"adm-users-view", "GET", "/adm/info", "", 200, ""},
      {"adm-readonly", "GET", "/adm/vfs", "", 200, ""},
      {"adm-readonly", "POST", "/adm/users", R"({"username":"x2"})", 403, "webrest.token.readOnly"},
      {"adm-full", "GET", "/sa/vsites", "", 403, "webrest.token.planeMismatch"},
      {"sa-full", "GET", "/adm/users", "", 403, "webrest.token.planeMismatch"},
      {"sa-full", "GET", "/sa/admins", "", 403, "webrest.token.routeForbidden"},
      {"sa-full", "GET", "/sa/vsites/partners/start", "", 200, ""},
      {"sa-noservice", "GET", "/sa/vsites/partners/start", "", 403, "webrest.token.serviceActionsRequired"},
      {"sa-noservice", "PATCH", "/sa/vsites/partners", R"({"description":"x"})", 200, ""},
      {"sa-readonly", "GET", "/sa/vsites/partners/stop", "", 403, "webrest.token.readOnly"},
      {"sa-readonly", "GET", "/sa/vsites", "", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.method + " " + c.path);
    Answer a = sb->Do(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // An empty code marks a row that succeeds. Its body may be a JSON array, which can't be
    // indexed by a member name.
    if (*c.code) {
      EXPECT_EQ(a.json()["messageCode"], c.code);
    }
  }
}

TEST_F(ApiTest, SelfRouteAnswersTheScope) {
  // The last column is the number of view permissions: none for the sa tokens, 14 for the two
  // broad admin tokens and 1 for the narrow one. A read-only token can still hold all 14.
  struct Case {
    const char* token;
    const char* plane;
    const char* vsite;
    bool readOnly, service;
    size_t view;
  } cases[] = {
      {"sa-full", "sa", "", false, true, 0},       {"sa-readonly", "sa", "", true, false, 0},
      {"adm-full", "admin", "main", false, true, 14}, {"adm-users-view", "admin", "main", false, false, 1},
      {"adm-readonly", "admin", "main", true, false, 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The answer calls the plane "admin", but the path segment is "adm", so the two are mapped
    // here.
    std::string plane = std::string(c.plane) == "sa" ? "sa" : "adm";
    Answer a = sb->Do("GET", "/" + plane + "/automation-tokens/self", c.token);
    ASSERT_EQ(a.status, 200);
    base::JSON s = a.json();
    EXPECT_EQ(s["plane"], c.plane);
    EXPECT_EQ(s["vsite"], c.vsite);
    EXPECT_EQ(s["name"], c.token);
    EXPECT_EQ(s["readOnly"], c.readOnly);
    EXPECT_EQ(s["serviceActions"], c.service);
    EXPECT_EQ(s["view"].size(), c.view);
    EXPECT_TRUE(s.contains("tokenId") && s.contains("owner") && s.contains("expiresAt") && s.contains("edit"));
    // Searches the raw body, so a token leaking under whatever member name would be found.
    EXPECT_EQ(a.body.find("tvat_"), std::string::npos);
  }
}

TEST_F(ApiTest, IfMatchGuardsWrites) {
  std::string id = firstUserId();
  Answer got = sb->Do("GET", "/adm/users/" + id, "adm-full");
  ASSERT_EQ(got.status, 200);
  // This first tag is kept to the end of the test, to play the client that has missed a change.
  std::string etag = got.header("ETag");
  ASSERT_FALSE(etag.empty());
  Answer changed = sb->Do("PATCH", "/adm/users/" + id, "adm-full", R"({"description":"first"})", {{"If-Match", etag}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["description"], "first");
  // The tag must change with the content, or the stale write below would go through.
  EXPECT_NE(changed.header("ETag"), etag);
  // The tag in a write's answer has to equal the one a later read gives, so a client can chain
  // writes without reading in between.
  EXPECT_EQ(changed.header("ETag"), sb->Do("GET", "/adm/users/" + id, "adm-full").header("ETag"));
  Answer stale = sb->Do("PATCH", "/adm/users/" + id, "adm-full", R"({"description":"second"})", {{"If-Match", etag}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.json()["messageCode"], "webrest.precondition.failed");
  // The refused write must leave the value alone: still "first", not "second".
  EXPECT_EQ(sb->Do("GET", "/adm/users/" + id, "adm-full").json()["description"], "first");
  // A malformed tag is caught by the header checks before the object is touched, so the user
  // survives this DELETE and the replacement below can use it.
  Answer bad = sb->Do("DELETE", "/adm/users/" + id, "adm-full", "", {{"If-Match", "not-a-tag"}});
  EXPECT_EQ(bad.json()["messageCode"], "webrest.precondition.invalidEtag");
  // A replacement keeps what the server owns (the id) and drops what the body leaves out.
  Answer replaced = sb->Do("PUT", "/adm/users/" + id, "adm-full", R"({"username":"replaced-user"})",
                           {{"If-Match", changed.header("ETag")}});
  // The tag from the first PATCH still matches here, since neither the stale PATCH nor the refused
  // DELETE changed the user.
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.json()["id"], id);
  EXPECT_FALSE(replaced.json().contains("description"));
}

TEST_F(ApiTest, DryRunValidatesAndPersistsNothing) {
  // Kept as header text and compared as such at the end; only equality matters, so the test
  // doesn't depend on how many users there are.
  std::string total = sb->Do("GET", "/adm/users", "adm-full").header("X-Total-Count");
  // Invalid bodies still answer 200 in a dry run, with the verdict in "valid". The 300 character
  // displayName is there to exceed the length limit. The taken name has no code because that
  // conflict is reported under "reasons", not "errors"; it is checked further down.
  struct Case {
    std::string body;
    bool valid;
    const char* code;
  } cases[] = {
      {R"({"username":"dry-run-user","email":"dry@example.test"})", true, ""},
      {R"({"email":"dry@example.test"})", false, "model.required"},
      {R"({"username":42})", false, "model.invalidType"},
      {R"({"username":"ok-name","enabled":"yes"})", false, "model.invalidType"},
      {R"({"username":"ok-name","displayName":")" + std::string(300, 'x') + R"("})", false, "model.tooLong"},
      {R"({"username":"ok-name","colour":"red"})", false, "model.unknownField"},
      {R"({"username":"alice"})", false, ""},  // the name is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = sb->Do("POST", "/adm/users?dryRun=true", "adm-full", c.body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.header("X-Dry-Run"), "true");
    EXPECT_EQ(a.json()["valid"], c.valid);
    if (*c.code) {
      EXPECT_EQ(a.json()["errors"][0]["code"], c.code);
    }
  }
  // Two of the things that could go wrong show up here: the valid creation being stored, or an
  // invalid one being stored in spite of its verdict.
  EXPECT_EQ(sb->Do("GET", "/adm/users", "adm-full").header("X-Total-Count"), total);
  std::string id = firstUserId();
  Answer del = sb->Do("DELETE", "/adm/users/" + id + "?dryRun=true", "adm-full");
  EXPECT_EQ(del.json()["valid"], true);
  // The previews say what would change: the deletion names the user, the creation its fields,
  // and a refused write nothing.
  Answer user = sb->Do("GET", "/adm/users/" + id, "adm-full");
  // A removed field has only "from" and a created one only "to". The order counts as well: id
  // comes first, then username.
  EXPECT_EQ(del.json()["changes"][0], JSON({{"field", "id"}, {"from", id}}));
  EXPECT_EQ(del.json()["changes"][1], JSON({{"field", "username"}, {"from", user.json()["username"]}}));
  Answer create = sb->Do("POST", "/adm/users?dryRun=true", "adm-full", R"({"username":"dry-run-user"})");
  // The whole array is compared, so a preview that also listed a generated id or default values
  // would fail.
  EXPECT_EQ(create.json()["changes"], JSON::parse(R"([{"field":"username","to":"dry-run-user"}])"));
  Answer taken = sb->Do("POST", "/adm/users?dryRun=true", "adm-full", R"({"username":"alice"})");
  // A refused write gives an empty array, not null or a missing member.
  EXPECT_EQ(taken.json()["changes"], JSON::array());
  EXPECT_EQ(taken.json()["reasons"][0]["code"], "webrest.object.conflict");
  // Shows that the dry-run DELETE above left the user in place.
  EXPECT_EQ(sb->Do("GET", "/adm/users/" + id, "adm-full").status, 200);
  // A route without dry runs has to refuse the parameter. If it were ignored, the client would
  // create a real ban while expecting a preview.
  Answer unsupported = sb->Do("POST", "/adm/shield/bans?dryRun=true", "adm-full", R"({"ipOrNetwork":"192.0.2.1"})");
  EXPECT_EQ(unsupported.json()["messageCode"], "webrest.dryRun.notSupported");
}

TEST_F(ApiTest, CreationAnswersLocationAndObjectID) {
  Answer secret = sb->Do("POST", "/adm/secrets", "adm-full", R"({"name":"new-secret","value":"s3cret-Passw0rd"})");
  ASSERT_EQ(secret.status, 201) << secret.body;
  // For a secret the object ID is its name, unlike a user, whose ID the server assigns.
  EXPECT_EQ(secret.header("X-ObjectID"), "new-secret");
  EXPECT_EQ(secret.body.find("s3cret"), std::string::npos);  // a secret's value is never answered
  EXPECT_EQ(sb->Do("GET", "/adm/secrets", "adm-full").body.find("s3cret"), std::string::npos);

  Answer a = sb->Do("POST", "/adm/users", "adm-full", R"({"username":"created-user"})");
  ASSERT_EQ(a.status, 201) << a.body;
  std::string id = a.header("X-ObjectID");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(a.header("Location"), "/api/v1/adm/users/" + id);
  EXPECT_FALSE(a.header("ETag").empty());
  // Location already carries the /api/v1 prefix, so it goes to the raw client unchanged; sb->Do
  // expects a path without it.
  Answer got = sb->client().Do("GET", a.header("Location"), sb->Token("adm-full"));
  EXPECT_EQ(got.json()["username"], "created-user");
  // The same username again conflicts with the user just created.
  EXPECT_EQ(sb->Do("POST", "/adm/users", "adm-full", R"({"username":"created-user"})").status, 409);
  // The other virtual site has objects of its own.
  EXPECT_EQ(sb->Do("GET", "/adm/users/" + id, "adm-partners").status, 404);
  // Also tidies up, so the shared server doesn't keep this user for later tests.
  EXPECT_EQ(sb->Do("DELETE", "/adm/users/" + id, "adm-full").status, 204);
  Answer gone = sb->Do("GET", "/adm/users/" + id, "adm-full");
  EXPECT_EQ(gone.status, 404);
  // The route exists and only the object is gone, so the code differs from that of an unknown
  // path.
  EXPECT_EQ(gone.json()["messageCode"], "webrest.object.notFound");
}

TEST_F(ApiTest, IdempotencyKeyReplaysTheFirstAnswer) {
  httplib::Headers key = {{"Idempotency-Key", "test-key-0001"}};
  Answer first = sb->Do("POST", "/adm/webhooks", "adm-full", R"({"name":"idem","url":"https://h.example.test/x"})", key);
  ASSERT_EQ(first.status, 201) << first.body;
  // header() gives an empty string for a header that isn't there, so this says the first answer
  // isn't marked as a replay.
  EXPECT_EQ(first.header("Idempotency-Replayed"), "");
  Answer again = sb->Do("POST", "/adm/webhooks", "adm-full", R"({"name":"idem","url":"https://h.example.test/x"})", key);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.header("Idempotency-Replayed"), "true");
  // The equal body and object ID show that the stored answer came back and no second webhook was
  // made.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("X-ObjectID"), first.header("X-ObjectID"));
  // Only the name differs, "idem2" for "idem", but that changes the body digest, and the key is
  // already tied to the first one.
  Answer other = sb->Do("POST", "/adm/webhooks", "adm-full", R"({"name":"idem2","url":"https://h.example.test/x"})", key);
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.json()["messageCode"], "webrest.idempotency.keyReused");
  // "short" has 5 characters, below the minimum of 8.
  Answer shortKey = sb->Do("POST", "/adm/webhooks", "adm-full", R"({"name":"k","url":"https://h.example.test/x"})",
                           {{"Idempotency-Key", "short"}});
  EXPECT_EQ(shortKey.json()["messageCode"], "webrest.idempotency.keyInvalid");
}

TEST_F(ApiTest, ListsPage) {
  Answer all = sb->Do("GET", "/adm/vfs", "adm-full");
  ASSERT_EQ(all.status, 200);
  size_t total = std::stoul(all.header("X-Total-Count"));
  ASSERT_EQ(all.json().size(), total);
  // With more than 4 entries the page at offset 2 with limit 2 is full and doesn't reach the end
  // of the list, so the checks below can't pass by accident.
  ASSERT_GT(total, 4u);
  Answer page = sb->Do("GET", "/adm/vfs?offset=2&limit=2", "adm-full");
  // The header counts the whole list, not the 2 entries on the page.
  EXPECT_EQ(page.header("X-Total-Count"), std::to_string(total));
  ASSERT_EQ(page.json().size(), 2u);
  // Offsets count from zero, so offset=2 begins at the third entry.
  EXPECT_EQ(page.json()[0], all.json()[2]);
  Answer desc = sb->Do("GET", "/adm/vfs?order=DESC&limit=1", "adm-full");
  // Sorting happens before the limit is applied: the first entry in descending order is the last
  // of the full list.
  EXPECT_EQ(desc.json()[0], all.json()[total - 1]);
  // An offset past the end is an empty page, not an error. This assumes the list has no more than
  // 1000 entries.
  EXPECT_EQ(sb->Do("GET", "/adm/vfs?offset=1000", "adm-full").json().size(), 0u);
}

TEST_F(ApiTest, BadInputIsRefusedInTheErrorShape) {
  std::string id = firstUserId();
  // Text that isn't JSON or isn't an object gives 400, while JSON that breaks the model gives 422.
  // The limit rows differ in where they fail: 50000 is a valid integer above the maximum of 10000,
  // but 99999999999999999999 is beyond 2^53 and already fails as a value. The last row puts 9 MiB
  // of spaces before "{}", so it is valid JSON and only its size can be at fault.
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"POST", "/adm/users", "{\"username\":", 400, "webrest.request.malformedJson"},
      {"POST", "/adm/users", "[1,2]", 400, "webrest.request.notAnObject"},
      {"POST", "/adm/users", "", 400, "webrest.request.bodyRequired"},
      {"POST", "/adm/users", R"({"username":["a"]})", 422, "model.invalidType"},
      {"PATCH", "/adm/users/" + id, R"({"email":"not-an-address"})", 422, "model.invalidEmail"},
      {"GET", "/adm/nothing-here", "", 404, "webrest.route.notFound"},
      {"GET", "/nowhere", "", 404, "webrest.route.notFound"},
      {"PUT", "/adm/users", "{}", 405, "webrest.route.methodNotAllowed"},
      {"GET", "/adm/users?limit=50000", "", 400, "webrest.query.limitTooLarge"},
      {"GET", "/adm/users?limit=99999999999999999999", "", 400, "webrest.query.invalidValue"},
      {"GET", "/adm/users?limit=-1", "", 400, "webrest.query.invalidValue"},
      {"GET", "/adm/users?limit=ten", "", 400, "webrest.query.invalidValue"},
      {"GET", "/adm/users?order=UP", "", 400, "webrest.query.invalidOrder"},
      {"GET", "/adm/users?color=red", "", 400, "webrest.query.unknown"},
      {"GET", "/adm/users/%zz", "", 404, "webrest.route.notFound"},
      {"POST", "/adm/acme/test", "{\"a\":1}", 400, "webrest.request.bodyNotAllowed"},
      {"POST", "/adm/users", std::string(9 << 20, ' ') + "{}", 413, "webrest.request.bodyTooLarge"},
  };
  for (const auto& c : cases) {
    // Paths and bodies are cut short so that a failure stays readable.
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 80));
    Answer a = sb->Do(c.method, c.path, "adm-full", c.body);
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
    EXPECT_EQ(a.json()["messageCode"], c.code);
  }
  // The 500 headers carry 25,000 bytes in values alone, plus their names, which is more than the
  // server accepts.
  httplib::Headers flood;
  for (int i = 0; i < 500; ++i) flood.emplace("X-Flood-" + std::to_string(i), std::string(50, 'f'));
  Answer a = sb->Do("GET", "/adm/users", "adm-full", "", flood);
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.json()["messageCode"], "webrest.request.headerTooLarge");
  EXPECT_EQ(sb->Do("GET", "/adm/info", "adm-full").status, 200);  // still serving
}

TEST_F(ApiTest, ActionsChangeState) {
  Answer bans = sb->Do("GET", "/sa/shield/bans", "sa-full");
  size_t permanent = 0;
  // A ban without the member counts as temporary. The count is taken first because the DELETE
  // below removes the other bans.
  for (const auto& b : bans.json()) permanent += b.value("permanent", false) ? 1 : 0;
  Answer cleared = sb->Do("DELETE", "/sa/shield/bans", "sa-full");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.json()["keptPermanent"], permanent);
  // Checks the list itself, since the number in the DELETE answer could be right while the wrong
  // bans were removed.
  EXPECT_EQ(sb->Do("GET", "/sa/shield/bans", "sa-full").header("X-Total-Count"), std::to_string(permanent));

  // Starting is a GET that changes state, so the next line reads the site back to see the effect.
  EXPECT_EQ(sb->Do("GET", "/sa/vsites/staging/start", "sa-full").status, 200);
  EXPECT_EQ(sb->Do("GET", "/sa/vsites/staging", "sa-full").json()["state"], "running");
  EXPECT_EQ(sb->Do("GET", "/sa/vsites/nope/start", "sa-full").status, 404);

  Answer ack = sb->Do("PATCH", "/adm/notifications/ack", "adm-full");
  ASSERT_EQ(ack.status, 200);
  for (const auto& n : sb->Do("GET", "/adm/notifications", "adm-full").json()) EXPECT_EQ(n["acknowledged"], true);

  Answer catalog = sb->Do("GET", "/sa/events/catalog", "sa-full");
  EXPECT_GE(catalog.json()["events"].size(), 10u);
}

// Every read of the catalogue, called as a full token would, answers a body that fits the
// route's own schema.
TEST_F(ApiTest, EveryReadAnswersItsSchema) {
  // The test builds its own model from the loaded specification, to walk the routes and to
  // validate the answers against it.
  auto doc = spec::Load();
  auto model = Model::Build(*doc, {});
  ASSERT_TRUE(model);
  std::map<std::string, std::string> ids = {{"/adm/users/{id}", firstUserId()}};
  int checked = 0;
  for (const auto& r : (*model)->Routes()) {
    // Forbidden routes and those without a plane would refuse a token. GET routes of another kind,
    // such as starting a site, are left out because calling them would change the server.
    if (r.method != "GET" || r.forbidden || r.plane.empty() || r.kind != RouteKind::Read) continue;
    // A path with a placeholder would need the id of an existing object.
    if (r.path.find('{') != std::string::npos) continue;
    // Streams and raw answers aren't JSON objects that a schema could check. The enum is written
    // with its namespace because Answer alone means testing::Answer here.
    if (r.answer == sandbox::Answer::Stream || r.answer == sandbox::Answer::Raw) continue;
    SCOPED_TRACE(r.Key());
    testing::Answer a = sb->Do("GET", r.path, r.plane == "sa" ? "sa-full" : "adm-full");
    ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
    // Must be an ASSERT, because the pointer is dereferenced below.
    ASSERT_NE(r.schema, nullptr);
    base::JSON body = a.json();
    // The schema describes one object, so a list is checked entry by entry and a single answer is
    // wrapped to share the loop.
    std::vector<base::JSON> objects = r.answer == sandbox::Answer::List ? std::vector<base::JSON>(body.begin(), body.end())
                                                                : std::vector<base::JSON>{body};
    for (const auto& o : objects) {
      auto errors = Validate(**model, *r.schema, o, false);
      // The message is evaluated only when the check fails, so front() is never called on an empty
      // list.
      EXPECT_TRUE(errors.empty()) << errors.front().data << ": " << errors.front().humanReadable;
    }
    ++checked;
  }
  // Guards against the filters above skipping nearly everything, which would let the test pass
  // without checking much.
  EXPECT_GT(checked, 50);
}

TEST(ApiPublishTest, OpenAPIRouteFollowsPublishOmitAndExtra) {
  // Default options leave publishing off, so the document's path answers like an unknown route.
  Running off;
  EXPECT_EQ(off.Do("GET", "/openapi.json", "").status, 404);

  Options on;
  on.publishOpenAPI = true;
  Running plain(on);
  // The empty token name shows that the document is served without a credential.
  Answer pinned = plain.Do("GET", "/openapi.json", "");
  ASSERT_EQ(pinned.status, 200);
  // Compared as text, so the document has to come through byte for byte and not parsed and written
  // out again.
  EXPECT_EQ(pinned.body, spec::Embedded());

  // Copied from on, so publishing stays enabled for this server too.
  Options drift = on;
  drift.omit = {"GET /sa/acme/ports"};
  drift.extra = {"GET /adm/brand-new"};
  Running drifted(drift);
  base::JSON doc = drifted.Do("GET", "/openapi.json", "").json();
  // omit takes the route out of both the document and the server, while extra adds one to the
  // document only: /adm/brand-new is listed but answers 404.
  EXPECT_FALSE(doc["paths"].contains("/sa/acme/ports"));
  EXPECT_TRUE(doc["paths"]["/adm/brand-new"].contains("get"));
  EXPECT_EQ(drifted.Do("GET", "/sa/acme/ports", "sa-full").status, 404);
  EXPECT_EQ(drifted.Do("GET", "/adm/brand-new", "adm-full").status, 404);
  // A neighbouring route still answers, so omitting one path doesn't take the others with it.
  EXPECT_EQ(drifted.Do("GET", "/sa/acme/status", "sa-full").status, 200);
}

TEST(ApiTokensTest, EditingTokensJSONChangesScopesWhileRunning) {
  // Has a server of its own because it rewrites the token file, which would upset the tests that
  // share one.
  Running sb;
  // The starting point: without this 403, the 200 after the edit would prove nothing.
  ASSERT_EQ(sb.Do("GET", "/adm/vfs", "adm-users-view").status, 403);
  std::string path = sb.StateDir() + "/tokens.json";
  auto doc = base::ParseJSON(testing::ReadFile(path));
  for (auto& t : (*doc)["tokens"]) {
    // One edit widens a token and the other expires one, so a single reload is seen both to grant
    // and to take away.
    if (t["name"] == "adm-users-view") t["view"].push_back("VFS");
    if (t["name"] == "sa-full") t["expiresAt"] = "2020-01-01T00:00:00Z";
  }
  // WriteFileAtomic returns something that tests true on failure, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFileAtomic(path, doc->dump(), 0600));
  // The very next request sees the new scope, without a restart or a wait.
  EXPECT_EQ(sb.Do("GET", "/adm/vfs", "adm-users-view").status, 200);
  EXPECT_EQ(sb.Do("GET", "/sa/vsites", "sa-full").json()["messageCode"], "webrest.token.expired");
  // A broken file keeps the last good set.
  std::string token = sb.Token("adm-users-view");
  ASSERT_FALSE(WriteFileAtomic(path, "{not json", 0600));
  // The 200 depends on the VFS permission added above, so the set kept is the edited one and not
  // the one loaded at the start, under which this request got 403.
  EXPECT_EQ(sb.client().Do("GET", "/api/v1/adm/vfs", token).status, 200);
}

}  // namespace
}  // namespace torv::sandbox
