#pragma once

// The logger's settings record and internal helpers shared by the logger's sources.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "loglib/loglib.h"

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
  std::function<std::chrono::system_clock::time_point()> clock;
  // How long the old destination may make no progress during Reconfigure and Close.
  std::chrono::nanoseconds stallPeriod = std::chrono::seconds(3);

  bool signingRequested() const { return !chainSecret.empty() || static_cast<bool>(chainKeyForFile); }
};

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

// acquireEntryBuf/releaseEntryBuf keep a small per-thread pool of entry buffers.
entryBuf* acquireEntryBuf();
void releaseEntryBuf(entryBuf* b);

}  // namespace internal
}  // namespace torv::loglib
