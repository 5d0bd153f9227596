#pragma once

// PipeClient runs Server::RunStdio on a thread over two pipes and talks to it line by line,
// for tests. Header-only: test code only.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "mcp/server.h"

namespace torv::mcp::testing {

class PipeClient {
 public:
  explicit PipeClient(Server& srv, StdioOptions opts = {}) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0) std::abort();
    opts.inFD = in_[0];
    opts.outFD = out_[1];
    thread_ = std::thread([this, &srv, opts, ctx = ctx] {
      result_ = srv.RunStdio(ctx, opts);
      close(in_[0]);
      close(out_[1]);
    });
  }
  ~PipeClient() {
    CloseInput();
    cancel_();
    if (thread_.joinable()) thread_.join();
    if (out_[0] >= 0) close(out_[0]);
  }
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Send writes `line` and a newline.
  void Send(std::string_view line) { SendRaw(std::string(line) + "\n"); }
  // SendRaw writes bytes as they are; false when the server no longer reads.
  bool SendRaw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(in_[1], bytes.data(), bytes.size());
      if (n < 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }
  // CloseOutput closes the reading end of the server's stdout, as a client that went away.
  void CloseOutput() {
    if (out_[0] >= 0) close(out_[0]);
    out_[0] = -1;
  }
  void Cancel() { cancel_(); }

  // ReadLine is the next line the server wrote, without its newline; nothing at the end of
  // the output or after `timeout` (a guard against hangs, not a measurement).
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Wait waits for RunStdio to return and gives its result.
  base::Error Wait() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buf_;
  base::CancelFunc cancel_;
  base::Error result_;
  std::thread thread_;
};

}  // namespace torv::mcp::testing
