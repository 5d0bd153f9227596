/*
 * Compares what the append helpers produce with exact expected text, for strings, floats, generic
 * values and times. Each helper adds to the end of the string it is given, so every comparison
 * starts from an empty one. The tables concentrate on inputs where the output changes form.
 */
#include "loglib/internal/jsonline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torv::loglib::internal {
namespace {

TEST(JSONLine, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"tab\there", R"("tab\there")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"it's <b>", R"("it\u0027s \u003cb>")"},
      {"\b\f", R"("\u0008\u000c")"},
      // Every control byte is escaped, so a line stays valid JSON and no escape sequence
      // reaches a terminal; non-ASCII bytes stay as they are.
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {std::string("\0'", 2), R"("\u0000\u0027")"},
      {"\x01\x1b é", "\"\\u0001\\u001b é\""},
      {"\x01\n", R"("\u0001\n")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JSONLine, FloatForms) {
  struct Case {
    double in;
    std::string want;
  };
  // The form switches at both ends: 1e-6 is still written as 0.000001 and 1e20 with all 21 digits,
  // but 1e-7 and 1e21 get an exponent.
  const Case cases[] = {
      {3, "3"},
      {-3, "-3"},
      {0.5, "0.5"},
      {1e-7, "1e-7"},
      {1.5e-12, "1.5e-12"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {123456.789, "123456.789"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), R"("NaN")"},
      {std::numeric_limits<double>::infinity(), R"("+Inf")"},
      {-std::numeric_limits<double>::infinity(), R"("-Inf")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    appendFloat64(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Widened to double, 0.1f would print as 0.10000000149011612, so a float needs the shortest
  // digits that identify it as a float.
  const std::pair<float, std::string> floats[] = {{0.1f, "0.1"}, {3.0f, "3"}, {1e-7f, "1e-7"}, {2.5e25f, "2.5e+25"}};
  for (const auto& [in, want] : floats) {
    std::string out;
    appendFloat32(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JSONLine, GenericValues) {
  // Members come out in key order, not in the order given here.
  const base::JSON v = {{"b", {1, 2.5, "x'y"}}, {"a", nullptr}, {"c", true}};
  std::string out;
  appendValue(out, v);
  EXPECT_EQ(out, R"({"a":null,"b":[1,2.5,"x\u0027y"],"c":true})");
}

TEST(JSONLine, TimeTextTruncatesMilliseconds) {
  using namespace std::chrono;
  // 123999 microseconds would round to .124; truncation gives .123.
  const auto t = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123999us;
  std::string out;
  appendTime(out, t, false);
  EXPECT_EQ(out, "2026-11-04 15:27:59.123");
  out.clear();
  appendTime(out, sys_days{1999y / 1 / 2} + 3h + 4min + 5s + 6ms, false);
  EXPECT_EQ(out, "1999-01-02 03:04:05.006");
}

}  // namespace
}  // namespace torv::loglib::internal
