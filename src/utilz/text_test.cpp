#include "utilz/text.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace torv::utilz {
namespace {

TEST(TrimSpace, UnicodeWhiteSpace) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" a b ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},                       // no-break space, ideographic space
      {"\xe2\x80\xa8\xe2\x80\x8ax\xc2\x85", "x"},           // line separator, hair space, NEL
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},                   // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},                       // invalid bytes are not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(ToLower, Cases) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"SuperAdmin", "superadmin"},
      {"\xc3\x84\xc3\x96\xc3\x9c\xc3\x97", "\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x97"},  // ÄÖÜ×: × has no case
      {"\xc4\xb0NFO", "info"},                                                   // dotted capital I
      {"\xe2\x84\xaa" "B", "kb"},                                                   // Kelvin sign
      {"\xc5\xb8\xce\xa3\xd0\x96", "\xc3\xbf\xcf\x83\xd0\xb6"},                  // Ÿ Σ Ж
      {"a\xff", "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

TEST(Quote, Cases) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xc2\x85\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u0085\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is three invalid bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(ErrnoText, LowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
}

}  // namespace
}  // namespace torv::utilz
