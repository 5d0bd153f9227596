#pragma once

// The logger's settings record and internal helpers shared by the logger's sources.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "loglib/loglib.h"
#include "loglib/internal/writers.h"

namespace torv::loglib {

// config holds every setting of a logger; Reconfigure applies options to a copy of it.
struct config {
  std::string logName = "log";
  int bufferSize = 0;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  std::string logDir;
  uint32_t fileMode = 0;
  uint32_t dirMode = 0;
  int maxFilesToKeep = 0;
  int64_t maxSizeInBytes = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  bool debugToStderr = false;
  bool formatW3C = false;
  bool rotateDaily = false;
  std::string network;
  std::string address;
  std::string tag;
  std::string marker;
  int facility = 0;
  std::shared_ptr<ByteWriter> customWriter;
  std::shared_ptr<ByteWriter> customMultiWriter;
  std::string singleFilePath;
  std::string chainSecret;
  bool chainRequired = false;
  std::function<std::string(std::string_view, uint64_t)> chainKeyForFile;
  std::function<void(const ChainAnchor&)> chainAnchorSink;
  std::function<void(const base::Error&)> writeResultSink;
  std::function<std::chrono::system_clock::time_point()> clock;
  bool privateFiles = false;
  std::function<void(const std::string&)> fileRemovedSink;
  // How long the old destination may make no progress during Reconfigure and Close.
  std::chrono::nanoseconds stallPeriod = std::chrono::seconds(3);

  bool signingRequested() const { return !chainSecret.empty() || static_cast<bool>(chainKeyForFile); }
};

class rotatingFileWriter;
class signingWriter;
class fileCleaner;

// builtChain is the writer chain of one configuration and the parts the logger keeps.
struct builtChain {
  std::shared_ptr<EntryWriter> chain;
  std::shared_ptr<signingWriter> signer;
  std::shared_ptr<rotatingFileWriter> fileWriter;  // destination 3 only
};

// buildChain composes the writers of the configuration's destination. Signed destinations
// write their first SOA line at once. The only error is a log directory that cannot be
// created. `cleaner` receives the configuration's retention settings before the first
// file can be opened.
base::Result<builtChain> buildChain(const config& c, const std::shared_ptr<fileCleaner>& cleaner);

// validateOpts checks the working copy and fills in the defaults of negative settings.
base::Error validateOpts(config& c);

namespace internal {

// optStallPeriod shortens the stall period (tests).
LoggerOption optStallPeriod(std::chrono::nanoseconds period);

// refusedLineCount is the number of lines, process-wide, whose writer was already closed
// when the entry was written (tests).
uint64_t refusedLineCount();

struct entryBuf {
  std::string b;
};

// dailyState is the logger's daily rotation state: the day key of the current file and
// the file writer of the current configuration (identity only), both read without a lock.
struct dailyState {
  std::atomic<int64_t> currentDay{0};
  std::atomic<const void*> fileWriterRef{nullptr};
};

// dailyRef is what an entry of a daily-rotating configuration carries for its check.
struct dailyRef {
  std::shared_ptr<dailyState> state;
  std::shared_ptr<rotatingFileWriter> fileWriter;
  bool useLocalTime = false;
  std::function<std::chrono::system_clock::time_point()> clock;
};

// dayKey is year*10000 + month*100 + day of `t`, in local time or UTC.
int64_t dayKey(std::chrono::system_clock::time_point t, bool local);

// acquireEntryBuf/releaseEntryBuf keep a small per-thread pool of entry buffers.
entryBuf* acquireEntryBuf();
void releaseEntryBuf(entryBuf* b);

}  // namespace internal
}  // namespace torv::loglib
