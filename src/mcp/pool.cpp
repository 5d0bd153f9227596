#include "mcp/internal/pool.h"

#include <malloc.h>

#include <algorithm>

namespace torv::mcp::internal {

void releaseFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

Pool::Pool(int workers, size_t maxWaiting, size_t maxBytes, std::function<void()> beforeTake)
    : maxWaiting_(maxWaiting), maxBytes_(maxBytes), beforeTake_(std::move(beforeTake)) {
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
}

Pool::~Pool() { Close(); }

Queued Pool::Submit(uint64_t ticket, size_t bytes, Job job) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return Queued::stopping;
    bool idle = q_.empty() && running_ == 0;
    if (!idle && (q_.size() >= maxWaiting_ || bytes > maxBytes_ || bytes_ > maxBytes_ - bytes)) return Queued::busy;
    bytes_ += bytes;
    q_.push_back(Entry{ticket, bytes, std::move(job)});
  }
  // Woken while the lock is still held, the worker would at once sleep again on the
  // mutex and need a second wake-up: two thread switches on the path of every call.
  notEmpty_.notify_one();
  return Queued::yes;
}

bool Pool::Withdraw(uint64_t ticket) {
  Entry gone;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(q_.begin(), q_.end(), [&](const Entry& e) { return e.ticket == ticket; });
    if (it == q_.end()) return false;
    gone = std::move(*it);
    q_.erase(it);
    bytes_ -= gone.bytes;
  }
  gone.job = nullptr;
  if (gone.bytes >= largeMessage) releaseFreedMemory();
  return true;
}

void Pool::Stop() {
  {
    std::lock_guard lk(mu_);
    closed_ = halted_ = true;
  }
  notEmpty_.notify_all();
}

void Pool::Finish() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // A worker that runs nothing is about to take a job, or sleeps and is woken for one:
    // the first jobs waiting are as good as taken. Which ones run must not depend on how
    // soon a worker got to the queue.
    size_t free = halted_ ? 0 : threads_.size() - running_;
    while (q_.size() > free) {
      bytes_ -= q_.back().bytes;
      dropped.push_front(std::move(q_.back()));
      q_.pop_back();
    }
  }
  notEmpty_.notify_all();
  for (auto& e : dropped) {
    e.job(false);
    e.job = nullptr;
  }
}

void Pool::Close() {
  Finish();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Pool::loop() {
  bool seen = false;  // beforeTake_ has run for the job at the head of the queue
  for (;;) {
    Entry e;
    {
      std::unique_lock lk(mu_);
      notEmpty_.wait(lk, [&] { return halted_ || closed_ || !q_.empty(); });
      if (halted_ || q_.empty()) return;
      if (beforeTake_ && !seen) {
        lk.unlock();
        beforeTake_();
        seen = true;
        continue;
      }
      seen = false;
      e = std::move(q_.front());
      q_.pop_front();
      ++running_;
    }
    e.job(true);
    e.job = nullptr;
    {
      std::lock_guard lk(mu_);
      --running_;
      bytes_ -= e.bytes;
    }
    if (e.bytes >= largeMessage) releaseFreedMemory();
  }
}

}  // namespace torv::mcp::internal
