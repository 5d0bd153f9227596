#pragma once

// The rotating file writer behind destinations 3 and 7. Internal to loglib.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loglib/internal/writers.h"

namespace torv::loglib {

using clockFunc = std::function<std::chrono::system_clock::time_point()>;

// logFileInfo is one matching file of the log directory as the clean-up sees it.
struct logFileInfo {
  std::string name;  // without directory
  int64_t size = 0;
  int64_t mtimeSec = 0;
};

// headerFunc returns the bytes written at the start of a new file (given its path).
using headerFunc = std::function<std::string(const std::string& path)>;
// cleanerFunc is called after each new file with the link name, the backups number and
// the matching files of the directory, oldest modification first.
using cleanerFunc = std::function<void(const std::string& link, int backups, const std::vector<logFileInfo>& files)>;

// fileWriterSettings configure a rotatingFileWriter.
struct fileWriterSettings {
  std::string link;       // link name; files are named stem.TIME.ext beside it
  uint32_t mode = 0644;   // permission bits of new files
  int64_t maxSize = 0;    // rotate once a file grows past this; 0 never
  int backups = 0;        // files kept besides the newest by the built-in clean-up
  bool localTime = false; // file names in local time instead of UTC
  bool createDirs = true;
  uint32_t dirMode = 0755;  // permission bits of directories the writer creates
  // exclusive: every file is one this writer created (O_EXCL, never through a symbolic
  // link): a name that exists, whoever made it, is passed over for a fresh one
  // (see logFileName); a directory that another user owns or that group or others
  // can write is refused; and a file removed under the writer (its directory deleted, say)
  // is noticed before the next write, which then goes to a new file.
  bool exclusive = false;
  // removed is told the path of a file found removed under an exclusive writer, before the
  // write that noticed it goes to a new file.
  std::function<void(const std::string& path)> removed;
  headerFunc header;
  cleanerFunc cleaner;  // none: the writer deletes all but the newest backups+1 files
  clockFunc clock;      // none: the system clock
};

// splitLink splits a link name into its stem (everything before the extension) and the
// extension (from the last '.' after the last path separator).
void splitLink(const std::string& link, std::string& stem, std::string& ext);

// logFileName is stem.YYYY-MM-DDTHH-MM-SS.ext for the start time `t`; with `n` > 0, the
// n-th name an exclusive writer tries when those before it are taken,
// stem.YYYY-MM-DDTHH-MM-SS_0001.ext and on, which sorts after the names before it.
std::string logFileName(const std::string& link, std::chrono::system_clock::time_point t, bool local, int n = 0);

// matchingLogFiles lists the files of the link's directory that belong to it, oldest
// modification (whole seconds) first.
std::vector<logFileInfo> matchingLogFiles(const std::string& link);

// mkdirAll creates `dir` and its missing parents with the permission bits `mode`.
base::Error mkdirAll(const std::string& dir, uint32_t mode);

// checkPrivateDir refuses a directory that another user than the effective one owns, or
// that group or others can write, with a message saying how to fix it; a path that is no
// directory, or cannot be examined, is refused too.
base::Error checkPrivateDir(const std::string& dir);

// rotatingFileWriter writes lines into a file named from the time it was opened, starts a
// new file when the current one grows past maxSize or on Rotate, and after each new file
// points the link at it and runs the clean-up on a task of its own. Thread-safe: writes and
// rotations are serialized by its lock; the link and clean-up task runs without it.
class rotatingFileWriter final : public EntryWriter, public ByteWriter, public Closer {
 public:
  explicit rotatingFileWriter(fileWriterSettings s);
  // Destroying the writer closes its file and waits for the clean-ups already queued.
  ~rotatingFileWriter() override;
  rotatingFileWriter(const rotatingFileWriter&) = delete;
  rotatingFileWriter& operator=(const rotatingFileWriter&) = delete;

  base::Result<size_t> Write(std::string_view bytes) override;
  base::Result<size_t> WriteEntry(Severity, std::string_view line) override { return Write(line); }
  // Rotate closes the current file and opens a new one now.
  base::Error Rotate();
  // Close closes the current file; a later write opens a new one.
  base::Error Close() override;
  // openIfClosed opens a new file now when none is open (a rotation whose open failed),
  // so that its header is written before the next line.
  base::Error openIfClosed();
  // setHeader replaces the header callback for the files opened from now on.
  void setHeader(headerFunc h);

  // waitIdle waits until the clean-up tasks queued so far have run (tests).
  void waitIdle();
  // currentPath is the path of the open file, empty when none (tests).
  std::string currentPath();

 private:
  base::Error openNewLocked();
  base::Result<int> createLocked(std::chrono::system_clock::time_point now, std::string& path);
  bool removedLocked();
  int closeLocked();  // errno of the close, 0 when fine
  void afterOpen(const std::string& path);

  struct worker;
  fileWriterSettings s_;
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  // The name of the last file opened and how many names after it were taken, so that a
  // burst of rotations within one second does not try every taken name again.
  std::string lastFirst_;
  int lastTaken_ = 0;
  std::shared_ptr<worker> worker_;
  std::thread thread_;
};

}  // namespace torv::loglib
