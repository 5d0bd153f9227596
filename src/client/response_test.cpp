#include <gtest/gtest.h>

#include "client/client.h"

namespace torv::client {
namespace {

TEST(HeaderTest, CaseInsensitiveMultiValue) {
  Header h;
  h.Add("Set-Cookie", "a");
  h.Add("ETag", "\"v1\"");
  h.Add("set-cookie", "b");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a");
  EXPECT_EQ(h.Values("Set-cookie"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(h.Has("etag"));
  EXPECT_FALSE(h.Has("Location"));
  EXPECT_EQ(h.Get("Location"), "");
  EXPECT_TRUE(h.Values("Location").empty());

  Response r;
  r.Headers = h;
  EXPECT_EQ(r.ETag(), "\"v1\"");
  EXPECT_EQ(Response{}.ETag(), "");
}

TEST(ResponseTest, Total) {
  struct Case {
    std::optional<std::string> header;
    int64_t n;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, 0, false},
      {"", 0, false},
      {"17", 17, true},
      {"+17", 17, true},
      {"-3", -3, true},
      {"0", 0, true},
      {"abc", 0, false},
      {"17abc", 0, false},
      {" 17", 0, false},
      {"+", 0, false},
      {"1.5", 0, false},
      {"9223372036854775807", INT64_MAX, true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775808", INT64_MIN, true},
      {"-9223372036854775809", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<absent>"));
    Response r;
    if (c.header) r.Headers.Add("x-total-count", *c.header);
    r.Headers.Add("X-Total-Count", "99");  // only the first value counts
    if (!c.header) r = Response{};
    EXPECT_EQ(r.Total(), std::make_pair(c.n, c.ok));
  }
}

TEST(ResponseTest, JSON) {
  struct Case {
    std::string body;
    std::optional<base::JSON> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"null", base::JSON(nullptr)},
      {R"({"b":1,"a":[true,"x"]})", base::JSON{{"a", {true, "x"}}, {"b", 1.0}}},
      {"not json", base::JSON("not json")},
      {"{\"a\":", base::JSON("{\"a\":")},
      {" 42 ", base::JSON(42.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response r;
    r.Body = c.body;
    auto got = r.JSON();
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      if (got->is_number()) {
        EXPECT_TRUE(got->is_number_float());
      }
    }
  }
}

}  // namespace
}  // namespace torv::client
