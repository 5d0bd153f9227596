#pragma once

// Writers for the loglib tests: they record what reaches them and can be made to block.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "loglib/writers.h"

namespace torv::loglib::testing {

// gate blocks writers until it is opened (or, for interruptible writers, interrupted).
class gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // wait blocks until open; returns false when interrupted instead.
  bool wait() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_ || interrupted_; });
    return open_;
  }
  void interrupt() {
    {
      std::lock_guard l(m_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }
  // waitForBlocked waits until `n` writes have reached the gate.
  void waitForBlocked(int n) {
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  bool interrupted_ = false;
  int waiting_ = 0;
};

// recorder keeps every line it is given. With a gate, writes number `blockFrom` and later
// wait at the gate first. It is an Interrupter when `interruptible`.
class recorder : public ByteWriter, public EntryWriter, public Closer, public Interrupter {
 public:
  std::shared_ptr<gate> g;
  int blockFrom = 1;
  bool interruptible = false;
  std::chrono::milliseconds delay{0};
  base::Error writeErr;
  base::Error closeErr;

  base::Result<size_t> Write(std::string_view b) override { return record(b); }
  base::Result<size_t> WriteEntry(Severity, std::string_view line) override { return record(line); }
  base::Error Close() override {
    closes.fetch_add(1);
    return closeErr;
  }
  void Interrupt() override {
    interrupts.fetch_add(1);
    if (interruptible && g) g->interrupt();
  }

  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }

  std::atomic<int> closes{0};
  std::atomic<int> interrupts{0};

 private:
  base::Result<size_t> record(std::string_view b) {
    const int n = ++calls_;
    if (g && n >= blockFrom && !g->wait()) return base::Fail("interrupted");
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::lock_guard l(m_);
      lines_.emplace_back(b);
    }
    if (writeErr) return base::Fail(writeErr);
    return b.size();
  }
  std::atomic<int> calls_{0};
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace torv::loglib::testing
