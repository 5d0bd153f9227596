#include "app/stdfds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace torv::app {

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is taken, so with the ones below already open this is fd.
    int got;
    do {
      got = ::open("/dev/null", O_RDWR | O_NOCTTY);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    if (got != fd) {
      // Not expected, but a descriptor in the wrong place must not stay behind.
      int ok = ::dup2(got, fd);
      ::close(got);
      if (ok < 0) return false;
    }
  }
  return true;
}

}  // namespace torv::app
