/*
 * Compares the package's prepared tables and texts with literals, and proves the bcrypt hash by
 * hashing its phrase again.
 */
#include "utilz/internal/startup.h"

#include <crypt.h>

#include <memory>

#include <gtest/gtest.h>

namespace torv::utilz::internal {
namespace {

TEST(Startup, HTTPTokenChars) {
  std::string allowed;
  // The counter is an int, since an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int c = 0; c < 256; ++c) {
    if (httpTokenChars[static_cast<size_t>(c)]) allowed += static_cast<char>(c);
  }
  EXPECT_EQ(allowed, "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

TEST(Startup, Values) {
  EXPECT_EQ(errShortPassphrase.Text(), "the passphrase must be at least 12 characters long");
  EXPECT_EQ(unitSections, (std::set<std::string, std::less<>>{"Install", "Service", "Unit"}));
  EXPECT_EQ(referencePhrase.size(), 36u);
}

TEST(Startup, Base32WithoutPadding) {
  // RFC 4648 section 10, padding removed.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},          {"f", "MY"},          {"fo", "MZXQ"},         {"foo", "MZXW6"},
               {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base32NoPad.Encode(c.in), c.want);
  }
}

TEST(Startup, ReferenceHashVerifies) {
  const std::string& hash = referenceHash();
  // A bcrypt string is 7 characters of prefix and cost, 22 of salt and 31 of digest.
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.substr(0, 7), "$2b$10$");
  EXPECT_EQ(&hash, &referenceHash());  // computed once
  auto data = std::make_unique<crypt_data>();
  // The full hash serves as the setting: crypt takes method, cost and salt from its front, so the
  // same phrase must reproduce it exactly.
  const char* again = crypt_rn(std::string(referencePhrase).c_str(), hash.c_str(), data.get(), sizeof *data);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(hash, again);
}

}  // namespace
}  // namespace torv::utilz::internal
