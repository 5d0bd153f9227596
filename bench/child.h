#pragma once

// Pieces the whole-process benchmarks share: a torv-mcp child on pipes read without a
// reader thread, and the resident-size figures of /proc.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace torv::bench {

namespace e2e = torv::e2e;
using namespace std::chrono_literals;

// Child is a torv-mcp serving on pipes, read on the calling thread. The e2e Process hands
// every line over through a reader thread and a condition variable, which adds a thread
// wake-up to each answer; a per-call figure in microseconds should not carry that.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const e2e::Env& env, const std::string& errPath) {
    e2e::Spawned s = e2e::Spawn(argv, env, errPath);
    pid_ = s.pid;
    in_ = s.in;
    out_ = s.out;
  }

  ~Child() {
    if (in_ >= 0) ::close(in_);
    // Closing standard input ends serving; a child that does not stop soon is killed.
    int st = 0;
    for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  void Send(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("torv-mcp closed its input");
      done += static_cast<size_t>(n);
    }
  }

  // ReadLine blocks for the next line of standard output; it throws at the end of it.
  std::string ReadLine() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("torv-mcp ended its output");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Answer reads lines until one that answers a request (not a notification).
  std::string Answer() {
    for (;;) {
      std::string line = ReadLine();
      if (line.find("\"method\"") == std::string::npos || line.find("\"result\"") != std::string::npos) return line;
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
};

// procStatusKB is a "VmRSS"-like line of /proc/<pid>/status in KiB, or -1.
inline long procStatusKB(pid_t pid, const std::string& field) {
  std::string status = e2e::ReadFile(fmt::format("/proc/{}/status", pid));
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 1, nullptr, 10);
}

}  // namespace torv::bench
