#include "base/error.h"

#include <gtest/gtest.h>

namespace torv::base {
namespace {

struct Coded {
  int status;
  std::string code;
  bool Is(const Error& target) const {
    const Coded* t = target.Payload<Coded>();
    return t && t->status == status && (t->code.empty() || t->code == code);
  }
};

TEST(Error, EmptyMeansNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_FALSE(e.Unwrap());
}

TEST(Error, WrapKeepsCauseReachable) {
  Error sentinel = Error::New("file not found");
  Error wrapped = Wrap(Wrap(sentinel, "reading the token file"), "config");
  EXPECT_EQ(wrapped.Text(), "config: reading the token file: file not found");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, Error::New("file not found")));  // same text is not the same error
}

TEST(Error, AsFindsPayloadThroughWrappers) {
  Error typed = Error::Typed(Coded{412, "x"}, "HTTP 412 x");
  Error wrapped = Wrap(typed, "calling");
  const Coded* c = As<Coded>(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->status, 412);
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(Error, IsUsesPayloadRule) {
  Error typed = Wrap(Error::Typed(Coded{403, "webrest.token.routeForbidden"}, "HTTP 403"), "ctx");
  EXPECT_TRUE(Is(typed, Error::Typed(Coded{403, ""}, "")));
  EXPECT_TRUE(Is(typed, Error::Typed(Coded{403, "webrest.token.routeForbidden"}, "")));
  EXPECT_FALSE(Is(typed, Error::Typed(Coded{403, "other"}, "")));
  EXPECT_FALSE(Is(typed, Error::Typed(Coded{412, ""}, "")));
}

}  // namespace
}  // namespace torv::base
