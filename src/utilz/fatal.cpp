#include "utilz/internal/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace torv::utilz::internal {

void fatal(std::string_view msg) {
  std::string line = "utilz: ";
  line += msg;
  line += '\n';
  // One write(2), no stdio: the process may be in any state when this runs.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  std::_Exit(2);
}

}  // namespace torv::utilz::internal
