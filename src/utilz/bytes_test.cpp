#include "utilz/bytes.h"

#include <set>

#include <gtest/gtest.h>

namespace torv::utilz {
namespace {

TEST(RandomBytes, FillsTheWholeBuffer) {
  // Larger than one getrandom call is guaranteed to return, so the loop is exercised.
  std::string a = RandomBytes(4096);
  std::string b = RandomBytes(4096);
  ASSERT_EQ(a.size(), 4096u);
  EXPECT_NE(a, b);
  // A buffer left partly unfilled shows as a long run of zero bytes at its end.
  EXPECT_NE(a.substr(4064), std::string(32, '\0'));
  EXPECT_EQ(RandomBytes(0), "");
}

TEST(GodebugValue, Cases) {
  const struct {
    const char* list;
    const char* key;
    const char* value;
    bool found;
  } cases[] = {
      {"", "k", "", false},
      {"k=1", "k", "1", true},
      {"a=1,k=2,b=3", "k", "2", true},
      {"k=1,k=2", "k", "2", true},                 // the later item wins
      {"k,x=1", "k", "", false},                   // an item without = never matches
      {"k=1,k", "k", "1", true},
      {" k = 0 , b=1", "k", "", false},            // only the item is trimmed, not its name
      {" k=0 ,\tb=1", "k", "0", true},
      {"kk=1,k=", "k", "", true},                  // present with an empty value
      {"k=a=b", "k", "a=b", true},                 // split at the first =
      {",,k=1,", "k", "1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.key);
    auto [value, found] = godebugValue(c.list, c.key);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(found, c.found);
  }
}

TEST(MustRandomDeathTest, FatalMessageNamesTheSource) {
  // A buffer the kernel cannot write to makes getrandom fail with EFAULT.
  EXPECT_EXIT(mustRandom({reinterpret_cast<unsigned char*>(8), 16}), testing::ExitedWithCode(2),
              "^utilz: getrandom failed, refusing to substitute a predictable value: bad address\n$");
}

}  // namespace
}  // namespace torv::utilz
