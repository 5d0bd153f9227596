/*
 * Builds one JSON log line per LogEntry and hands it to the asynchronous writer. An entry owns a
 * pooled buffer; the field methods append a comma, the key and the value to it, and Write adds the
 * closing brace, passes the line on and gives the buffer back. A null buf_ marks an entry that was
 * filtered out, moved from or already written, and public methods then do nothing. With daily
 * rotation configured, Write first checks whether the day has changed.
 */
#include <atomic>
#include <charconv>
#include <ctime>
#include <memory>
#include <vector>

#include "base/text.h"
#include "loglib/asyncwriter.h"
#include "loglib/settings.h"
#include "loglib/internal/filewriter.h"
#include "loglib/internal/jsonline.h"

namespace torv::loglib {
namespace internal {
namespace {

// Buffers that grew beyond this are deleted instead of pooled, so one huge entry does not hold its
// memory for the life of the thread.
constexpr size_t maxPooledCapacity = 65536;
constexpr size_t pooledPerThread = 8;

std::atomic<uint64_t> refused{0};

// Entries are nearly always begun and written on one thread, so a per-thread pool needs
// no lock.
struct bufPool {
  std::vector<std::unique_ptr<entryBuf>> free;
};
thread_local bufPool pool;

}  // namespace

uint64_t refusedLineCount() { return refused.load(); }

// Returns an empty buffer that the caller must give back through releaseEntryBuf. A reused one was
// cleared, not reallocated, so it normally keeps the capacity it has grown to.
entryBuf* acquireEntryBuf() {
  if (pool.free.empty()) {
    auto* b = new entryBuf;
    b->b.reserve(512);
    return b;
  }
  // The pointer must be released before pop_back, which would otherwise delete the buffer being
  // returned.
  entryBuf* b = pool.free.back().release();
  pool.free.pop_back();
  b->b.clear();
  return b;
}

// The buffer joins the pool of the calling thread, which may differ from the one that acquired it.
// b must not be null or used afterwards.
void releaseEntryBuf(entryBuf* b) {
  if (b->b.capacity() > maxPooledCapacity || pool.free.size() >= pooledPerThread) {
    delete b;
    return;
  }
  pool.free.emplace_back(b);
}

int64_t dayKey(std::chrono::system_clock::time_point t, bool local) {
  const std::tm tm = base::CivilTime(std::chrono::system_clock::to_time_t(t), local);
  // Month and day take two decimal digits each, so two different days never share a key.
  return int64_t{tm.tm_year + 1900} * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

namespace {

// rotateOnNewDay starts a new file when the day changed since the current one began. Only
// the entry that wins the swap of the day key rotates, however many cross midnight at once;
// an entry of an older configuration leaves the files alone.
void rotateOnNewDay(const dailyRef& d) {
  if (d.state->fileWriterRef.load() != d.fileWriter.get()) return;
  const int64_t today = dayKey(d.clock ? d.clock() : std::chrono::system_clock::now(), d.useLocalTime);
  int64_t seen = d.state->currentDay.load();
  // If two threads both read day 4 and now see day 5, the first swap succeeds and rotates; the
  // second finds 5 stored, fails and goes on. The test is for a different day, not a later one, so
  // a clock set back over midnight rotates too.
  if (today != seen && d.state->currentDay.compare_exchange_strong(seen, today)) (void)d.fileWriter->Rotate();
}

}  // namespace
}  // namespace internal

LogEntry::LogEntry(internal::entryBuf* buf, std::shared_ptr<AsyncWriter> w, Severity level,
                   std::shared_ptr<internal::dailyRef> daily)
    : buf_(buf), writer_(std::move(w)), level_(level), daily_(std::move(daily)) {}

// The source is left with a null buffer, so its destructor does not release the same buffer again.
LogEntry::LogEntry(LogEntry&& o) noexcept
    : buf_(std::exchange(o.buf_, nullptr)),
      writer_(std::move(o.writer_)),
      level_(o.level_),
      daily_(std::move(o.daily_)) {}

LogEntry& LogEntry::operator=(LogEntry&& o) noexcept {
  // Without this check a self-move would release the buffer and then go on using it.
  if (this != &o) {
    if (buf_) internal::releaseEntryBuf(buf_);
    buf_ = std::exchange(o.buf_, nullptr);
    writer_ = std::move(o.writer_);
    level_ = o.level_;
    daily_ = std::move(o.daily_);
  }
  return *this;
}

// An entry destroyed without Write produces no output; only its buffer is returned.
LogEntry::~LogEntry() {
  if (buf_) internal::releaseEntryBuf(buf_);
}

// Needs a live buffer that already holds the opening brace and at least one member, since the
// comma is written unconditionally.
void LogEntry::key(std::string_view k) {
  buf_->b += ',';
  internal::appendString(buf_->b, k);
  buf_->b += ':';
}

LogEntry& LogEntry::Error(const base::Error& err) {
  if (!buf_ || !err) return *this;
  return Str("error", err.Text());
}

LogEntry& LogEntry::Str(std::string_view k, std::string_view value) {
  if (!buf_) return *this;
  key(k);
  internal::appendString(buf_->b, value);
  return *this;
}

// Unlike Str, which keeps the key with "" as its value, an empty value leaves the field out.
LogEntry& LogEntry::StrOpt(std::string_view k, std::string_view value) {
  if (!buf_ || value.empty()) return *this;
  return Str(k, value);
}

LogEntry& LogEntry::Strs(std::string_view k, std::span<const std::string> values) {
  if (!buf_ || values.empty()) return *this;
  key(k);
  buf_->b += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) buf_->b += ',';
    internal::appendString(buf_->b, values[i]);
  }
  buf_->b += ']';
  return *this;
}

LogEntry& LogEntry::Strs(std::string_view k, std::initializer_list<std::string_view> values) {
  if (!buf_ || values.size() == 0) return *this;
  key(k);
  buf_->b += '[';
  bool first = true;
  for (const auto v : values) {
    if (!first) buf_->b += ',';
    first = false;
    internal::appendString(buf_->b, v);
  }
  buf_->b += ']';
  return *this;
}

LogEntry& LogEntry::Bool(std::string_view k, bool b) {
  if (!buf_) return *this;
  key(k);
  buf_->b += b ? "true" : "false";
  return *this;
}

LogEntry& LogEntry::numInt(std::string_view k, int64_t v) {
  key(k);
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_->b.append(tmp, static_cast<size_t>(r.ptr - tmp));
  return *this;
}

LogEntry& LogEntry::numUint(std::string_view k, uint64_t v) {
  key(k);
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf_->b.append(tmp, static_cast<size_t>(r.ptr - tmp));
  return *this;
}

LogEntry& LogEntry::numFloat64(std::string_view k, double v) {
  key(k);
  internal::appendFloat64(buf_->b, v);
  return *this;
}

LogEntry& LogEntry::numFloat32(std::string_view k, float v) {
  key(k);
  internal::appendFloat32(buf_->b, v);
  return *this;
}

// Num("b", true) or Num("c") ends up as the string "NAN", which keeps the line valid JSON.
LogEntry& LogEntry::numNaN(std::string_view k) { return Str(k, "NAN"); }

void LogEntry::Write() {
  if (!buf_) return;
  // Rotation comes before the line is handed over, so that the first entry of a new day can go to
  // the new file.
  if (daily_) internal::rotateOnNewDay(*daily_);
  buf_->b += "}\n";
  // The destination's errors stay with the writer; a closed writer means the logger was
  // closed or reconfigured since this entry began, and the line is dropped by design.
  if (!writer_->WriteEntry(level_, buf_->b)) internal::refused.fetch_add(1, std::memory_order_relaxed);
  // The buffer is reusable from here on, so the writer must not keep a view of the line after
  // WriteEntry returns. The null left behind makes a second Write do nothing.
  internal::releaseEntryBuf(std::exchange(buf_, nullptr));
  writer_.reset();
  daily_.reset();
}

}  // namespace torv::loglib
