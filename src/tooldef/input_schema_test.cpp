/*
 * Checks the embedded schemas against the tool table, then the compaction and the errors of
 * inputSchema with lookups made up here.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tooldef/internal/input_schema.h"
#include "tooldef/tooldef.h"

namespace torv::tooldef {
namespace {

constexpr std::string_view emptySchema = R"({"properties":{},"type":"object"})";

TEST(InputSchemaTest, EveryRowHasItsFileAndNothingElseIsEmbedded) {
  std::vector<std::string> want, got;
  for (const auto& def : Table()) want.push_back(def.Schema);
  for (const auto& f : internal::SchemaFiles()) got.emplace_back(f.name);
  // Only `want` is sorted. `got` keeps the embedded order, so equality also proves the order that
  // the search in embeddedSchema depends on.
  std::ranges::sort(want);
  EXPECT_EQ(got, want);
}

TEST(InputSchemaTest, CompactAndEmptySchemas) {
  int empty = 0;
  for (const auto& def : Table()) {
    SCOPED_TRACE(def.Schema);
    auto got = InputSchema(def);
    ASSERT_TRUE(got) << got.error().Text();
    auto parsed = base::ParseJSON(*got);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*got, base::EncodeJSON(*parsed).value());  // keys were written in byte order
    // Comparing two booleans checks both directions: a tool without arguments has exactly the
    // empty schema, and one with arguments never does.
    bool noArgs = def.PathParams.empty() && def.QueryParams.empty() && !def.HasBody && !def.Confirm;
    EXPECT_EQ(*got == emptySchema, noArgs);
    empty += *got == emptySchema;
  }
  // Adding or removing a tool without arguments changes this count.
  EXPECT_EQ(empty, 47);
  EXPECT_EQ(emptySchema.size(), 33u);
}

TEST(InputSchemaTest, CompactsWithoutReordering) {
  ToolDef def;
  def.Name = "t";
  def.Schema = "t.json";
  auto got = internal::inputSchema(def, [](std::string_view) -> base::Result<std::string_view> {
    // Parsing and encoding again would sort the keys and lose the last zero of 1.50; compaction
    // may only drop white space outside strings, so "a b" keeps its blank.
    return " {\n  \"type\": \"object\",\n  \"properties\": { \"a b\": {\"default\": 1.50} } }\n";
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, R"({"type":"object","properties":{"a b":{"default":1.50}}})");
}

TEST(InputSchemaTest, Errors) {
  auto missing = base::Error::New("open schemas/adm_x.json: file does not exist");
  struct Case {
    std::string_view name;
    internal::SchemaLookup lookup;
    std::string want;
    bool wrapsLookupError;
  } cases[] = {
      {"unreadable", [&](std::string_view) -> base::Result<std::string_view> { return base::Fail(missing); },
       "tool x has no input schema: open schemas/adm_x.json: file does not exist", true},
      {"not JSON", [](std::string_view) -> base::Result<std::string_view> { return "{\"type\": "; },
       "tool x: input schema: ", false},
  };
  ToolDef def;
  def.Name = "x";
  def.Schema = "adm_x.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = internal::inputSchema(def, c.lookup);
    ASSERT_FALSE(got);
    // Only the start is compared, as the text after "input schema: " is the JSON reader's own
    // message.
    EXPECT_TRUE(got.error().Text().starts_with(c.want)) << got.error().Text();
    if (c.wrapsLookupError) {
      EXPECT_TRUE(base::Is(got.error(), missing));
    }
    EXPECT_TRUE(got.error().Unwrap());
  }

  def.Schema = "adm_x.json";
  auto none = InputSchema(def);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "tool x has no input schema: open schemas/adm_x.json: file does not exist");
  // A cut-off name must not match the longer name at which the search may stop.
  for (std::string_view name : {"", "zzz.json", "adm_get_user.jso"}) {
    EXPECT_FALSE(internal::embeddedSchema(name)) << name;
  }
}

}  // namespace
}  // namespace torv::tooldef
