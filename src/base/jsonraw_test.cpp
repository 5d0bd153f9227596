/*
 * Checks that members and elements come back as exact slices of the input, with brackets inside
 * strings not taken for structure and white space around elements dropped.
 */
#include "base/jsonraw.h"

#include <gtest/gtest.h>

namespace torv::base {
namespace {

TEST(RawJSON, MembersAndElements) {
  EXPECT_EQ(RawMember(R"({"a":{"b":[1,"}"]},"c":3})", "a").value_or("-"), R"({"b":[1,"}"]})");
  EXPECT_FALSE(RawMember(R"([{"id":1}])", "id"));
  EXPECT_FALSE(RawMember(R"({"a":1})", "id"));
  auto elems = RawElements(R"([ {"a":"]"} , 5,"x" ,[[]] ])");
  ASSERT_EQ(elems.size(), 4u);
  EXPECT_EQ(elems[0], R"({"a":"]"})");
  EXPECT_EQ(elems[1], "5");
  EXPECT_EQ(elems[2], R"("x")");
  EXPECT_EQ(elems[3], "[[]]");
  EXPECT_TRUE(RawElements("[]").empty());
}

}  // namespace
}  // namespace torv::base
