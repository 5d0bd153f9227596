#include "app/osfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "utilz/text.h"

namespace torv::app {

namespace {

base::Error pathError(std::string op, const std::string& path, int errnum) {
  std::string text = op + " " + path + ": " + utilz::ErrnoText(errnum);
  return base::Error::Typed(PathError{std::move(op), path, errnum}, std::move(text));
}

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  std::string out;
  char buf[4096];
  base::Error err;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = pathError("read", path, errno);
      break;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      err = pathError("read", path, EFBIG);
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (err) return base::Fail(err);
  return out;
}

std::string osGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace torv::app
