#include "app/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "utilz/text.h"

namespace torv::app {

namespace {

base::Error pathError(std::string op, const std::string& path, int errnum) {
  std::string text = op + " " + path + ": " + utilz::ErrnoText(errnum);
  return base::Error::Typed(PathError{std::move(op), path, errnum}, std::move(text));
}

base::Result<int> openFile(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(pathError("open", path, errno));
  return fd;
}

// readAll reads `fd` to its end and closes it.
base::Result<std::string> readAll(int fd, const std::string& path, size_t limit) {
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

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  auto fd = openFile(path, 0);
  if (!fd) return base::Fail(fd.error());
  return readAll(*fd, path, limit);
}

base::Result<std::string> ReadPrivateFile(const std::string& path, size_t limit) {
  auto fd = openFile(path, O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  struct stat st {};
  std::string refused;
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    return base::Fail(pathError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    refused = path + " is not a regular file: give a plain file that holds the key";
  } else if ((st.st_mode & 066) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    refused = path + " can be read or written by group or others (mode " + mode +
              "): make it private to its owner with chmod 600 " + path;
  }
  if (!refused.empty()) {
    ::close(*fd);
    return base::Fail(refused);
  }
  // A regular file never waits; reading it is as for any other file.
  const int flags = ::fcntl(*fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
  return readAll(*fd, path, limit);
}

std::string osGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace torv::app
