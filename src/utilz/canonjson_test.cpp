#include "utilz/canonjson.h"

#include <cmath>

#include <gtest/gtest.h>

namespace torv::utilz {
namespace {

// Each case gives two JSON texts for the same value, written differently, and the one
// canonical text both must come out as.
struct Case {
  const char* name;
  const char* a;
  const char* b;
  const char* want;
};

TEST(CanonicalJSON, EqualValuesGiveEqualTexts) {
  const Case cases[] = {
      {"key order at every depth", R"({"b":1,"a":{"y":[1,{"d":0,"c":0}],"x":2},"A":3})",
       R"({"A":3,"a":{"x":2,"y":[1,{"c":0,"d":0}]},"b":1})", R"({"A":3,"a":{"x":2,"y":[1,{"c":0,"d":0}]},"b":1})"},
      {"white space", "{ \"k\" :\n [ true , null ,\t\"s\" ] }", R"({"k":[true,null,"s"]})",
       R"({"k":[true,null,"s"]})"},
      {"integral numbers", R"({"n":10})", R"({"n":10.0})", R"({"n":10})"},
      {"exponent forms", "[1, 1e0, 100]", "[1.0, 10E-1, 1e2]", "[1,1,100]"},
      {"1e21 in exponent form", "1e21", "1000000000000000000000", "1e+21"},
      {"1e20 plain", "1e20", "100000000000000000000", "100000000000000000000"},
      {"small numbers", "[0.000001, 1e-7]", "[1e-6, 0.0000001]", "[0.000001,1e-7]"},
      {"html escaped", R"({"s":"<a href='x'>&</a>"})", R"({"s":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})",
       R"({"s":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto va = base::ParseJSON(c.a);
    auto vb = base::ParseJSON(c.b);
    ASSERT_TRUE(va && vb);
    auto ta = CanonicalJSON(*va);
    auto tb = CanonicalJSON(*vb);
    ASSERT_TRUE(ta && tb);
    EXPECT_EQ(*ta, c.want);
    EXPECT_EQ(*tb, c.want);
  }
}

TEST(CanonicalJSON, IntegersAndDoublesAgree) {
  // Trees built in code hold integers; after the round trip they equal parsed doubles.
  base::JSON built = {{"b", 10}, {"a", uint64_t{3}}, {"c", -2.5}};
  auto text = CanonicalJSON(built);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":3,"b":10,"c":-2.5})");
}

TEST(CanonicalJSON, PassesEncoderErrorsBack) {
  auto text = CanonicalJSON(base::JSON{{"x", std::nan("")}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "json: unsupported value: NaN");
}

TEST(CanonicalJSON, AgreesWithParsingTheEncoderText) {
  // The tree route (encode, parse, encode again) is the definition the streaming form keeps.
  const base::JSON values[] = {
      base::JSON{{"z", {1, 2.5, "x<y"}}, {"a", {{"k", nullptr}, {"b", true}}}, {"m", -0.0}},
      base::JSON{{"big", uint64_t{18446744073709551615u}}, {"tiny", 1e-300}, {"e", "\u2028 \t \u00e9"}},
      base::JSON::array({base::JSON::object(), base::JSON::array(), "", int64_t{-9007199254740993}}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.dump());
    auto got = CanonicalJSON(v);
    auto generic = base::ParseJSON(*base::EncodeJSON(v));
    ASSERT_TRUE(got && generic);
    EXPECT_EQ(*got, *base::EncodeJSON(*generic, {.indent = false, .escapeHTML = true}));
  }
}

}  // namespace
}  // namespace torv::utilz
