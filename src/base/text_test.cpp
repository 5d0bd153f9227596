#include "base/text.h"

#include <gtest/gtest.h>

namespace torv::base {
namespace {

TEST(ReadJSONString, Cases) {
  const struct {
    std::string in;
    bool ok;
    std::string want;
    size_t end;  // where the reader stops on success
  } cases[] = {
      {R"("plain" rest)", true, "plain", 7},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, "a\"b\\c/d\b\f\n\r\t", 22},
      {R"("\u00e9\u20AC")", true, "\xc3\xa9\xe2\x82\xac", 14},
      {R"("\ud83d\ude00")", true, "\xf0\x9f\x98\x80", 14},
      {R"("\ud83dx")", true, "\xef\xbf\xbdx", 9},      // lone high half
      {R"("\ude00")", true, "\xef\xbf\xbd", 8},        // lone low half
      {"\"raw\x01\xff\"", true, "raw\x01\xff", 7},     // bytes a trusted encoder left as they are
      {R"("\x")", false, "", 0},
      {R"("\u12")", false, "", 0},
      {R"("open)", false, "", 0},
      {R"("ends in \)", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    size_t i = 0;
    std::string out = "stale";
    ASSERT_EQ(ReadJSONString(c.in, i, out), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(i, c.end);
  }
}

TEST(GoQuote, SharedPrintableTable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xe0\xa2\x90", R"("\u0890")"},                       // a format character
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},          // a variation selector prints
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},               // a tag does not
      {"\xe2\x80\x8b|\xc2\xad", R"("\u200b|\u00ad")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GoQuote(c.in), c.want);
  }
}

TEST(HexEncode, LowerCaseTwoDigitsAByte) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
}

TEST(CivilTime, UTC) {
  const std::tm tm = CivilTime(951782400, false);  // 2000-02-29T00:00:00Z
  EXPECT_EQ(tm.tm_year + 1900, 2000);
  EXPECT_EQ(tm.tm_mon + 1, 2);
  EXPECT_EQ(tm.tm_mday, 29);
  EXPECT_EQ(tm.tm_hour, 0);
}

}  // namespace
}  // namespace torv::base
