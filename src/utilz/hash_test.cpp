/*
 * Compares SHA256Hex with fixed hex digests for empty, ASCII and binary input.
 */
#include "utilz/hash.h"

#include <gtest/gtest.h>

namespace torv::utilz {
namespace {

TEST(SHA256Hex, KnownDigests) {
  const struct {
    // A view with its own length, because the third input starts with a zero byte.
    std::string_view in;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string_view("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SHA256Hex(c.in), c.want);
  }
}

}  // namespace
}  // namespace torv::utilz
