#include "tools/confirm.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tools/internal/toolcall.h"
#include "tools/result.h"
#include "utilz/canonjson.h"
#include "utilz/hash.h"

namespace torv::tools {
namespace {

using base::JSON;
using std::chrono::system_clock;
using namespace std::chrono_literals;

JSON parseConfirm(std::string_view text) { return *base::ParseJSON(text); }

// A fixed point in time with a fraction, so the whole-second rounding of the expiry shows.
const system_clock::time_point kStart = system_clock::time_point(1'700'000'000s) + 750ms;

// ManualClock is a clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<system_clock::time_point> now = std::make_shared<system_clock::time_point>(kStart);
  SystemClock fn() const {
    return [p = now] { return *p; };
  }
};

std::vector<std::string> split(const std::string& token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

class ConfirmTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Confirmer confirmer{std::string(32, 'k'), clock.fn(), 600s};
  JSON args = parseConfirm(R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10})");

  std::string issue(std::string_view tool, const JSON& a, std::string_view etag) {
    auto issued = confirmer.Issue(tool, a, etag);
    EXPECT_TRUE(issued.has_value());
    return issued ? issued->token : "";
  }
};

TEST_F(ConfirmTest, ArgumentsBindTheToken) {
  const std::string token = issue("replace_user", args, "W/\"7\"");
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    bool ok;
  };
  const Case cases[] = {
      {"same", "replace_user", R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10})", true},
      {"reordered", "replace_user", R"({"limit":10,"body":{"tags":["a","b"],"quota":5,"name":"alice"},"id":"42"})",
       true},
      {"5.0 for 5", "replace_user", R"({"id":"42","body":{"name":"alice","quota":5.0,"tags":["a","b"]},"limit":1e1})",
       true},
      {"confirm member ignored", "replace_user",
       R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10,"confirm":"x"})", true},
      {"changed value", "replace_user", R"({"id":"43","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10})",
       false},
      {"changed nested", "replace_user",
       R"({"id":"42","body":{"name":"alice","quota":6,"tags":["a","b"]},"limit":10})", false},
      {"list order", "replace_user", R"({"id":"42","body":{"name":"alice","quota":5,"tags":["b","a"]},"limit":10})",
       false},
      {"string for number", "replace_user",
       R"({"id":"42","body":{"name":"alice","quota":"5","tags":["a","b"]},"limit":10})", false},
      {"added unused", "replace_user",
       R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10,"x":null})", false},
      {"removed", "replace_user", R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]}})", false},
      {"other tool", "update_user", R"({"id":"42","body":{"name":"alice","quota":5,"tags":["a","b"]},"limit":10})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = confirmer.Verify(token, c.tool, parseConfirm(c.args));
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, "W/\"7\"");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), MismatchText);
    }
  }
}

TEST_F(ConfirmTest, AbsentArgumentsAreTheEmptyObject) {
  const std::string token = issue("restart_service", JSON(), "");
  EXPECT_TRUE(confirmer.Verify(token, "restart_service", JSON::object()).has_value());
  EXPECT_FALSE(confirmer.Verify(token, "restart_service", parseConfirm(R"({"a":1})")).has_value());
}

TEST_F(ConfirmTest, TokenLayoutAndMAC) {
  auto issued = confirmer.Issue("replace_user", args, "W/\"7\"");
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->expiresAt, kStart + 600s);
  auto parts = split(issued->token);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "v1");
  EXPECT_EQ(parts[1], "1700000600");  // the fraction of the second is dropped
  EXPECT_EQ(parts[2], "Vy8iNyI");     // base64url of W/"7", no padding

  // The MAC, recomputed here with another OpenSSL interface over the documented text.
  std::string msg = "replace_user\n" + utilz::SHA256Hex(*utilz::CanonicalJSON(args)) + "\nW/\"7\"\n1700000600";
  std::string key(32, 'k');
  unsigned char out[32];
  size_t outLen = 0;
  ASSERT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, sizeof out, &outLen),
            nullptr);
  std::string hex;
  for (unsigned char b : out) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(parts[3], hex);
}

TEST_F(ConfirmTest, ExpiryCoversTheWholeSecond) {
  const std::string token = issue("delete_user", args, "");
  const auto expiry = system_clock::time_point(1'700'000'600s);
  struct Case {
    system_clock::time_point now;
    bool ok;
  };
  const Case cases[] = {
      {kStart, true},
      {kStart + 600s, true},
      {expiry + 999'999'999ns, true},
      {expiry + 1s, false},
      {expiry + 24h, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.time_since_epoch().count());
    *clock.now = c.now;
    auto got = confirmer.Verify(token, "delete_user", args);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().Text(), MismatchText);
    }
  }
}

TEST_F(ConfirmTest, ForeignAndForgedTokens) {
  const std::string token = issue("replace_user", args, "W/\"7\"");
  const auto p = split(token);
  auto with = [&](size_t i, std::string v) {
    auto q = p;
    q[i] = std::move(v);
    return join(q);
  };
  std::string upper = p[3];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = p[3];
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string_view> want;  // nullopt: accepted
  };
  const Case cases[] = {
      {"empty", "", ForeignTokenText},
      {"blank", " ", ForeignTokenText},
      {"three parts", join({p[0], p[1], p[2]}), ForeignTokenText},
      {"five parts", token + ".", ForeignTokenText},
      {"five parts, extra in middle", join({p[0], p[1], p[2], "x", p[3]}), ForeignTokenText},
      {"v2", with(0, "v2"), ForeignTokenText},
      {"V1", with(0, "V1"), ForeignTokenText},
      {"expiry empty", with(1, ""), ForeignTokenText},
      {"expiry sign only", with(1, "+"), ForeignTokenText},
      {"expiry with blank", with(1, " " + p[1]), ForeignTokenText},
      {"expiry hex", with(1, "0x10"), ForeignTokenText},
      {"expiry overflow", with(1, "9223372036854775808"), ForeignTokenText},
      {"expiry fraction", with(1, p[1] + ".5"), ForeignTokenText},
      {"etag padded", with(2, p[2] + "="), ForeignTokenText},
      {"etag standard alphabet", with(2, "a+/b"), ForeignTokenText},
      {"etag length 1 mod 4", with(2, "Vy8iN"), ForeignTokenText},
      {"etag stray bits", with(2, "Vy8iNyJ"), ForeignTokenText},
      {"etag line break", with(2, "Vy8i\nNyI"), ForeignTokenText},
      {"mac not hex", with(3, std::string(64, 'g')), ForeignTokenText},
      {"mac odd length", with(3, p[3].substr(1)), ForeignTokenText},
      {"non-ascii", with(3, "\xc3\xa9" + p[3].substr(2)), ForeignTokenText},
      {"nul byte", with(3, std::string("\0", 1) + p[3].substr(1)), ForeignTokenText},
      {"huge garbage", std::string(1 << 20, '\xff'), ForeignTokenText},
      {"mac short", with(3, p[3].substr(2)), MismatchText},
      {"mac long", with(3, p[3] + "00"), MismatchText},
      {"mac empty", with(3, ""), MismatchText},
      {"mac flipped", with(3, flipped), MismatchText},
      {"expiry moved", with(1, std::to_string(std::stoll(p[1]) + 1)), MismatchText},
      {"other etag", with(2, "Vy8iOCI"), MismatchText},
      {"no etag", with(2, ""), MismatchText},
      {"huge etag", with(2, std::string(1 << 20, 'A')), MismatchText},
      {"expiry past", with(1, "-9223372036854775808"), MismatchText},
      // Decimal and hexadecimal readings that give the same numbers keep the MAC valid.
      {"expiry plus sign", with(1, "+" + p[1]), std::nullopt},
      {"expiry leading zero", with(1, "0" + p[1]), std::nullopt},
      {"mac upper case", with(3, upper), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = confirmer.Verify(c.token, "replace_user", args);
    if (!c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, "W/\"7\"");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), *c.want);
    }
  }
}

// Every spelling of one token that Verify accepts sends the same idempotency key, so the
// server recognises the repeat however the agent copied the token.
TEST_F(ConfirmTest, EverySpellingOfATokenHasOneIdempotencyKey) {
  const std::string token = issue("replace_user", args, "W/\"7\"");
  const auto p = split(token);
  std::string upper = p[3];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = p[3];
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
  const std::string spellings[] = {
      token,
      join({p[0], "+" + p[1], p[2], p[3]}),
      join({p[0], "000" + p[1], p[2], p[3]}),
      join({p[0], "+0" + p[1], p[2], upper}),
      join({p[0], p[1], p[2], upper}),
      join({p[0], p[1], p[2], mixed}),
  };
  const std::string key = IdempotencyKeyFor(token);
  EXPECT_EQ(CanonicalToken(token), token);
  for (const auto& s : spellings) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(confirmer.Verify(s, "replace_user", args).has_value());
    EXPECT_EQ(CanonicalToken(s), token);
    EXPECT_EQ(IdempotencyKeyFor(s), key);
  }
  // Another token, even of the same call, keeps a key of its own.
  *clock.now += 1s;
  EXPECT_NE(IdempotencyKeyFor(issue("replace_user", args, "W/\"7\"")), key);
}

TEST_F(ConfirmTest, AnotherKeyRefuses) {
  const std::string token = issue("replace_user", args, "");
  Confirmer restarted(std::string(32, 'j'), clock.fn(), 600s);
  auto got = restarted.Verify(token, "replace_user", args);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), MismatchText);
  // The process's own confirmers draw fresh keys.
  auto a = NewConfirmer(), b = NewConfirmer();
  auto issued = a->Issue("replace_user", args, "");
  ASSERT_TRUE(issued.has_value());
  EXPECT_TRUE(a->Verify(issued->token, "replace_user", args).has_value());
  EXPECT_FALSE(b->Verify(issued->token, "replace_user", args).has_value());
}

TEST_F(ConfirmTest, ArgumentsThatCannotBeEncoded) {
  JSON bad = args;
  bad["ratio"] = std::nan("");
  auto issued = confirmer.Issue("replace_user", bad, "");
  ASSERT_FALSE(issued.has_value());
  EXPECT_TRUE(issued.error().Text().starts_with("canonical arguments: ")) << issued.error().Text();
  EXPECT_TRUE(static_cast<bool>(issued.error().Unwrap()));

  auto got = confirmer.Verify(issue("replace_user", args, ""), "replace_user", bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Text().starts_with("canonical arguments: ")) << got.error().Text();
}

TEST_F(ConfirmTest, ConcurrentUse) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      JSON a = {{"id", t}};
      for (int i = 0; i < 200; ++i) {
        auto issued = confirmer.Issue("delete_user", a, "e" + std::to_string(i));
        ASSERT_TRUE(issued.has_value());
        auto got = confirmer.Verify(issued->token, "delete_user", a);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "e" + std::to_string(i));
      }
    });
  }
}

// A token claims one write, in whichever spelling it comes; giving the claim back (for a
// write that never left the process) lets it confirm again.
TEST_F(ConfirmTest, ATokenIsClaimedOnce) {
  const std::string token = issue("delete_user", args, "\"1\"");
  const auto p = split(token);
  std::string upper = p[3];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(confirmer.Claim(token));
  for (const std::string& again : {token, join({p[0], "+0" + p[1], p[2], upper})}) {
    SCOPED_TRACE(again);
    EXPECT_EQ(confirmer.Claim(again).Text(), UsedText);
    EXPECT_TRUE(confirmer.Verify(again, "delete_user", args).has_value());  // Verify keeps no record
  }
  EXPECT_FALSE(confirmer.Claim(issue("delete_user", JSON{{"id", "43"}}, "")));  // another token
  confirmer.Unclaim(token);
  EXPECT_FALSE(confirmer.Claim(token));
  EXPECT_EQ(confirmer.Claim(token).Text(), UsedText);
}

TEST_F(ConfirmTest, ConcurrentClaimsOfOneTokenLetOneThrough) {
  const std::string token = issue("add_user_public_key", args, "");
  std::atomic<int> won = 0, used = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        base::Error err = confirmer.Claim(token);
        (err ? used : won)++;
        if (err) {
          EXPECT_EQ(err.Text(), UsedText);
        }
      });
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(used, 7);
}

// The record is bounded: entries go when their token expires (Verify refuses it from then
// on, and so does Claim); while every entry is still valid, a new claim is refused rather
// than one of them forgotten.
TEST_F(ConfirmTest, UsedTokensAreBoundedInCountAndTime) {
  Confirmer small(std::string(32, 'k'), clock.fn(), 600s, 2);
  auto tokenFor = [&](int id) { return small.Issue("add_shield_ban", JSON{{"id", id}}, "")->token; };
  const std::string a = tokenFor(1), b = tokenFor(2);
  *clock.now += 300s;
  const std::string c = tokenFor(3);
  EXPECT_FALSE(small.Claim(a));
  EXPECT_FALSE(small.Claim(b));
  EXPECT_EQ(small.Claim(c).Text(), TooManyText);

  *clock.now += 301s;  // a and b have expired, c has not
  EXPECT_EQ(small.Claim(a).Text(), MismatchText);
  EXPECT_FALSE(small.Claim(c));
  const std::string d = tokenFor(4);
  EXPECT_FALSE(small.Claim(d));
  EXPECT_EQ(small.Claim(c).Text(), UsedText);
  EXPECT_EQ(small.Claim(tokenFor(5)).Text(), TooManyText);
  EXPECT_EQ(small.Claim("not a token").Text(), ForeignTokenText);
}

// TZSetting switches the process's local time zone for one test.
class TZSetting {
 public:
  explicit TZSetting(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TZSetting() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatRFC3339NanoTest, LocalZoneAndFraction) {
  const auto base = system_clock::time_point(1'700'000'000s);  // 2023-11-14T22:13:20Z
  struct Case {
    const char* tz;
    system_clock::duration plus;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 0s, "2023-11-14T22:13:20Z"},
      {"UTC0", 500ms, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 123456789ns, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 100ns, "2023-11-14T22:13:20.0000001Z"},
      {"IST-5:30", 10ms, "2023-11-15T03:43:20.01+05:30"},
      {"XST+3", 0s, "2023-11-14T19:13:20-03:00"},
      {"XST+0", 0s, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TZSetting tz(c.tz);
    EXPECT_EQ(formatRFC3339Nano(base + c.plus), c.want);
  }
}

TEST_F(ConfirmTest, PreviewResultText) {
  TZSetting tz("XST-2");
  auto issued = confirmer.Issue("replace_user", args, "W/\"7\"");
  ASSERT_TRUE(issued.has_value());
  previewResult pr{"replace_user", parseConfirm(R"({"valid":true,"b":"<&>"})"), "W/\"7\"", issued->token, issued->expiresAt};
  const std::string next =
      "Review the preview with the user, then call replace_user again with the same arguments plus confirm set to "
      "confirmToken. The token is valid for ten minutes and only for these exact arguments.";
  EXPECT_EQ(*marshal(pr), R"({"status":"confirmationRequired","tool":"replace_user","preview":{"b":"<&>","valid":true},)"
                          R"("etag":"W/\"7\"","confirmToken":")" +
                              issued->token + R"(","expiresAt":"2023-11-15T00:23:20.75+02:00","next":")" + next +
                              R"("})");

  // Without an ETag the token's third part is empty and "etag" is left out.
  auto bare = confirmer.Issue("delete_user", args, "");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(split(bare->token)[2], "");
  auto etag = confirmer.Verify(bare->token, "delete_user", args);
  ASSERT_TRUE(etag.has_value());
  EXPECT_EQ(*etag, "");
  previewResult noETag{"delete_user", JSON(), "", bare->token, bare->expiresAt};
  auto result = jsonResult(noETag);
  EXPECT_FALSE(result.isError);
  EXPECT_EQ(result.text.find("\"etag\""), std::string::npos);
  EXPECT_NE(result.text.find(R"("preview":null,"confirmToken")"), std::string::npos);
}

}  // namespace
}  // namespace torv::tools
