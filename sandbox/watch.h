#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace torv::sandbox {

// FileStamp identifies one version of a file well enough to notice a rewrite: device,
// inode (a rename installs a new one), size and modification time in nanoseconds.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  long long mtimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// StampOf stats `path`; a missing file gives a stamp with exists false.
FileStamp StampOf(const std::string& path);

// ReadSmallFile reads a whole file of at most `limit` bytes. Errors: unreadable or larger.
base::Result<std::string> ReadSmallFile(const std::string& path, size_t limit = 4 << 20);

// Reloading holds the parsed content of a file that operators and tests edit while the
// sandbox runs. Current() stats the file on every call (cheap next to a TLS request) and
// parses it again when the stamp changed, so an edit takes effect with the next request.
// A file that fails to parse keeps the previous content and is tried again on the next
// call; the failure is reported once per stamp through `warn`. A missing file gives
// `whenMissing`. Thread-safe.
template <class T>
class Reloading {
 public:
  using Parser = std::function<base::Result<T>(std::string_view)>;
  Reloading(std::string path, Parser parse, T whenMissing, std::function<void(const std::string&)> warn)
      : path_(std::move(path)), parse_(std::move(parse)),
        missing_(std::make_shared<const T>(std::move(whenMissing))), current_(missing_),
        warn_(std::move(warn)) {}

  std::shared_ptr<const T> Current() {
    FileStamp st = StampOf(path_);
    std::lock_guard lock(mu_);
    if (st == seen_ || (failed_ && st == *failed_)) return current_;
    if (!st.exists) {
      seen_ = st;
      current_ = missing_;
      return current_;
    }
    auto text = ReadSmallFile(path_);
    base::Result<T> parsed = text ? parse_(*text) : base::Fail(text.error());
    if (!parsed) {
      failed_ = st;
      if (warn_) warn_(fmt::format("{}: {}; keeping the previous content", path_, parsed.error().Text()));
      return current_;
    }
    seen_ = st;
    current_ = std::make_shared<const T>(std::move(*parsed));
    return current_;
  }

 private:
  std::string path_;
  Parser parse_;
  std::shared_ptr<const T> missing_;
  std::mutex mu_;
  FileStamp seen_;
  std::optional<FileStamp> failed_;  // the stamp that last failed to parse
  std::shared_ptr<const T> current_;
  std::function<void(const std::string&)> warn_;
};

}  // namespace torv::sandbox
