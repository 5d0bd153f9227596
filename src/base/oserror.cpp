#include "base/oserror.h"

#include <cstring>

namespace torv::base {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && isUpper(text[0]) && (text.size() == 1 || !isUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace torv::base
