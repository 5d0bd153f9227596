#include "utilz/bytes.h"

#include <sys/random.h>

#include <cerrno>

#include "utilz/internal/fatal.h"
#include "utilz/text.h"

namespace torv::utilz {

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  mustRandom({reinterpret_cast<unsigned char*>(out.data()), out.size()});
  return out;
}

void mustRandom(std::span<unsigned char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom blocks until the kernel's pool is seeded and then never fails for want of
    // entropy; a request over 256 bytes may come back short, so loop until the buffer is full.
    ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      internal::fatal("getrandom failed, refusing to substitute a predictable value: " + ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
}

std::pair<std::string, bool> godebugValue(std::string_view list, std::string_view key) {
  std::pair<std::string, bool> found{"", false};
  while (true) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    if (size_t eq = item.find('='); eq != std::string_view::npos && item.substr(0, eq) == key) {
      found = {std::string(item.substr(eq + 1)), true};
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return found;
}

}  // namespace torv::utilz
