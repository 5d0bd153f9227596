#include "sandbox/watch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace torv::sandbox {

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

base::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::Fail(fmt::format("reading {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    if (out.size() > limit) {
      std::fclose(f);
      return base::Fail(fmt::format("reading {}: larger than {} bytes", path, limit));
    }
  }
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return base::Fail(fmt::format("reading {}: read error", path));
  return out;
}

}  // namespace torv::sandbox
