#include "loglib/asyncwriter.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <shared_mutex>
#include <string>

#include "loglib/rwmutex.h"

namespace torv::loglib {

const base::Error& ErrAsyncWriterClosed() {
  static const base::Error e = base::Error::New("loglib: async writer is closed");
  return e;
}

const base::Error& ErrAsyncWriterFull() {
  static const base::Error e = base::Error::New("async writer is full");
  return e;
}

namespace internal {

using Clock = std::chrono::steady_clock;

// Buffers that grew past this are freed rather than pooled, so one huge line does not pin
// its memory for the life of the writer.
constexpr size_t maxPooledBufferCapacity = 65536;
constexpr size_t maxPooledBuffers = 256;

// signal is a one-shot completion flag that can be waited on with a deadline.
struct signal {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;

  void fire() {
    {
      std::lock_guard l(m);
      set = true;
    }
    cv.notify_all();
  }
  bool waitUntil(std::optional<Clock::time_point> deadline) {
    std::unique_lock l(m);
    if (!deadline) {
      cv.wait(l, [&] { return set; });
      return true;
    }
    return cv.wait_until(l, *deadline, [&] { return set; });
  }
  bool isSet() {
    std::lock_guard l(m);
    return set;
  }
};

struct item {
  static item marker(std::shared_ptr<signal> s) {
    item it;
    it.done = std::move(s);
    return it;
  }

  Severity level = SeverityInfo;
  std::string buf;
  std::shared_ptr<signal> done;  // only on a flush marker
  bool withdrawn = false;        // a marker whose timed hand-off gave up; skipped
};

struct asyncState {
  std::shared_ptr<EntryWriter> inner;
  size_t cap = 0;
  bool discardOnFull = false;

  // The queue. With cap 0 `q` holds the senders waiting for the task to take their item
  // (each waits for its own ticket), so it is a hand-off, not a buffer.
  std::mutex mu;
  std::condition_variable notEmpty;
  std::condition_variable space;  // room in the buffer, or an item taken
  std::deque<item> q;
  uint64_t pushed = 0;
  uint64_t taken = 0;
  int receiverWaiting = 0;
  bool chClosed = false;
  std::vector<std::string> pool;

  rwMutex lifecycle;
  bool closed = false;  // guarded by lifecycle

  std::atomic<uint64_t> consumed{0};
  std::atomic<bool> discard{false};
  std::atomic<uint64_t> dropped{0};

  // The task's end, with its last write error (the hand-off of the error to Close).
  signal ended;
  base::Error lastErr;

  std::once_flag closeOnce;
  std::atomic<bool> closeRequested{false};
  base::Error closeErr;

  std::string takeBuffer() {
    if (pool.empty()) return {};
    std::string b = std::move(pool.back());
    pool.pop_back();
    return b;
  }
  void giveBuffer(std::string&& b) {
    if (b.capacity() == 0 || b.capacity() > maxPooledBufferCapacity || pool.size() >= maxPooledBuffers) return;
    b.clear();
    pool.push_back(std::move(b));
  }

  // send queues an item; with a deadline it gives up (false) when the item could not be
  // placed, or with cap 0 was not taken, in time. Caller holds lifecycle for reading.
  bool send(item&& it, std::optional<Clock::time_point> deadline, bool noWait = false) {
    std::unique_lock l(mu);
    if (cap > 0) {
      auto room = [&] { return q.size() < cap; };
      if (noWait && !room()) return false;
      if (!deadline) {
        space.wait(l, room);
      } else if (!space.wait_until(l, *deadline, room)) {
        return false;
      }
      q.push_back(std::move(it));
      ++pushed;
      notEmpty.notify_one();
      return true;
    }
    if (noWait && (receiverWaiting == 0 || !q.empty())) return false;
    const uint64_t ticket = pushed++;
    q.push_back(std::move(it));
    notEmpty.notify_one();
    auto isTaken = [&] { return taken > ticket; };
    if (!deadline) {
      space.wait(l, isTaken);
      return true;
    }
    if (space.wait_until(l, *deadline, isTaken)) return true;
    q[ticket - taken].withdrawn = true;
    return false;
  }

  bool sendLine(Severity level, std::string_view line, bool noWait) {
    item it;
    it.level = level;
    {
      std::lock_guard l(mu);
      it.buf = takeBuffer();
    }
    it.buf.assign(line);
    if (send(std::move(it), std::nullopt, noWait)) return true;
    std::lock_guard l(mu);
    giveBuffer(std::move(it.buf));
    return false;
  }

  // receive returns the next item, or nothing once the queue is closed and drained. The
  // previous item's buffer comes back in `used` to save a lock round.
  std::optional<item> receive(std::string&& used) {
    std::unique_lock l(mu);
    giveBuffer(std::move(used));
    for (;;) {
      ++receiverWaiting;
      notEmpty.wait(l, [&] { return !q.empty() || chClosed; });
      --receiverWaiting;
      if (q.empty()) return std::nullopt;
      item it = std::move(q.front());
      q.pop_front();
      ++taken;
      space.notify_all();
      if (!it.withdrawn) return it;
    }
  }

  void run() {
    std::string used;
    base::Error last;
    while (auto it = receive(std::move(used))) {
      if (it->done) {
        it->done->fire();
      } else if (discard.load()) {
        dropped.fetch_add(1);
      } else {
        last = writeOne(it->level, it->buf);
      }
      used = std::move(it->buf);
      consumed.fetch_add(1);
    }
    lastErr = last;
    ended.fire();
  }

  base::Error writeOne(Severity level, std::string_view line) {
    try {
      auto r = inner->WriteEntry(level, line);
      return r ? base::Error{} : r.error();
    } catch (const std::exception& e) {
      return base::Error::New(std::string("loglib: writer failed: ") + e.what());
    } catch (...) {
      return base::Error::New("loglib: writer failed");
    }
  }

  base::Error close() {
    closeRequested.store(true);
    std::call_once(closeOnce, [&] {
      {
        std::unique_lock lk(lifecycle);
        closed = true;
        std::lock_guard l(mu);
        chClosed = true;
        notEmpty.notify_all();
      }
      ended.waitUntil(std::nullopt);
      base::Error err;
      try {
        err = closeIfCloser(inner);
      } catch (...) {
        err = base::Error::New("loglib: closing the writer failed");
      }
      closeErr = err ? err : lastErr;
    });
    return closeErr;
  }

  void abandon() {
    discard.store(true);
    interruptIfInterrupter(inner);
  }
};

namespace {

// progressWatch tells a stalled writer from a slow one by the consumed counter alone.
struct progressWatch {
  asyncState& st;
  std::chrono::nanoseconds period;
  uint64_t last;
  Clock::time_point deadline;

  progressWatch(asyncState& s, std::chrono::nanoseconds p)
      : st(s), period(p), last(s.consumed.load()), deadline(Clock::now() + p) {}

  bool stalled() {
    const uint64_t now = st.consumed.load();
    const bool s = now == last;
    last = now;
    deadline = Clock::now() + period;
    return s;
  }
};

}  // namespace
}  // namespace internal

using internal::Clock;

AsyncWriter::AsyncWriter(std::shared_ptr<EntryWriter> inner, size_t channelSize, bool discardOnFull)
    : st_(std::make_shared<internal::asyncState>()) {
  st_->inner = std::move(inner);
  st_->cap = channelSize;
  st_->discardOnFull = discardOnFull;
}

AsyncWriter::~AsyncWriter() {
  if (task_.joinable() && !st_->closeRequested.load()) retire(std::chrono::seconds(3));
  std::lock_guard l(threadsMu_);
  // A task still blocked in a write that could not be interrupted is left behind; it holds
  // the state, so what it touches stays alive until it returns.
  if (task_.joinable() && !st_->ended.isSet()) task_.detach();
  for (auto& c : closers_) {
    if (!c.finished->isSet()) c.thread.detach();
  }
}

const std::shared_ptr<EntryWriter>& AsyncWriter::Inner() const { return st_->inner; }

void AsyncWriter::start() {
  std::call_once(startOnce_, [&] { task_ = std::jthread([st = st_] { st->run(); }); });
}

base::Result<size_t> AsyncWriter::WriteEntry(Severity level, std::string_view line) {
  start();
  std::shared_lock lk(st_->lifecycle);
  if (st_->closed) return base::Fail(ErrAsyncWriterClosed());
  if (!st_->sendLine(level, line, st_->discardOnFull)) return base::Fail(ErrAsyncWriterFull());
  return line.size();
}

base::Error AsyncWriter::Close() {
  start();
  return st_->close();
}

base::Error AsyncWriter::Flush() {
  start();
  std::shared_lock lk(st_->lifecycle);
  if (st_->closed) return {};
  auto done = std::make_shared<internal::signal>();
  st_->send(internal::item::marker(done), std::nullopt);
  done->waitUntil(std::nullopt);
  return {};
}

bool AsyncWriter::flushUnlessStalled(std::chrono::nanoseconds period) {
  start();
  std::shared_lock lk(st_->lifecycle);
  if (st_->closed) return true;
  auto done = std::make_shared<internal::signal>();
  internal::progressWatch watch(*st_, period);
  while (!st_->send(internal::item::marker(done), watch.deadline)) {
    if (watch.stalled()) return false;
  }
  while (!done->waitUntil(watch.deadline)) {
    if (watch.stalled()) return false;
  }
  return true;
}

uint64_t AsyncWriter::closeWatched(std::chrono::nanoseconds period, bool flushed) {
  start();
  if (!flushed) abandon();
  auto finished = std::make_shared<internal::signal>();
  {
    std::lock_guard l(threadsMu_);
    closers_.push_back({std::jthread([st = st_, finished] {
                          st->close();
                          finished->fire();
                        }),
                        finished});
  }
  internal::progressWatch watch(*st_, period);
  while (!finished->waitUntil(watch.deadline)) {
    if (!watch.stalled()) continue;
    if (st_->discard.load()) break;
    abandon();
  }
  return st_->dropped.load();
}

uint64_t AsyncWriter::retire(std::chrono::nanoseconds period) { return closeWatched(period, flushUnlessStalled(period)); }

void AsyncWriter::abandon() { st_->abandon(); }

uint64_t AsyncWriter::consumed() const { return st_->consumed.load(); }
uint64_t AsyncWriter::dropped() const { return st_->dropped.load(); }

}  // namespace torv::loglib
