#pragma once

// Writers for the loglib tests: they record what reaches them and can be made to block.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "loglib/internal/writers.h"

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

// tempDir is a fresh directory removed with everything in it at the end of the test.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "loglib-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  tempDir(const tempDir&) = delete;
  tempDir& operator=(const tempDir&) = delete;
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }

  // names lists the directory's entries (not recursive).
  std::set<std::string> names(const std::string& sub = "") const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sub.empty() ? path : sub, ec)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  std::string path;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// splitLines splits after each line feed; the line feeds are kept.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

// testClock is a settable clock for loggers and writers.
class testClock {
 public:
  explicit testClock(std::chrono::system_clock::time_point t) : ns_(t.time_since_epoch().count()) {}
  void set(std::chrono::system_clock::time_point t) { ns_.store(t.time_since_epoch().count()); }
  std::chrono::system_clock::time_point now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(ns_.load()));
  }
  std::function<std::chrono::system_clock::time_point()> fn() const {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::chrono::system_clock::rep> ns_;
};

}  // namespace torv::loglib::testing
