#include "client/internal/url.h"

#include <gtest/gtest.h>

namespace torv::client::internal {
namespace {

TEST(QueryTest, Escape) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"\xc3\xa9\n", "%C3%A9%0A"},
      {std::string("\0", 1), "%00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.want);
  }
}

TEST(QueryTest, EncodeOrdersNamesKeepsValueOrder) {
  EXPECT_EQ(encodeQuery({}), "");
  EXPECT_EQ(encodeQuery({{"empty", {}}}), "");
  EXPECT_EQ(encodeQuery({{"limit", {"10"}}, {"filter", {"b", "a"}}, {"Z", {""}}, {"a b", {"x y"}}}),
            "Z=&a+b=x+y&filter=b&filter=a&limit=10");
}

TEST(URLTest, Redact) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://h/api/v1/x", "https://h/api/v1/x"},
      {"https://user@h/x", "https://user@h/x"},
      {"https://user:secret@h:8443/x?y=1", "https://user:xxxxx@h:8443/x?y=1"},
      {"https://user:@h", "https://user:xxxxx@h"},
      {"https://u:p@ss@h/x@y", "https://u:xxxxx@h/x@y"},
      {"https://h/x?u=a:b@c", "https://h/x?u=a:b@c"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactURL(c.in), c.want);
  }
}

TEST(URLTest, ParseBase) {
  struct Case {
    std::string in;
    std::string want;  // "" when an error is expected
  };
  const Case cases[] = {
      {"https://h.example", "https://h.example"},
      {"https://h.example:8443///", "https://h.example:8443"},
      {"https://h/prefix/", "https://h/prefix"},
      {"https://h/prefix/?q=1#f", "https://h/prefix"},
      {"https://[::1]:9443/", "https://[::1]:9443"},
      {"", ""},
      {"://nohost", ""},
      {"https://", ""},
      {"https://h x", ""},
      {"https://h:99999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseBaseURL(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("parse \"")) << got.error().Text();
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
  auto err = parseBaseURL("https://u:topsecret@h x");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text().find("topsecret"), std::string::npos) << err.error().Text();
}

TEST(URLTest, CheckPath) {
  for (std::string ok : std::vector<std::string>{"", "/adm/users/a%20b%2Fc", "/a/../b/./c", "/x:y@z!$&'()*+,;="}) {
    EXPECT_FALSE(checkPath(ok)) << ok;
  }
  for (std::string bad : std::vector<std::string>{"/a b", "/a?b", "/a#b", "/a\r\nX: y", "/\xc3\xa9", std::string("/a\0", 3)}) {
    base::Error err = checkPath(bad);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().ends_with("holds a character that must be escaped")) << err.Text();
  }
}

}  // namespace
}  // namespace torv::client::internal
