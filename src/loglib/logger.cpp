#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "loglib/asyncwriter.h"
#include "loglib/config.h"
#include "loglib/jsonline.h"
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

// Destinations whose writers come with files, syslog and signed chains; until they exist a
// configuration that needs them is refused before anything of it is built.
base::Error checkAvailable(const config& c) {
  switch (c.dest) {
    case DstFile: return base::Error::New("loglib: log destination DstFile is not available yet");
    case DstSyslog: return base::Error::New("loglib: log destination DstSyslog is not available yet");
    case DstSingleFile: return base::Error::New("loglib: log destination DstSingleFile is not available yet");
    case DstDiscard: return {};
    default: break;
  }
  if (c.signingRequested()) return base::Error::New("loglib: signed log chains are not available yet");
  return {};
}

std::shared_ptr<EntryWriter> buildChain(const config& c) {
  switch (c.dest) {
    case DstDiscard: return newConsoleWriter(discardWriter(), c.colorOutput);
    case DstStdout: return newConsoleWriter(newBorrowedWriter(stdoutWriter()), c.colorOutput);
    case DstStderr: return newConsoleWriter(newBorrowedWriter(stderrWriter()), c.colorOutput);
    case DstCustomWriter: return newConsoleWriter(c.customWriter, c.colorOutput);
    case DstCustomJSON: return newStreamAdapter(c.customWriter);
    default: return nullptr;  // refused by validateOpts and checkAvailable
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
  bool ChainSignatureActive() override { return false; }
  void RequestAnchor() override {}

 private:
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
    return LogEntry(b, writer_, level);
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

  internal::rwMutex mu_;
  config cfg_;
  std::shared_ptr<AsyncWriter> writer_;  // the entry builder's writer
  std::atomic<int> threshold_{SeverityInfo};
  bool closed_ = false;
};

base::Error loggerImpl::Reconfigure(std::vector<LoggerOption> opts) {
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
  if (auto err = checkAvailable(work)) return err;

  std::shared_ptr<AsyncWriter> old = writer_;
  const bool flushed = old && old->flushUnlessStalled(work.stallPeriod);

  auto chain = buildChain(work);
  const auto capacity = static_cast<size_t>(work.bufferSize);
  auto writer = std::make_shared<AsyncWriter>(chain, capacity);
  if (work.customMultiWriter) {
    auto fan = newFanOut({writer->Inner(), newStreamAdapter(work.customMultiWriter)});
    writer = std::make_shared<AsyncWriter>(std::move(fan), capacity);
  }

  cfg_ = std::move(work);
  writer_ = std::move(writer);
  closed_ = false;
  threshold_.store(cfg_.severity, std::memory_order_relaxed);

  if (old) {
    if (const uint64_t dropped = old->closeWatched(cfg_.stallPeriod, flushed)) noteDropped(dropped);
  }
  return {};
}

base::Result<std::shared_ptr<Logger>> New(std::string_view softwareName, std::vector<LoggerOption> opts) {
  auto l = std::make_shared<loggerImpl>(sanitizeSoftwareName(softwareName));
  if (auto err = l->Reconfigure(std::move(opts))) return base::Fail(err);
  return l;
}

}  // namespace torv::loglib
