/*
 * Tests the schema builder from two sides. One group reads the committed schema files, as embedded
 * in the program, and holds them against GenerateSchema run on the pinned document, against
 * literal texts and against the rows of the tool table. The other builds from small documents
 * parsed in the test, to reach refusals and body shapes that the tests control. A change that
 * alters the builder's output therefore needs the committed files generated again before the first
 * group passes.
 */
#include "tooldef/schemabuilder.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "spec/load.h"
#include "tooldef/internal/input_schema.h"

namespace torv::tooldef {
namespace {

using base::JSON;

// The document is loaded on the first call and kept for the whole run, so the reference, and any
// operation pointer taken from it, stays valid across tests.
const spec::Document& pinned() {
  static auto doc = spec::Load();
  EXPECT_TRUE(doc) << doc.error().Text();
  return **doc;
}

// The plane is part of the search because a name can occur in both, as renew_acme_certificates
// does.
const ToolDef& tableRow(std::string_view plane, std::string_view name) {
  auto it = std::ranges::find_if(Table(), [&](const ToolDef& d) { return d.Plane == plane && d.Name == name; });
  EXPECT_NE(it, Table().end()) << plane << " " << name;
  return *it;
}

// Text that does not parse is reported here and becomes null, so the comparison it was meant for
// goes on with null instead of stopping the run.
JSON json(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << v.error().Text();
  return v.value_or(JSON());
}

// Returns a parsed copy, so callers may use operator[], which adds a missing key, without touching
// the embedded text. A missing or broken file gives null.
JSON committed(const ToolDef& def) {
  auto text = internal::embeddedSchema(def.Schema);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? base::ParseJSON(*text).value_or(JSON()) : JSON();
}

TEST(SchemaGenTest, CommittedFilesAreUpToDate) {
  for (const auto& def : Table()) {
    SCOPED_TRACE(def.Schema);
    // The texts are compared byte for byte, so indentation, key order and the trailing newline
    // count as much as the content.
    auto want = GenerateSchema(pinned(), def);
    ASSERT_TRUE(want) << want.error().Text();
    auto got = internal::embeddedSchema(def.Schema);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, *want) << "src/tooldef/schemas is stale: build and run the tooldef_schemas target";
  }
}

// Ends without a comma or newline, so it fits both before another property, as in delete_vsite,
// and at the end, as in cancel_update.
constexpr std::string_view confirmProp = R"js(    "confirm": {
      "description": "The confirmToken returned by the previous call of this tool with the same arguments. Leave it out to get the preview first.",
      "type": "string"
    })js";

// The examples cover no arguments, a path parameter with "confirm", query parameters alone, and an
// optional body with "confirm". "confirm" is never listed as required, because the first call,
// which asks for the preview, has no token yet. Where nothing is required, the list is left out.
TEST(SchemaGenTest, WholeExamples) {
  struct Case {
    std::string_view plane, name;
    std::string want;
  } cases[] = {
      {"adm", "get_server_info", "{\n  \"properties\": {},\n  \"type\": \"object\"\n}\n"},
      {"sa", "delete_vsite", std::string("{\n  \"properties\": {\n") + std::string(confirmProp) + R"js(,
    "id": {
      "description": "ID of the virtual site",
      "type": "string"
    }
  },
  "required": [
    "id"
  ],
  "type": "object"
}
)js"},
      {"adm", "list_users", R"js({
  "properties": {
    "limit": {
      "default": 0,
      "description": "The maximum number of items to return. Default is 0 (no limit)",
      "minimum": 0,
      "type": "integer"
    },
    "offset": {
      "default": 0,
      "minimum": 0,
      "type": "integer"
    },
    "order": {
      "description": "Ordering by id. Default ASC",
      "enum": [
        "ASC",
        "DESC"
      ],
      "type": "string"
    }
  },
  "type": "object"
}
)js"},
      {"sa", "cancel_update", R"js({
  "properties": {
    "body": {
      "description": "UpdateCancelRequest object. Full schema: torvandel://schema/UpdateCancelRequest.",
      "properties": {
        "force": {
          "type": "boolean"
        },
        "nodeId": {
          "type": "string"
        }
      },
      "type": "object"
    },
)js" + std::string(confirmProp) + R"js(
  },
  "type": "object"
}
)js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the file itself rather than InputSchema, which would compact away the layout being
    // checked.
    auto got = internal::embeddedSchema(tableRow(c.plane, c.name).Schema);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

// Looks for "$ref" as a key at any depth. Iterating an object visits its values, so nested objects
// and arrays are searched alike, and the recursion ends at scalars.
bool hasRef(const JSON& v) {
  if (v.is_object() && v.contains("$ref")) return true;
  if (v.is_structured()) return std::ranges::any_of(v, hasRef);
  return false;
}

// Every schema offers exactly the row's arguments (path and query parameters, body, confirm).
TEST(SchemaGenTest, PropertiesFollowTheRow) {
  // Rows whose body the document does not require; the other rows with a body must list it in
  // "required".
  const std::set<std::string> optionalBody = {"adm renew_acme_certificates", "sa renew_acme_certificates",
                                              "sa acknowledge_update_outcome", "sa cancel_update",
                                              "sa cancel_cluster_update", "sa check_for_update"};
  // Rows whose body schema has no name in the document. BuildSchema then writes no description of
  // its own, since there is no schema resource to point to.
  const std::set<std::string> inlineBody = {"adm create_csr", "adm complete_csr", "adm generate_self_signed_certificate",
                                            "sa create_node_csr", "sa complete_node_csr",
                                            "sa generate_node_self_signed_certificate"};
  for (const auto& def : Table()) {
    auto key = def.Plane + " " + def.Name;
    SCOPED_TRACE(key);
    JSON s = committed(def);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["type"], "object");
    EXPECT_FALSE(hasRef(s));

    // Sets are enough here, as the order of properties carries no meaning; a missing argument and
    // a surplus one both show up.
    std::set<std::string> want(def.PathParams.begin(), def.PathParams.end());
    want.insert(def.QueryParams.begin(), def.QueryParams.end());
    if (def.HasBody) want.insert("body");
    if (def.Confirm) want.insert("confirm");
    std::set<std::string> got;
    for (const auto& [name, prop] : s["properties"].items()) got.insert(name);
    EXPECT_EQ(got, want);

    // Arrays compare in order, so this list is filled in the order BuildSchema uses: path
    // parameters, required query parameters, then the body.
    JSON required = JSON::array();
    for (const auto& p : def.PathParams) required.push_back(p);
    // This is the one query parameter in the table that must be given; it has to come before
    // "body".
    if (def.Name == "test_smtp_settings") required.push_back("to");
    if (def.HasBody && !optionalBody.contains(key)) required.push_back("body");
    EXPECT_EQ(s.value("required", JSON::array()), required);
    // The comparison above takes a missing list and an empty one as equal, so this rules out an
    // empty list that was written out.
    if (s.contains("required")) {
      EXPECT_FALSE(s["required"].empty());
    }

    for (const auto& p : def.PathParams) EXPECT_EQ(s["properties"][p]["type"], "string");
    if (def.Confirm) {
      EXPECT_EQ(s["properties"]["confirm"], (JSON{{"description", ConfirmDescription}, {"type", "string"}}));
    }
    if (def.HasBody) {
      const JSON& body = s["properties"]["body"];
      EXPECT_EQ(body["type"], "object");
      std::string desc = body.value("description", "");
      const auto* op = pinned().ByRoute(def.Method, def.Path);
      ASSERT_TRUE(op && op->Body);
      const std::string& name = op->Body->SchemaName;
      EXPECT_EQ(name.empty(), inlineBody.contains(key));
      if (!name.empty()) {
        // Only the two ends are fixed. Between them stands the schema's own description, which
        // differs from tool to tool and may be absent.
        EXPECT_TRUE(desc.starts_with(name + (def.Method == "PATCH" ? " object, only the fields to change." : " object.")))
            << desc;
        EXPECT_TRUE(desc.ends_with(". Full schema: torvandel://schema/" + name + ".")) << desc;
      }
    }
  }
}

// Checks the whole sentence chain: the name, with the PATCH remark where it applies, the schema's
// own description, and the pointer to the full schema. UpdateCancelRequest shows the form without
// a description, where the first sentence is followed directly by the pointer.
TEST(SchemaGenTest, BodyDescriptions) {
  struct Case {
    std::string_view plane, name, want;
  } cases[] = {
      {"sa", "cancel_update", "UpdateCancelRequest object. Full schema: torvandel://schema/UpdateCancelRequest."},
      {"adm", "update_user",
       "User object, only the fields to change. A user account of a virtual site: who may log in, how, and what they "
       "see. Full schema: torvandel://schema/User."},
      {"adm", "test_smtp_settings",
       "SMTPConfig object. host and port are required. Full schema: torvandel://schema/SMTPConfig."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(committed(tableRow(c.plane, c.name))["properties"]["body"]["description"], c.want);
  }
}

// The real rows meet a document that lacks something for each, and they fail at successive checks
// of BuildSchema. The users/{id} path has only a PUT, so get_user finds no operation; replace_user
// finds it, but its parameter is called uid, not id; create_user gets as far as the missing body.
TEST(SchemaGenTest, DocumentWithoutTheRouteOrItsParts) {
  auto doc = spec::Parse(R"({"paths": {
    "/adm/users/{id}": {"put": {"operationId": "replaceUser", "parameters": [{"name": "uid", "in": "path"}]}},
    "/adm/users": {"post": {"operationId": "createUser"}}}})");
  ASSERT_TRUE(doc) << doc.error().Text();
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"get_user", "tool get_user: no operation GET /adm/users/{id} in the OpenAPI document"},
      {"replace_user", "tool replace_user: no path parameter id"},
      {"create_user", "tool create_user: the operation has no JSON request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = GenerateSchema(**doc, tableRow("adm", c.name));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// A small document with the shapes that matter in a body: named objects nested below a
// field and inside "items" (both summarised), a composed part with its own required list
// (expanded), and a field the server fills itself.
constexpr std::string_view nestedDoc = R"({
  "paths": {"/adm/things/{id}": {
    "put": {"operationId": "replaceThing", "parameters": [{"name": "id", "in": "path"}],
            "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Thing"}}}}},
    "patch": {"operationId": "updateThing", "parameters": [{"name": "id", "in": "path"}],
              "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Thing"}}}}}}},
  "components": {"schemas": {
    "Thing": {"type": "object", "required": ["name", "limits", "id"],
              "allOf": [{"$ref": "#/components/schemas/Kinded"}], "properties": {
      "id": {"type": "string", "readOnly": true},
      "name": {"type": "string", "description": "Display name. Shown in lists, e.g. on the dashboard. Unique."},
      "limits": {"$ref": "#/components/schemas/Limits"},
      "rule": {"$ref": "#/components/schemas/Rule", "description": "The rule applied first. Others follow."},
      "rules": {"type": "array", "items": {"$ref": "#/components/schemas/Rule"}}}},
    "Limits": {"type": "object", "description": "Storage limits. Checked on upload", "required": ["maxBytes"],
               "properties": {"maxFiles": {"type": "integer"}, "maxBytes": {"type": "integer"}}},
    "Rule": {"type": "object", "required": ["pattern"], "properties": {"pattern": {"type": "string"}}},
    "Kinded": {"type": "object", "required": ["kind"], "properties": {"kind": {"type": "string"}}}}}
})";

// The path and body stay the same whatever the method, so a PUT and a PATCH row differ only in how
// BuildSchema treats the same Thing.
ToolDef thingRow(std::string method, std::string name) {
  ToolDef d;
  d.Name = std::move(name);
  d.Kind = "write";
  d.Plane = "adm";
  d.Method = std::move(method);
  d.Path = "/adm/things/{id}";
  d.PathParams = {"id"};
  d.HasBody = true;
  return d;
}

// The fields of a body keep their whole descriptions, and a nested object is the one-line
// summary with its description, its field list and the schema resource that serves it.
TEST(SchemaGenTest, NestedObjectsAreWholeSummaries) {
  auto doc = spec::Parse(nestedDoc);
  ASSERT_TRUE(doc) << doc.error().Text();
  auto got = BuildSchema(**doc, thingRow("PUT", "replace_thing"));
  ASSERT_TRUE(got) << got.error().Text();
  const JSON& body = (*got)["properties"]["body"];
  EXPECT_EQ(body["description"], "Thing object. Full schema: torvandel://schema/Thing.");
  // "id" is absent because trimBody drops readOnly fields. The summaries list fields in byte
  // order, maxBytes before maxFiles although the document has them the other way round, and
  // "Checked on upload" gains its period. The description beside the reference opens the summary
  // of `rule`; the items of `rules` have none, nor does Rule itself, so theirs starts with "Rule
  // object."
  EXPECT_EQ(body["properties"], json(R"({
    "name": {"type": "string", "description": "Display name. Shown in lists, e.g. on the dashboard. Unique."},
    "limits": {"type": "object",
               "description": "Storage limits. Checked on upload. Fields: maxBytes, maxFiles. Full schema: torvandel://schema/Limits."},
    "rule": {"type": "object",
             "description": "The rule applied first. Others follow. Fields: pattern. Full schema: torvandel://schema/Rule."},
    "rules": {"type": "array", "items": {"type": "object",
                                         "description": "Rule object. Fields: pattern. Full schema: torvandel://schema/Rule."}}})"));
  // The depth limit counts steps into "properties" only, so a part of allOf is written out in full
  // and keeps its own required list.
  EXPECT_EQ(body["allOf"], json(R"([{"type": "object", "required": ["kind"], "properties": {"kind": {"type": "string"}}}])"));
  // A whole write keeps the object's required fields, less the one the server fills.
  EXPECT_EQ(body["required"], json(R"(["name", "limits"])"));
  // This "id" is the path parameter, not the body field that was dropped.
  EXPECT_EQ((*got)["required"], json(R"(["id", "body"])"));
}

// Finds the key "required" at any depth, whatever its value; a property with that very name would
// count too.
bool hasRequired(const JSON& v) {
  if (v.is_object() && v.contains("required")) return true;
  if (v.is_structured()) return std::ranges::any_of(v, hasRequired);
  return false;
}

// A PATCH body takes any subset of the fields, at every depth; the body itself and the path
// parameters stay required.
TEST(SchemaGenTest, PartialBodiesRequireNoField) {
  auto doc = spec::Parse(nestedDoc);
  ASSERT_TRUE(doc) << doc.error().Text();
  auto got = BuildSchema(**doc, thingRow("PATCH", "update_thing"));
  ASSERT_TRUE(got) << got.error().Text();
  const JSON& body = (*got)["properties"]["body"];
  EXPECT_EQ(body["description"], "Thing object, only the fields to change. Full schema: torvandel://schema/Thing.");
  EXPECT_FALSE(hasRequired(body)) << body.dump();
  // The part taken from Kinded loses its list as well: "kind" is demanded in a PUT but not here,
  // so the removal has to reach into allOf.
  EXPECT_EQ(body["allOf"], json(R"([{"type": "object", "properties": {"kind": {"type": "string"}}}])"));
  EXPECT_EQ(body["properties"]["name"], json(R"({"type": "string",
    "description": "Display name. Shown in lists, e.g. on the dashboard. Unique."})"));
  EXPECT_EQ((*got)["required"], json(R"(["id", "body"])"));

  // The same holds for every PATCH row of the table, while whole writes keep theirs.
  int patches = 0;
  for (const auto& def : Table()) {
    if (!def.HasBody || def.Method != "PATCH") continue;
    SCOPED_TRACE(def.Plane + " " + def.Name);
    ++patches;
    EXPECT_FALSE(hasRequired(committed(def)["properties"]["body"]));
  }
  // The exact count keeps the loop from passing without having checked anything; it changes when a
  // PATCH row with a body is added or removed.
  EXPECT_EQ(patches, 13);
  // The counterpart on a whole write: it shows that hasRequired does find a list in a committed
  // body.
  EXPECT_TRUE(hasRequired(committed(tableRow("adm", "replace_user"))["properties"]["body"]));
}

// The committed schemas carry the same summaries, below a field and inside "items".
TEST(SchemaGenTest, CommittedSummaries) {
  struct Case {
    std::string_view plane, name, pointer, want;
  } cases[] = {
      {"adm", "update_user", "/properties/body/properties/quota/description",
       "Storage limits of a user. Fields: maxBytes, maxFiles, usedBytes, usedFiles, warnPercent. Full schema: "
       "torvandel://schema/UserQuota."},
      {"adm", "update_site_config", "/properties/body/properties/passwordPolicy/description",
       "Rules for user passwords. Fields: checkBreached, history, lockoutAttempts, lockoutMinutes, maxAgeDays, "
       "minLength, requireDigit, requireLower, requireSymbol, requireUpper. Full schema: "
       "torvandel://schema/PasswordPolicy."},
      {"adm", "replace_user", "/properties/body/properties/allowedNetworks/items/description",
       "SAListItem object. Fields: ipOrNetwork, notes. Full schema: torvandel://schema/SAListItem."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // at() throws when a step of the pointer is missing, where operator[] would add a null, so a
    // field that has gone fails the test at its path.
    EXPECT_EQ(committed(tableRow(c.plane, c.name)).at(JSON::json_pointer(std::string(c.pointer))), c.want);
  }
}

}  // namespace
}  // namespace torv::tooldef
