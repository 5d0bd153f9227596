#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "loglib/asyncwriter.h"
#include "loglib/internal/cleaner.h"
#include "loglib/settings.h"
#include "loglib/internal/filewriter.h"
#include "loglib/internal/signingwriter.h"
#include "loglib/internal/jsonline.h"
#include "loglib/rwmutex.h"

namespace torv::loglib {
namespace {

// levelFor maps an entry severity to the level the entry is written at.
Severity levelFor(Severity s) { return s >= SeverityTrace && s <= SeverityError ? s : SeverityInfo; }

const char* levelWord(Severity level) {
  switch (level) {
    case SeverityTrace: return "trace";
    case SeverityDebug: return "debug";
    case SeverityWarning: return "warn";
    case SeverityError: return "error";
    default: return "info";
  }
}

}  // namespace

class loggerImpl final : public Logger {
 public:
  explicit loggerImpl(std::string name) { cfg_.logName = name.empty() ? "log" : std::move(name); }
  ~loggerImpl() override { Close(); }

  void Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (writer_) writer_->retire(cfg_.stallPeriod);
    if (closesCustomWriter(cfg_, signer_ != nullptr)) (void)closeIfCloser(cfg_.customWriter);
  }
  LogEntry Dbg() override { return newLogEntry(SeverityDebug); }
  LogEntry Err() override { return newLogEntry(SeverityError); }
  void Flush() override {
    std::shared_ptr<AsyncWriter> w;
    std::chrono::nanoseconds period;
    {
      std::shared_lock lk(mu_);
      w = writer_;
      period = cfg_.stallPeriod;
    }
    if (w) w->flushUnlessStalled(period);
  }
  LogEntry Inf() override { return newLogEntry(SeverityInfo); }
  base::Error Reconfigure(std::vector<LoggerOption> opts) override;
  LogEntry Sev(Severity s) override { return newLogEntry(s); }
  LogEntry Trc() override { return newLogEntry(SeverityTrace); }
  LogEntry Wrn() override { return newLogEntry(SeverityWarning); }
  bool ChainSignatureActive() override {
    std::shared_lock lk(mu_);
    return signer_ != nullptr;
  }
  void RequestAnchor() override {
    std::shared_ptr<signingWriter> s;
    {
      std::shared_lock lk(mu_);
      s = signer_;
    }
    if (s) s->RequestAnchor();
  }

 private:
  // closesCustomWriter reports whether the chain of `c` owns the caller's writer: only the
  // console text of destination 5 does.
  static bool closesCustomWriter(const config& c, bool isSigned) {
    return c.dest == DstCustomWriter && !isSigned && c.customWriter;
  }

  static bool below(Severity s, int threshold) { return s < threshold || levelFor(s) < threshold; }

  LogEntry newLogEntry(Severity s) {
    // An entry below the threshold read here would be dropped under the lock as well,
    // unless a Reconfigure is in flight, and then it may count as begun before it; so the
    // common case of a filtered entry takes no lock at all.
    if (below(s, threshold_.load(std::memory_order_relaxed))) return {};
    std::shared_lock lk(mu_);
    if (s < cfg_.severity) return {};
    return std::move(beginLocked(s).Str("service", cfg_.logName));
  }

  // beginLocked is the entry builder: time and level written, nothing below the threshold.
  // The caller holds mu_.
  LogEntry beginLocked(Severity s) {
    const Severity level = levelFor(s);
    if (!writer_ || level < cfg_.severity) return {};
    internal::entryBuf* b = internal::acquireEntryBuf();
    b->b += "{\"time\":\"";
    internal::appendTime(b->b, cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now(), cfg_.useLocalTime);
    b->b += "\",\"level\":\"";
    b->b += levelWord(level);
    b->b += '"';
    return LogEntry(b, writer_, level, dailyRef_);
  }

  void noteDropped(uint64_t count) {
    beginLocked(SeverityWarning)
        .Str("service", cfg_.logName)
        .Str("subsystem", "loglib")
        .Num("droppedLines", count)
        .Comment(
            "the previous log destination stopped accepting lines and was abandoned with lines still queued; "
            "those lines were dropped")
        .Write();
  }

  void copyFrom(config&& work, builtChain&& built, std::shared_ptr<AsyncWriter>&& writer);

  internal::rwMutex mu_;
  config cfg_;
  std::shared_ptr<AsyncWriter> writer_;  // the entry builder's writer
  std::shared_ptr<signingWriter> signer_;
  // The daily rotation state outlives configurations; entries of a daily configuration
  // carry dailyRef_.
  std::shared_ptr<internal::dailyState> daily_ = std::make_shared<internal::dailyState>();
  std::shared_ptr<internal::dailyRef> dailyRef_;
  // The one retention record of the logger, shared with the file writers of every
  // configuration; it refers to no writer strongly.
  std::shared_ptr<fileCleaner> cleaner_ = std::make_shared<fileCleaner>();
  std::atomic<int> threshold_{SeverityInfo};
  bool closed_ = false;
};

base::Error loggerImpl::Reconfigure(std::vector<LoggerOption> opts) {
  // The old chain and daily record are released after the lock: dropping the last
  // reference to a file writer waits for its clean-up task, and entries need not wait too.
  std::shared_ptr<AsyncWriter> old;
  std::shared_ptr<internal::dailyRef> oldDaily;
  std::unique_lock lk(mu_);
  config work = cfg_;
  for (const auto& opt : opts) {
    if (opt) opt(work);
  }
  if (work.signingRequested() && !work.chainRequired && (work.dest == DstSyslog || work.formatW3C)) {
    work.chainSecret.clear();
    work.chainKeyForFile = nullptr;
  }
  if (auto err = validateOpts(work)) return err;

  old = writer_;
  const bool flushed = old && old->flushUnlessStalled(work.stallPeriod);

  auto built = buildChain(work, cleaner_);
  if (!built) return built.error();
  const auto capacity = static_cast<size_t>(work.bufferSize);
  auto writer = std::make_shared<AsyncWriter>(built->chain, capacity);
  if (work.customMultiWriter) {
    auto fan = newFanOut({writer->Inner(), newStreamAdapter(work.customMultiWriter)});
    writer = std::make_shared<AsyncWriter>(std::move(fan), capacity);
  }
  oldDaily = std::move(dailyRef_);
  // The chain built for the new configuration borrows the caller's writer, which options
  // usually carry over: the old one's writer is closed only once nothing writes to it.
  std::shared_ptr<ByteWriter> oldCustom;
  if (closesCustomWriter(cfg_, signer_ != nullptr)) oldCustom = cfg_.customWriter;
  copyFrom(std::move(work), std::move(*built), std::move(writer));

  if (old) {
    if (const uint64_t dropped = old->closeWatched(cfg_.stallPeriod, flushed)) noteDropped(dropped);
  }
  if (oldCustom && oldCustom != cfg_.customWriter && oldCustom != cfg_.customMultiWriter) {
    (void)closeIfCloser(oldCustom);
  }
  return {};
}

void loggerImpl::copyFrom(config&& work, builtChain&& built, std::shared_ptr<AsyncWriter>&& writer) {
  cfg_ = std::move(work);
  writer_ = std::move(writer);
  signer_ = std::move(built.signer);
  closed_ = false;
  threshold_.store(cfg_.severity, std::memory_order_relaxed);
  cleaner_->update({cfg_.logDir, cfg_.maxFilesToKeep, cfg_.maxTotalBytes, cfg_.maxAge, cfg_.gzipOnRotation,
                    cfg_.useLocalTime, cfg_.clock, signer_});
  dailyRef_.reset();
  if (cfg_.rotateDaily && built.fileWriter) {
    const auto now = cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now();
    daily_->currentDay.store(internal::dayKey(now, cfg_.useLocalTime));
    daily_->fileWriterRef.store(built.fileWriter.get());
    dailyRef_ = std::make_shared<internal::dailyRef>(
        internal::dailyRef{daily_, std::move(built.fileWriter), cfg_.useLocalTime, cfg_.clock});
  } else {
    daily_->currentDay.store(0);
    daily_->fileWriterRef.store(nullptr);
  }
}

base::Result<std::shared_ptr<Logger>> New(std::string_view softwareName, std::vector<LoggerOption> opts) {
  auto l = std::make_shared<loggerImpl>(sanitizeSoftwareName(softwareName));
  if (auto err = l->Reconfigure(std::move(opts))) return base::Fail(err);
  return l;
}

}  // namespace torv::loglib
