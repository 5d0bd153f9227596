/*
 * Checks Parse and the Document it returns by feeding in small JSON texts and comparing the
 * operations, parameters, bodies, schemas and error texts that come out. Several tests share
 * usersDoc, which mixes valid entries with broken ones so that one text covers both; others carry
 * their own text or a table of cases. The mustParse helper reports a failed parse and returns
 * null, so its callers assert on the pointer before using it.
 */
#include "spec/document.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torv::spec {
namespace {

std::shared_ptr<const Document> mustParse(std::string_view text) {
  // EXPECT rather than ASSERT, because gtest's fatal ASSERT macros return without a value and so
  // only compile in void functions. The null result lets the caller's own ASSERT_TRUE end the
  // test.
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? *doc : nullptr;
}

// One path with every method, path-level parameters overridden and extended by the GET.
constexpr std::string_view usersDoc = R"({
  "openapi": "3.0.3",
  "info": {"title": "t", "version": "8.10.0"},
  "components": {
    "parameters": {
      "DryRun": {"name": "dryRun", "in": "query", "required": false, "schema": {"type": "boolean"}},
      "Broken": 7
    },
    "schemas": {"User": {"type": "object"}, "NotASchema": "text"}
  },
  "paths": {
    "/adm/users/{id}": {
      "parameters": [
        {"name": "id", "in": "path", "description": "path level", "required": true, "schema": {"type": "integer"}},
        {"$ref": "#/components/parameters/DryRun", "description": "ignored beside the reference"},
        {"$ref": "#/components/parameters/Missing"},
        {"$ref": "#/components/parameters/Broken"},
        "not an object",
        {"name": "trace", "in": "header", "required": "yes"}
      ],
      "put": {"operationId": "replaceUser"},
      "delete": {"operationId": "deleteUser"},
      "head": {"operationId": "headUser"},
      "servers": [],
      "post": {"operationId": "createUser", "requestBody": {"content": {"text/plain": {"schema": {"type": "string"}}}}},
      "patch": {"operationId": "updateUser", "x-torvandel-token-access": "serviceActions",
                "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/User"}}}}},
      "get": {
        "operationId": "getUser", "summary": "Get a user", "description": "By ID.",
        "x-torvandel-token-access": "forbidden",
        "parameters": [
          {"name": "extra", "in": "query"},
          {"name": "id", "in": "path", "description": "own", "required": true},
          {"name": "id", "in": "query", "description": "query id"}
        ]
      }
    }
  }
})";

// The text lists the five methods in another order than the result. They are sorted as upper-case
// strings, so PATCH precedes POST ('A' before 'O'), and "head" and "servers" leave no trace in the
// list.
TEST(ParseTest, OperationsOfAPathComeInByteOrderOfTheirMethods) {
  auto doc = mustParse(usersDoc);
  ASSERT_TRUE(doc);
  std::vector<std::string> methods;
  for (const Operation& op : doc->Operations()) methods.push_back(op.Method);
  EXPECT_EQ(methods, (std::vector<std::string>{"DELETE", "GET", "PATCH", "POST", "PUT"}));
  EXPECT_EQ(doc->Version(), "8.10.0");
}

// PUT has no parameters of its own and shows the path-level list alone: of six entries, Missing,
// Broken and the bare string go, leaving three. GET lays its own over those three, making five.
// Its path "id" carries no schema, so the type turns from integer to the default string: fields
// are not merged one by one.
TEST(ParseTest, MergesPathAndOperationParameters) {
  auto doc = mustParse(usersDoc);
  ASSERT_TRUE(doc);
  struct Want {
    std::string name, in, description;
    bool required;
    std::string schemaType;
  };
  // A failed ASSERT in here leaves only the lambda, so the other operation is still checked.
  auto check = [](const Operation& op, const std::vector<Want>& want) {
    SCOPED_TRACE(op.Method);
    ASSERT_EQ(op.Parameters.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      const Parameter& p = op.Parameters[i];
      EXPECT_EQ(p.Name, want[i].name);
      EXPECT_EQ(p.In, want[i].in);
      EXPECT_EQ(p.Description, want[i].description);
      EXPECT_EQ(p.Required, want[i].required);
      ASSERT_TRUE(p.Schema);
      // Compares the whole schema, so a stray member would fail, not just a wrong type.
      EXPECT_EQ(*p.Schema, base::JSON::object({{"type", want[i].schemaType}}));
    }
  };
  // The reference to a missing (or non-object) parameter is dropped, nothing else is.
  std::vector<Want> pathLevel = {{"id", "path", "path level", true, "integer"},
                                 {"dryRun", "query", "", false, "boolean"},
                                 {"trace", "header", "", false, "string"}};
  // The "description" beside the DryRun reference does not show up, and "required": "yes" on trace
  // is not a boolean, so it reads as false.
  check(*doc->ByRoute("PUT", "/adm/users/{id}"), pathLevel);
  // The operation's "id" in "path" takes the path-level place; "id" in "query" is new.
  check(*doc->ByRoute("GET", "/adm/users/{id}"), {{"id", "path", "own", true, "string"},
                                                  {"dryRun", "query", "", false, "boolean"},
                                                  {"trace", "header", "", false, "string"},
                                                  {"extra", "query", "", false, "string"},
                                                  {"id", "query", "query id", false, "string"}});
}

TEST(ParseTest, OperationFields) {
  auto doc = mustParse(usersDoc);
  ASSERT_TRUE(doc);
  const Operation* get = doc->ByID("getUser");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->Method, "GET");
  EXPECT_EQ(get->Path, "/adm/users/{id}");
  EXPECT_EQ(get->Summary, "Get a user");
  EXPECT_EQ(get->Description, "By ID.");
  EXPECT_EQ(get->TokenAccess, "forbidden");
  EXPECT_FALSE(get->Body);
  EXPECT_EQ(doc->ByID("headUser"), nullptr);  // not one of the five methods

  // Only an application/json schema makes a body.
  EXPECT_FALSE(doc->ByID("createUser")->Body);
  const Operation* patch = doc->ByID("updateUser");
  ASSERT_TRUE(patch->Body);
  EXPECT_TRUE(patch->Body->Required);
  EXPECT_EQ(patch->Body->SchemaName, "User");
  EXPECT_EQ(patch->TokenAccess, "serviceActions");

  // Named schemas are the objects of the tree itself, not copies; non-objects are left out.
  EXPECT_EQ(doc->Schema("User"), &doc->Raw()["components"]["schemas"]["User"]);
  EXPECT_EQ(doc->Schema("NotASchema"), nullptr);
  EXPECT_EQ(doc->SchemaNames(), std::vector<std::string>{"User"});
}

// GET keeps its body although "required": "yes" counts as false. POST's reference lacks the usual
// prefix and names nothing in the text, yet its whole value becomes SchemaName. PUT's schema and
// PATCH's requestBody are not objects, so neither operation has a body.
TEST(ParseTest, RequestBodies) {
  auto doc = mustParse(R"({"paths": {"/b": {
    "get": {"requestBody": {"required": "yes", "content": {"application/json": {"schema": {"type": "object"}}}}},
    "post": {"requestBody": {"content": {"application/json": {"schema": {"$ref": "Elsewhere"}}}}},
    "put": {"requestBody": {"content": {"application/json": {"schema": true}}}},
    "patch": {"requestBody": []}}}})");
  ASSERT_TRUE(doc);
  const Operation* get = doc->ByRoute("GET", "/b");
  ASSERT_TRUE(get->Body);
  EXPECT_FALSE(get->Body->Required);
  EXPECT_EQ(get->Body->SchemaName, "");
  EXPECT_EQ(*get->Body->Schema, base::JSON::object({{"type", "object"}}));
  EXPECT_EQ(doc->ByRoute("POST", "/b")->Body->SchemaName, "Elsewhere");
  EXPECT_FALSE(doc->ByRoute("PUT", "/b")->Body);
  EXPECT_FALSE(doc->ByRoute("PATCH", "/b")->Body);
}

// The method matches in any letter case, the path only exactly: another placeholder name or a
// trailing slash finds nothing. HEAD is in the text but is not one of the parsed methods.
TEST(ParseTest, ByRouteUpperCasesTheMethodAndKeepsThePathAsWritten) {
  auto doc = mustParse(usersDoc);
  ASSERT_TRUE(doc);
  struct Case {
    std::string_view method, path;
    bool found;
  } cases[] = {
      {"get", "/adm/users/{id}", true},
      {"Patch", "/adm/users/{id}", true},
      {"GET", "/adm/users/{userId}", false},
      {"GET", "/adm/users/{id}/", false},
      {"HEAD", "/adm/users/{id}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    const Operation* op = doc->ByRoute(c.method, c.path);
    ASSERT_EQ(op != nullptr, c.found);
    if (op) {
      EXPECT_EQ(op->Path, c.path);
    }
  }
}

// Plane reads nothing but Path, so a bare Operation is enough here. "/sa" lacks the closing slash
// and "/sales/x" only begins with the same letters, so both have an empty plane.
TEST(ParseTest, Plane) {
  struct Case {
    std::string path, plane;
  } cases[] = {{"/sa/users", "sa"}, {"/adm/users", "adm"}, {"/sa", ""}, {"/adm", ""},
               {"/openapi.json", ""}, {"/sales/x", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Operation op;
    op.Path = c.path;
    EXPECT_EQ(op.Plane(), c.plane);
  }
}

// An empty operationId is treated like a missing one: the three operations coexist, are reachable
// by route, and are absent from the id index.
TEST(ParseTest, OperationsWithoutIDsNeverConflict) {
  auto doc = mustParse(R"({"paths": {"/a": {"get": {}, "post": {"operationId": ""}}, "/b": {"get": {}}}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Operations().size(), 3u);
  EXPECT_TRUE(doc->ByRoute("GET", "/a"));
  EXPECT_TRUE(doc->ByRoute("POST", "/a"));
  EXPECT_TRUE(doc->ByRoute("GET", "/b"));
  EXPECT_EQ(doc->ByID(""), nullptr);
}

// In the last case "/a" and the "get" are skipped because they are not objects. The "post"
// survives as the one operation, with its numeric id and object summary read as empty and its
// object-valued "parameters" as no parameters.
TEST(ParseTest, ToleratesMissingAndMistypedParts) {
  struct Case {
    std::string_view name, text;
    std::string version;
    size_t ops;
  } cases[] = {
      {"null", "null", "", 0},
      {"empty object", "{}", "", 0},
      {"mistyped sections", R"({"info": [], "components": 1, "paths": "x"})", "", 0},
      {"mistyped version", R"({"info": {"version": 8.1}})", "", 0},
      {"mistyped items",
       R"({"paths": {"/a": 1, "/b": {"get": "x", "post": {"operationId": 7, "summary": {}, "parameters": {}}}},
           "components": {"schemas": [], "parameters": "p"}})",
       "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = mustParse(c.text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->Version(), c.version);
    EXPECT_EQ(doc->Operations().size(), c.ops);
    EXPECT_TRUE(doc->SchemaNames().empty());
    // Holds for the "null" text too, since Parse stores an empty object in its place.
    EXPECT_TRUE(doc->Raw().is_object());
    for (const Operation& op : doc->Operations()) {
      EXPECT_EQ(op.ID, "");
      EXPECT_EQ(op.Summary, "");
      EXPECT_TRUE(op.Parameters.empty());
    }
  }
}

// The two uses of "same" differ in both path and method, which shows that ids must be unique
// across the document, not just within a path.
TEST(ParseTest, Errors) {
  std::string deep = std::string(1001, '[') + std::string(1001, ']');
  struct Case {
    std::string name, text, want;
    bool wrapsReaderError;
  } cases[] = {
      {"duplicate id", R"({"paths": {"/a": {"get": {"operationId": "same"}}, "/b": {"put": {"operationId": "same"}}}})",
       "operationId same is used twice", false},
      {"top-level array", "[]", "parsing the specification: json: the document is an array, not an object", true},
      {"top-level string", "\"x\"", "parsing the specification: json: the document is a string, not an object",
       true},
      {"not JSON", "openapi: 3.0.3", "", true},
      {"trailing text", "{} {}", "", true},
      {"empty", "", "", true},
      {"too deep", deep, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc.has_value());
    // An empty want leaves the exact text open where the reader words the error; the prefix check
    // below still applies to those cases.
    if (!c.want.empty()) {
      EXPECT_EQ(doc.error().Text(), c.want);
    }
    // The repeated id is reported without base::Wrap, so the prefix and the cause are checked only
    // for the other cases.
    if (c.wrapsReaderError) {
      EXPECT_TRUE(doc.error().Text().starts_with("parsing the specification: json: ")) << doc.error().Text();
      EXPECT_TRUE(doc.error().Unwrap());
    }
  }
}

// The later member replaces the earlier one whole, so the first "/a" leaves neither an operation
// nor its id behind.
TEST(ParseTest, LastDuplicateMemberWins) {
  auto doc = mustParse(R"({"info": {"version": "1"}, "info": {"version": "2"},
                          "paths": {"/a": {"get": {"operationId": "x"}}, "/a": {"get": {"operationId": "y"}}}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Version(), "2");
  ASSERT_EQ(doc->Operations().size(), 1u);
  EXPECT_EQ(doc->Operations()[0].ID, "y");
}

TEST(DroppedKeywordsTest, Members) {
  for (std::string_view k : {"example", "examples", "nullable", "xml", "discriminator", "externalDocs"}) {
    EXPECT_TRUE(IsDroppedKeyword(k)) << k;
  }
  // The match is case-sensitive and on the full name, so "Example" and "x-example" are not dropped
  // keywords.
  for (std::string_view k : {"description", "required", "Example", "x-example", ""}) {
    EXPECT_FALSE(IsDroppedKeyword(k)) << k;
  }
}

}  // namespace
}  // namespace torv::spec
