/*
 * Feeds small handwritten API documents through schema inlining and compares the resulting JSON,
 * or its size, with what is expected. The table tests pair a schema and its arguments with the
 * wanted output, parsing both sides so that spacing does not matter. The bounds tests generate
 * documents too large to expand in full and count the stubs left in the result. Documents come
 * from mustParseDocument, and its result has to be checked for null before use, because a parse
 * failure there does not stop the test.
 */
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "spec/document.h"

namespace torv::spec {
namespace {

using base::JSON;

// A parse failure is recorded with the offending text and a null value is returned, so the caller
// carries on and its own comparison is reported as well.
JSON json(std::string_view text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JSON();
}

// EXPECT is used because a gtest ASSERT can only return from a void function. Callers get nullptr
// on failure and stop themselves with ASSERT_TRUE(doc).
std::shared_ptr<const Document> mustParseDocument(std::string_view text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().Text());
  return doc ? *doc : nullptr;
}

// Each schema serves a particular branch: Node refers to itself, Pair uses Tag twice without a
// cycle, Alias is a reference with a title beside it, and SAListItem has neither description nor
// required list, so its summary starts from its name.
constexpr std::string_view schemasDoc = R"({"components": {"schemas": {
  "Node": {"type": "object", "properties": {
    "name": {"type": "string"},
    "children": {"type": "array", "items": {"$ref": "#/components/schemas/Node"}}}},
  "Tag": {"type": "object", "description": "A label.", "required": ["k"], "nullable": true,
          "properties": {"k": {"type": "string", "example": "env"}}},
  "Pair": {"type": "object", "properties": {"a": {"$ref": "#/components/schemas/Tag"},
                                            "b": {"$ref": "#/components/schemas/Tag"}}},
  "Alias": {"$ref": "#/components/schemas/Tag", "title": "alias of Tag"},
  "Plain": {"type": "string", "format": "uuid"},
  "SAListItem": {"type": "object", "properties": {"notes": {"type": "string"}, "ipOrNetwork": {"type": "string"}}},
  "SMTPConfig": {"type": "object", "description": "host and port are required", "required": ["host", "port"],
    "properties": {"host": {"type": "string"}, "port": {"type": "integer"}, "user": {"type": "string"},
                   "pass": {"type": "string"}, "sender": {"type": "string"}, "customHelo": {"type": "string"},
                   "tlsCliMode": {"type": "integer"}}},
  "Empty": {"type": "object", "properties": {}}
}}})";

// Tag once inlined: its nullable member and the example inside k are gone, while description and
// required stay.
constexpr std::string_view tagFull =
    R"({"type": "object", "description": "A label.", "required": ["k"], "properties": {"k": {"type": "string"}}})";

// A depthLimit of -1 turns summaries off, since inlineAt summarizes only for limits of 0 or more.
// The struct's want is compared as parsed JSON, so member order in the literals is free.
TEST(InlineTest, Cases) {
  auto doc = mustParseDocument(schemasDoc);
  ASSERT_TRUE(doc);
  struct Case {
    std::string name, schema;
    int depthLimit;
    bool dropRequired;
    std::string prefix, want;
  };
  // Node's children items refer back to Node while that name is still on the reference path, so
  // they end as this stub instead of recursing.
  const std::string nodeStub = R"j({"type": "object", "description": "Node (recursive, see the schema resource)"})j";
  // Some results need a trace. Alias gives only its title, because the loop over a referenced
  // schema skips that schema's own "$ref" key. With limit 0 the top object sits at depth 0 and is
  // kept, while its properties are at depth 1 and are summarized; "list" has no properties of its
  // own, so it is copied, but its items share depth 1 and become a summary. With limit 1, "pair"
  // at depth 1 is still expanded and its "a" and "b" at depth 2 are not.
  const Case cases[] = {
      {"reference to a missing schema", R"({"$ref": "#/components/schemas/Nope", "description": "d"})", -1, false, "",
       R"({"type": "object", "description": "unknown schema Nope"})"},
      {"missing schema inside items",
       R"({"type": "array", "minItems": 1, "items": {"$ref": "#/components/schemas/Nope"}})", -1, false, "",
       R"({"type": "array", "minItems": 1, "items": {"type": "object", "description": "unknown schema Nope"}})"},
      {"reference without the usual prefix", R"({"$ref": "Plain"})", -1, false, "",
       R"({"type": "string", "format": "uuid"})"},
      {"self reference becomes a stub", R"({"$ref": "#/components/schemas/Node"})", -1, false, "",
       R"({"type": "object", "properties": {"name": {"type": "string"},
            "children": {"type": "array", "items": )" + nodeStub + "}}}"},
      {"named schema used twice is expanded twice", R"({"$ref": "#/components/schemas/Pair"})", -1, false, "",
       fmt::format(R"({{"type": "object", "properties": {{"a": {0}, "b": {0}}}}})", tagFull)},
      {"alias is not followed a second time", R"({"$ref": "#/components/schemas/Alias"})", -1, false, "",
       R"({"title": "alias of Tag"})"},
      {"description beside a reference wins, other members drop",
       R"({"$ref": "#/components/schemas/Plain", "description": "The id.", "readOnly": true})", -1, false, "",
       R"({"type": "string", "format": "uuid", "description": "The id."})"},
      {"empty description beside a reference is ignored",
       R"({"$ref": "#/components/schemas/Tag", "description": ""})", -1, false, "", std::string(tagFull)},
      {"filters apply to members, not to property names",
       R"({"type": "object", "example": {}, "examples": [], "nullable": true, "xml": {}, "discriminator": {},
           "externalDocs": {}, "x-internal": true, "$ref": 5, "required": ["example"],
           "properties": {"example": {"type": "string"}, "required": {"type": "boolean"}, "x-id": {"type": "integer"},
                          "skipped": "not an object"}})",
       -1, false, "",
       R"({"type": "object", "required": ["example"], "properties": {"example": {"type": "string"},
           "required": {"type": "boolean"}, "x-id": {"type": "integer"}}})"},
      {"drop required at every level", R"({"required": ["a"], "properties": {"a": {"$ref": "#/components/schemas/Tag"}}})",
       -1, true, "", R"({"properties": {"a": {"type": "object", "description": "A label.", "properties": {"k": {"type": "string"}}}}})"},
      {"combinators and their odd shapes",
       R"({"allOf": [{"$ref": "#/components/schemas/Plain"}, 3, {"type": "object"}], "oneOf": {"type": "string"},
           "anyOf": "x", "not": {"$ref": "#/components/schemas/Plain"}, "properties": [1],
           "additionalProperties": true, "items": false})",
       -1, false, "",
       R"({"allOf": [{"type": "string", "format": "uuid"}, {"type": "object"}], "oneOf": [], "anyOf": [],
           "not": {"$ref": "#/components/schemas/Plain"}, "additionalProperties": true, "items": false})"},
      {"additionalProperties object is inlined", R"({"type": "object", "additionalProperties": {"$ref": "Plain"}})",
       -1, false, "", R"({"type": "object", "additionalProperties": {"type": "string", "format": "uuid"}})"},
      {"limit 0 keeps the top and summarizes nested objects",
       R"({"type": "object", "properties": {
           "smtp": {"$ref": "#/components/schemas/SMTPConfig"},
           "list": {"type": "array", "items": {"$ref": "#/components/schemas/SAListItem"}},
           "anon": {"properties": {"z": {}, "a": {}}, "required": ["a"]},
           "n": {"type": "integer"}}})",
       0, false, "torvandel://schema/",
       R"({"type": "object", "properties": {
           "smtp": {"type": "object", "description": "host and port are required. Fields: customHelo, host, pass, port, sender, tlsCliMode, user. Full schema: torvandel://schema/SMTPConfig."},
           "list": {"type": "array", "items": {"type": "object", "description": "SAListItem object. Fields: ipOrNetwork, notes. Full schema: torvandel://schema/SAListItem."}},
           "anon": {"type": "object", "description": "Fields: a, z."},
           "n": {"type": "integer"}}})"},
      {"limit 1 summarizes one level further down",
       R"({"properties": {"pair": {"$ref": "#/components/schemas/Pair"}}})", 1, false, "",
       R"({"properties": {"pair": {"type": "object", "properties": {
           "a": {"type": "object", "description": "A label. Fields: k."},
           "b": {"type": "object", "description": "A label. Fields: k."}}}}})"},
  };
  for (const Case& c : cases) {
    // The case name is attached to any failure below, which would otherwise show only two JSON
    // values.
    SCOPED_TRACE(c.name);
    JSON schema = json(c.schema);
    // Kept to show that inlining leaves the caller's schema as it was.
    JSON before = schema;
    EXPECT_EQ(doc->inlineSchema(schema, c.depthLimit, c.dropRequired, c.prefix, 0, {}), json(c.want));
    EXPECT_EQ(schema, before);
  }
}

// Referenced schemas are read in place through pointers rather than copied, so a stray write
// during expansion would reach the shared document. The whole raw JSON is compared before and
// after to catch that.
TEST(InlineTest, NeverModifiesTheDocument) {
  auto doc = mustParseDocument(schemasDoc);
  ASSERT_TRUE(doc);
  JSON before = doc->Raw();
  for (const std::string& name : doc->SchemaNames()) {
    doc->Inline(*doc->Schema(name));
    // The bare name works as a reference because the usual prefix is stripped only when present.
    // Limit 0 with dropRequired also takes the summary and filter branches that the plain Inline
    // call above does not.
    doc->inlineSchema(JSON::object({{"$ref", name}}), 0, true, "p/", 0, {});
  }
  EXPECT_EQ(doc->Raw(), before);
}

// A caller that is already inside a schema can pass its name in, and a reference to it then stops
// at once, before anything is expanded.
TEST(InlineTest, ReferencePathFromTheCaller) {
  auto doc = mustParseDocument(schemasDoc);
  ASSERT_TRUE(doc);
  // The inliner keeps views into these strings, so the vector has to outlive the call.
  std::vector<std::string> path = {"Tag"};
  EXPECT_EQ(doc->inlineSchema(json(R"({"$ref": "#/components/schemas/Tag"})"), -1, false, "", 0, path),
            json(R"j({"type": "object", "description": "Tag (recursive, see the schema resource)"})j"));
  // Depth is the caller's: at depth 3 with limit 2 the object itself is summarized.
  EXPECT_EQ(doc->inlineSchema(json(R"({"$ref": "#/components/schemas/Tag"})"), 2, false, "x:", 3, {}),
            json(R"({"type": "object", "description": "A label. Fields: k. Full schema: x:Tag."})"));
}

// The 400 nested objects exceed maxExpansionLevel (256), yet come back unchanged: that bound is
// tested only where a reference is followed, and this schema has none.
TEST(InlineTest, NoLimitNeverSummarizes) {
  std::string schema = "{\"type\": \"string\"}";
  // Wraps from the inside out, so the string type ends up below 400 "properties" objects.
  for (int i = 0; i < 400; ++i) schema = "{\"properties\": {\"p\": " + schema + "}}";
  auto doc = mustParseDocument("{}");
  ASSERT_TRUE(doc);
  JSON in = json(schema);
  EXPECT_EQ(doc->Inline(in), in);
}

// inlineSchema answers a non-object itself, before inlineAt, which looks up members and relies on
// getting an object.
TEST(InlineTest, NonObjectInputGivesAnEmptyObject) {
  auto doc = mustParseDocument(schemasDoc);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Inline(JSON::array()), JSON::object());
}

// Summary text is built from optional parts, and the cases leave them out in turn. A blank or
// non-string description falls back to the name, an empty name also suppresses the "Full schema"
// part, and empty properties suppress "Fields".
TEST(SummaryTest, Texts) {
  auto doc = mustParseDocument("{}");
  ASSERT_TRUE(doc);
  struct Case {
    // The spaces in the wanted texts are exact. "Empty object. " ends in a space and " Full
    // schema: " begins with one, so without fields two spaces meet, and without a prefix one is
    // left trailing. In the "N" case the no-break and ideographic spaces are trimmed first, which
    // lets the final full stop be seen and not doubled.
    std::string name, schema, properties, prefix, want;
  } cases[] = {
      {"SAListItem", R"({"type": "object"})", R"({"notes": {}, "ipOrNetwork": {}})", "torvandel://schema/",
       "SAListItem object. Fields: ipOrNetwork, notes. Full schema: torvandel://schema/SAListItem."},
      {"SMTPConfig", R"({"description": "host and port are required"})",
       R"({"host": 1, "port": 1, "user": 1, "pass": 1, "sender": 1, "customHelo": 1, "tlsCliMode": 1})",
       "torvandel://schema/",
       "host and port are required. Fields: customHelo, host, pass, port, sender, tlsCliMode, user. Full schema: "
       "torvandel://schema/SMTPConfig."},
      {"", "{\"description\": \" \\t\\n\"}", "{}", "torvandel://schema/", ""},
      {"Empty", "{}", "{}", "torvandel://schema/", "Empty object.  Full schema: torvandel://schema/Empty."},
      {"Empty", "{}", "{}", "", "Empty object. "},
      {"N", "{\"description\": \"\\u00a0 Ends here. \\u3000\"}", R"({"b": {}, "B": {}, "a": {}})", "",
       "Ends here. Fields: B, a, b."},
      {"", R"({"description": 42})", R"({"x": {}})", "torvandel://schema/", "Fields: x."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.schema);
    // summary ignores the limit and the dropRequired flag, so the 0 and false here have no effect
    // on the text.
    JSON got = doc->summary(c.name, json(c.schema), json(c.properties), 0, false, c.prefix);
    EXPECT_EQ(got, JSON::object({{"type", "object"}, {"description", c.want}}));
  }
}

// Byte order puts "B" before "a", and "c" is left out because its value is not an object.
TEST(SchemaNamesTest, SortedAndEmptyWithoutComponents) {
  auto doc = mustParseDocument(R"({"components": {"schemas": {"b": {}, "B": {}, "a": {}, "c": 1}}})");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->SchemaNames(), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(mustParseDocument(R"({"openapi": "3.0.3"})")->SchemaNames().empty());
}

// countStubs counts the recursion stubs and the deepest nesting of a result.
void measure(const JSON& v, int depth, int& stubs, int& maxDepth) {
  // Both counters are only ever raised, so a caller measuring a second result has to reset
  // whichever it wants to compare.
  maxDepth = std::max(maxDepth, depth);
  if (v.is_object()) {
    auto d = v.find("description");
    // The suffix has to match the stub text written by inlineAt; if that wording changes, the
    // counts here silently drop to 0.
    if (d != v.end() && d->is_string() && d->get<std::string>().ends_with(" (recursive, see the schema resource)")) {
      ++stubs;
    }
  }
  if (v.is_structured()) {
    for (const JSON& child : v) measure(child, depth + 1, stubs, maxDepth);
  }
}

// S0 is met at level 0 and each link adds one level, so S255 is the last schema expanded and the
// reference to S256 becomes the single stub.
TEST(InlineBoundsTest, LongChainOfDistinctSchemasStopsWithAStub) {
  // S0 → S1 → ... → S9999, no cycle: expanding it all would recurse 10000 schemas deep.
  std::string text = R"({"components": {"schemas": {)";
  constexpr int n = 10000;
  for (int i = 0; i < n; ++i) {
    text += fmt::format(R"("S{}": {{"type": "object", "properties": {{"next": {{"$ref": "#/components/schemas/S{}"}}}}}},)",
                        i, i + 1);
  }
  // Closes the list without a trailing comma and gives the last reference a target, so no link
  // ends as an unknown schema.
  text += R"("S10000": {"type": "string"}}}})";
  auto doc = mustParseDocument(text);
  ASSERT_TRUE(doc);
  JSON out = doc->Inline(JSON::object({{"$ref", "S0"}}));
  int stubs = 0, depth = 0;
  measure(out, 0, stubs, depth);
  EXPECT_EQ(stubs, 1);
  // A link adds two JSON levels, "properties" and "next", so a full expansion would reach about 2
  // * n.
  EXPECT_LT(depth, 2 * n);
  // A short chain is expanded whole.
  JSON tail = doc->Inline(JSON::object({{"$ref", "S9990"}}));
  // The tail holds 11 schemas, S9990 to S10000, far below either bound.
  stubs = 0;
  measure(tail, 0, stubs, depth);
  EXPECT_EQ(stubs, 0);
}

// The chain is only 60 deep, so the level bound never applies. It is the budget of 10000
// expansions that runs out, after which the remaining references turn into stubs.
TEST(InlineBoundsTest, SchemasReusedAtEveryLevelStayBounded) {
  // Each D{i} uses D{i+1} twice: a full expansion would hold 2^60 copies.
  std::string text = R"({"components": {"schemas": {)";
  for (int i = 0; i < 60; ++i) {
    text += fmt::format(R"("D{0}": {{"properties": {{"a": {{"$ref": "D{1}"}}, "b": {{"$ref": "D{1}"}}}}}},)", i, i + 1);
  }
  text += R"("D60": {"type": "string"}}}})";
  auto doc = mustParseDocument(text);
  ASSERT_TRUE(doc);
  JSON out = doc->Inline(JSON::object({{"$ref", "D0"}}));
  int stubs = 0, depth = 0;
  measure(out, 0, stubs, depth);
  EXPECT_GT(stubs, 0);
  // Up to 2^12 copies are still expanded in full.
  JSON small = doc->Inline(JSON::object({{"$ref", "D48"}}));
  // From D48 to D60 the expansions add up to 1 + 2 + ... + 4096 = 8191, under the budget of 10000,
  // which starts afresh with each Inline call.
  stubs = 0;
  measure(small, 0, stubs, depth);
  EXPECT_EQ(stubs, 0);
}

// Levels count nested objects as well as references: N1 is met at level 100, N2 at 200, and N3 at
// 300, past the bound of 256. Counting references alone would let the recursion go 100 times
// deeper than intended.
TEST(InlineBoundsTest, DeeplyNestedSchemaBehindReferences) {
  // Every schema nests 100 levels and refers to the next one at the bottom.
  std::string text = R"({"components": {"schemas": {)";
  for (int i = 0; i < 50; ++i) {
    std::string s = fmt::format(R"({{"$ref": "N{}"}})", i + 1);
    // The reference is wrapped in 100 arrays, so it lies at the innermost "items".
    for (int k = 0; k < 100; ++k) s = R"({"type": "array", "items": )" + s + "}";
    text += fmt::format(R"("N{}": {},)", i, s);
  }
  text += R"("N50": {}}}})";
  auto doc = mustParseDocument(text);
  ASSERT_TRUE(doc);
  JSON out = doc->Inline(JSON::object({{"$ref", "N0"}}));
  int stubs = 0, depth = 0;
  measure(out, 0, stubs, depth);
  EXPECT_EQ(stubs, 1);
}

}  // namespace
}  // namespace torv::spec
