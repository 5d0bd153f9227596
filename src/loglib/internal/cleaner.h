#pragma once

// Retention and archiving of the log files of destination 3. Internal to loglib.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loglib/internal/filewriter.h"
#include "loglib/internal/signingwriter.h"

namespace torv::loglib {

// retentionEntry is what the clean-up knows about one log file.
struct retentionEntry {
  std::string name;
  int64_t size = 0;
  bool empty = false;   // no first line (or a compressed file whose header is unreadable)
  bool isSigned = false;  // the first line is the SOA line of a signed chain
  std::string chainID;
  uint64_t seq = 0;
  std::string start;  // the SOA line's "time"

  // began is the file's start time: the SOA line's time for a signed file, else the time
  // in its name; none when neither reads.
  std::optional<std::chrono::system_clock::time_point> began(bool local) const;
};

// readRetentionEntry classifies dir/name by its first line (at most 65536 bytes, through
// gzip for ".gz" names). Failures leave it unsigned; they are never reported.
retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size);

// rawField is the text between `"key":"` and the next double quote, empty when absent.
std::string rawField(std::string_view line, std::string_view key);

// nameTime turns the first YYYY-MM-DDTHH-MM-SS in `name` into "YYYY-MM-DD HH:MM:SS".
std::string nameTime(std::string_view name);

// archiveHolds reports whether `gz` is a gzip file whose size trailer matches `size`.
bool archiveHolds(const std::string& gz, int64_t size);

// archiveRotatedFile compresses `path` into path.gz (best compression, same permission
// bits) through a temporary file, then deletes `path`. Failures leave `path` in place, and
// so does `cancel` once set: the run stops, deleting its temporary file.
void archiveRotatedFile(const std::string& path, const std::atomic<bool>* cancel = nullptr);

// retentionSettings are the logger settings the clean-up reads.
struct retentionSettings {
  std::string logDir;
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  clockFunc clock;
  std::weak_ptr<signingWriter> signer;
};

// fileCleaner is the retention of one logger: the logger keeps its settings current, and
// the logger's file writers call it after each new file. It holds no reference to the
// logger or its writers (the signer only weakly), so it forms no cycle with them.
// Archiving runs on a task the cleaner owns, so neither a clean-up nor the close of a file
// writer (which waits for its clean-ups) waits for compression. Thread-safe.
class fileCleaner {
 public:
  fileCleaner() = default;
  // Destroying the cleaner abandons the archiving still pending: the file being compressed
  // stays as it is, its temporary archive is deleted, and the task is joined.
  ~fileCleaner();
  fileCleaner(const fileCleaner&) = delete;
  fileCleaner& operator=(const fileCleaner&) = delete;

  // update replaces the settings the next clean-up reads.
  void update(retentionSettings s);
  // clean removes old files by count, total size and age, then queues the rest for
  // archiving when asked to. `backups` is ignored: the live maxFilesToKeep counts.
  void clean(const std::string& link, int backups, const std::vector<logFileInfo>& files);
  // archive compresses the files one after the other on the caller's thread, one run at a
  // time.
  void archive(const std::vector<std::string>& paths);
  // waitIdle waits until the archiving queued so far has finished (tests).
  void waitIdle();

 private:
  void queueArchive(std::vector<std::string> paths);
  void runArchives();

  std::mutex mu_;
  retentionSettings s_;
  std::mutex archiveMu_;  // one archiving run at a time

  // The archiving queue: each path once, however many clean-ups named it meanwhile.
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<std::string> pending_;
  std::set<std::string> queued_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> cancel_{false};
  std::thread archiver_;
};

}  // namespace torv::loglib
