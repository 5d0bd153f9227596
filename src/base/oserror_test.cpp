#include "base/oserror.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace torv::base {
namespace {

TEST(ErrnoText, LowerCasesTheFirstWordButNotAnAcronym) {
  const struct {
    int errnum;
    const char* want;
  } cases[] = {
      {EISDIR, "is a directory"},
      {EPIPE, "broken pipe"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},
      {9999, "unknown error 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(ErrnoText(c.errnum), c.want);
  }
}

}  // namespace
}  // namespace torv::base
