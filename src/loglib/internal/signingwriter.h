#pragma once

// Signed log chains: every JSON line carries an HMAC-SHA-256 code that also covers the code
// of the line before it. Internal to loglib.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "loglib/internal/filewriter.h"

namespace torv::loglib {

// newChainID returns 32 lower-case hex digits from the system's random source, or, when
// that fails, from the SHA-256 digest of `name` and the current time.
std::string newChainID(std::string_view name);

// computeMAC is HMAC-SHA-256 keyed with `key` over `bytes` followed by `prev` (32 bytes).
std::string computeMAC(std::string_view key, std::string_view bytes, std::string_view prev);


using keyForFileFunc = std::function<std::string(std::string_view chainID, uint64_t seq)>;
using anchorSinkFunc = std::function<void(const ChainAnchor&)>;

// signingSettings configure a signingWriter.
struct signingSettings {
  std::string serviceName;
  std::string secret;
  bool useLocalTime = false;
  keyForFileFunc keyForFile;
  anchorSinkFunc anchorSink;
  clockFunc clock;
};

// signingWriter signs each JSON line and writes it to `inner`; each segment (file or
// stream) starts with an SOA line naming the chain. Thread-safe: signing is serialized by
// its lock; anchor sinks run outside it.
class signingWriter final : public EntryWriter, public ByteWriter, public Closer {
 public:
  signingWriter(std::shared_ptr<ByteWriter> inner, signingSettings s);

  base::Result<size_t> WriteEntry(Severity, std::string_view line) override { return Write(line); }
  base::Result<size_t> Write(std::string_view line) override;
  // Close ends the last segment with a final anchor and closes the inner writer when it is
  // the rotating file writer; standard streams and the caller's writers stay open.
  base::Error Close() override;

  // writeSOAToInner starts a segment and writes its SOA line (result ignored).
  void writeSOAToInner();
  // markRotated tells the writer that the file writer has opened a new file.
  void markRotated() { rotated_.store(true); }
  // position is the chain id and the sequence of the segment being written.
  std::pair<std::string, uint64_t> position();
  // RequestAnchor delivers a non-final anchor when lines were signed since the last one.
  void RequestAnchor();

 private:
  struct anchorResult {
    ChainAnchor anchor;
    bool made = false;
  };
  std::chrono::system_clock::time_point now() const;
  std::string buildSOALineLocked();
  anchorResult anchorLocked(bool final);
  base::Result<size_t> writeLocked(std::string_view line, anchorResult& a);
  void deliver(const anchorResult& a);

  std::shared_ptr<ByteWriter> inner_;
  bool innerIsFile_ = false;
  signingSettings s_;
  std::atomic<bool> rotated_{false};
  std::mutex mu_;
  std::string prevSig_;
  std::string chainID_;
  uint64_t chainSeq_ = 0;
  std::string prevFileSig_;
  uint64_t lineCount_ = 0;
  std::chrono::system_clock::time_point first_, last_;
  uint64_t anchoredThrough_ = 0;
  bool closed_ = false;
  std::string scratch_;
};

}  // namespace torv::loglib
