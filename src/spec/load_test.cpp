/*
 * Checks the document built into the program: that it loads once for all threads, that its content
 * has the expected shape, that its schemas inline completely, and that the prebuilt route index
 * agrees with the parsed operations. Most tests share a fixture that loads the document first. The
 * fixed counts and names describe one particular document, so replacing the embedded one means
 * updating them together.
 */
#include "spec/load.h"

#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torv::spec {
namespace {

using base::JSON;

TEST(LoadTest, SameDocumentFromEveryThread) {
  std::vector<const Document*> seen(8);
  {
    // Leaving this block joins the threads, so all writes to seen are finished before it is read
    // below. Each thread writes only its own element, which needs no lock.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] {
        auto doc = Load();
        // A failed load is stored as nullptr, and the comparison below then reports it.
        seen[i] = doc ? doc->get() : nullptr;
      });
    }
  }
  auto doc = Load();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  for (const Document* d : seen) EXPECT_EQ(d, doc->get());
  EXPECT_FALSE(Embedded().empty());
  EXPECT_FALSE(ReasonCodes().empty());
}

// Follows object keys from v and returns a reference into it, so v has to outlive the result. A
// missing key or a non-object on the way gives a shared null value, which makes a comparison fail
// instead of crashing the test.
const JSON& at(const JSON& v, std::initializer_list<std::string_view> path) {
  static const JSON none;
  const JSON* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object() || !cur->contains(key)) return none;
    cur = &(*cur)[std::string(key)];
  }
  return *cur;
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests can use doc without a
// null check.
class PinnedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
    doc = *loaded;
  }
  std::shared_ptr<const Document> doc;
};

// The totals support each other: 163 + 149 + 15 planes make the 327 operations, and 327 distinct
// IDs among them mean that no ID is used twice. TokenAccess is set on 76 + 31 = 107 operations and
// empty on the rest, which are not counted.
TEST_F(PinnedTest, Shape) {
  const JSON& raw = doc->Raw();
  EXPECT_EQ(at(raw, {"openapi"}), "3.0.3");
  EXPECT_EQ(doc->Version(), "8.10.0");
  EXPECT_EQ(at(raw, {"paths"}).size(), 228u);

  std::map<std::string, int> planes, access;
  std::set<std::string> ids;
  for (const Operation& op : doc->Operations()) {
    ++planes[std::string(op.Plane())];
    if (!op.TokenAccess.empty()) ++access[op.TokenAccess];
    EXPECT_FALSE(op.ID.empty()) << op.Method << " " << op.Path;
    ids.insert(op.ID);
  }
  EXPECT_EQ(doc->Operations().size(), 327u);
  EXPECT_EQ(ids.size(), 327u);
  EXPECT_EQ(planes, (std::map<std::string, int>{{"sa", 163}, {"adm", 149}, {"", 15}}));
  EXPECT_TRUE(doc->ByRoute("GET", "/openapi.json"));
  EXPECT_EQ(access, (std::map<std::string, int>{{"forbidden", 76}, {"serviceActions", 31}}));
  EXPECT_EQ(doc->SchemaNames().size(), 271u);
}

TEST_F(PinnedTest, ReusableParameters) {
  const JSON& params = at(doc->Raw(), {"components", "parameters"});
  ASSERT_EQ(params.size(), 3u);
  struct Want {
    std::string key, name, in;
  } wants[] = {{"DryRun", "dryRun", "query"}, {"IdempotencyKey", "Idempotency-Key", "header"},
               {"IfMatch", "If-Match", "header"}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.key);
    EXPECT_EQ(at(params, {w.key, "name"}), w.name);
    EXPECT_EQ(at(params, {w.key, "in"}), w.in);
  }
  // References are counted where they are written, on the operations.
  int refs = 0;
  for (const auto& [path, item] : at(doc->Raw(), {"paths"}).items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item may also hold members that are not operations, such as a shared parameter
      // array, and those are passed over.
      if (!op.is_object() || !op.contains("parameters")) continue;
      for (const JSON& p : op["parameters"]) {
        if (p.contains("$ref") && p["$ref"].get<std::string>().starts_with("#/components/parameters/")) ++refs;
      }
    }
  }
  EXPECT_EQ(refs, 110);
}

// The schemes are recognized by their properties, so the test does not depend on the names the
// document gives them.
TEST_F(PinnedTest, Security) {
  const JSON& schemes = at(doc->Raw(), {"components", "securitySchemes"});
  ASSERT_EQ(schemes.size(), 3u);
  std::string basic, jwt, token;
  for (const auto& [name, s] : schemes.items()) {
    EXPECT_EQ(at(s, {"type"}), "http") << name;
    // The JWT test has to come before the plain bearer one, which would match that scheme as well.
    if (at(s, {"scheme"}) == "basic") basic = name;
    else if (at(s, {"scheme"}) == "bearer" && at(s, {"bearerFormat"}) == "JWT") jwt = name;
    else if (at(s, {"scheme"}) == "bearer") token = name;
  }
  ASSERT_FALSE(basic.empty());
  ASSERT_FALSE(jwt.empty());
  ASSERT_FALSE(token.empty());
  // In OpenAPI the entries of this list are alternatives: a request satisfies either the JWT or
  // the token scheme. Basic is not part of the default.
  JSON want = JSON::array({JSON::object({{jwt, JSON::array()}}), JSON::object({{token, JSON::array()}})});
  EXPECT_EQ(at(doc->Raw(), {"security"}), want);
}

TEST_F(PinnedTest, NamedSchemas) {
  // Returns the property names in the JSON object's own byte order, which is why the expected
  // lists are sorted. An unknown schema gives an empty list.
  auto props = [&](std::string_view name) {
    std::vector<std::string> out;
    const JSON* s = doc->Schema(name);
    if (s && s->contains("properties")) {
      for (const auto& [k, v] : (*s)["properties"].items()) out.push_back(k);
    }
    return out;
  };
  EXPECT_TRUE(doc->Schema("User"));
  EXPECT_FALSE(props("User").empty());
  EXPECT_EQ(props("SAListItem"), (std::vector<std::string>{"ipOrNetwork", "notes"}));
  EXPECT_EQ(props("SMTPConfig"),
            (std::vector<std::string>{"customHelo", "host", "pass", "port", "sender", "tlsCliMode", "user"}));
  EXPECT_EQ(at(*doc->Schema("UpdateCancelRequest"), {"properties", "force", "type"}), "boolean");
  EXPECT_EQ(at(*doc->Schema("UpdateCancelRequest"), {"properties", "nodeId", "type"}), "string");

  // The summaries the tool input schemas carry.
  JSON wrapper = JSON::object({{"properties", JSON::object({{"a", JSON::object({{"$ref", "SAListItem"}})},
                                                             {"s", JSON::object({{"$ref", "SMTPConfig"}})}})}});
  // The wrapper itself is at depth 0 and kept; its properties are at depth 1, beyond the limit of
  // 0, so both references come back as summaries.
  JSON got = doc->inlineSchema(wrapper, 0, true, "torvandel://schema/", 0, {});
  EXPECT_EQ(at(got, {"properties", "a", "description"}),
            "SAListItem object. Fields: ipOrNetwork, notes. Full schema: torvandel://schema/SAListItem.");
  EXPECT_EQ(at(got, {"properties", "s", "description"}),
            "host and port are required. Fields: customHelo, host, pass, port, sender, tlsCliMode, user. Full "
            "schema: torvandel://schema/SMTPConfig.");
}

// leftovers lists, by position, the members that a fully inlined schema must not hold. Keys
// of a "properties" object are field names, not schema members, and are not checked.
void leftovers(const JSON& v, const std::string& where, bool fieldNames, std::vector<std::string>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (!fieldNames && (k == "$ref" || IsDroppedKeyword(k) || k.starts_with("x-"))) out.push_back(where + "/" + k);
      // The flag holds for one level only. In {"properties": {"x-id": {...}}} the key "x-id" is
      // accepted as a field name, but the members of its value are checked again. A field that is
      // itself named "properties" is likewise followed as a schema.
      leftovers(child, where + "/" + k, !fieldNames && k == "properties", out);
    }
  } else if (v.is_array()) {
    for (const JSON& child : v) leftovers(child, where + "[]", false, out);
  }
}

// Inlines each schema both directly and through a reference. Only the second way puts the schema's
// own name on the reference path, so a self-reference is stubbed at its first return.
TEST_F(PinnedTest, InliningEverySchemaLeavesNoReferenceOrDroppedMember) {
  int selfReferencing = 0;
  for (const std::string& name : doc->SchemaNames()) {
    SCOPED_TRACE(name);
    std::vector<std::string> bad;
    leftovers(doc->Inline(*doc->Schema(name)), name, false, bad);
    JSON viaRef = doc->Inline(JSON::object({{"$ref", "#/components/schemas/" + name}}));
    leftovers(viaRef, name, false, bad);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    auto text = base::EncodeJSON(viaRef);
    ASSERT_TRUE(text.has_value());
    // The surrounding quotes make the match cover a whole string value, so a stub for a longer
    // name ending in this one is not counted.
    if (text->find("\"" + name + " (recursive, see the schema resource)\"") != std::string::npos) {
      ++selfReferencing;
    }
  }
  // At least one hit shows that the document really exercises the recursion stub.
  EXPECT_GE(selfReferencing, 1);
}


}  // namespace
}  // namespace torv::spec

namespace torv::spec {
namespace {

// The index built into the program must say what parsing the embedded document says: a
// stale or partial index would make the drift check report operations wrongly.
TEST(LoadTest, PinnedIndexMatchesTheParsedDocument) {
  auto doc = Load();
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  EXPECT_EQ(PinnedVersion(), (*doc)->Version());
  // Guards the call to front() below and keeps the loop from passing without checking anything.
  ASSERT_FALSE((*doc)->Operations().empty());
  for (const Operation& op : (*doc)->Operations()) {
    EXPECT_TRUE(PinnedHasRoute(op.Method, op.Path)) << op.Method << " " << op.Path;
  }
  const Operation& first = (*doc)->Operations().front();
  struct Case {
    std::string method, path;
  };
  // Near misses of a real route have to fail, since the lookup compares whole keys. The empty pair
  // searches for a single space.
  for (const Case& c : std::vector<Case>{
           {"get", first.Path},                  // methods are matched upper-cased, as given
           {first.Method, first.Path + "/"},     // paths exactly as written
           {first.Method, first.Path.substr(1)},
           {"GET", "/nowhere"},
           {"", ""},
       }) {
    EXPECT_FALSE(PinnedHasRoute(c.method, c.path)) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace torv::spec
