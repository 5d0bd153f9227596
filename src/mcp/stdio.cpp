#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/oserror.h"
#include "mcp/internal/pool.h"
#include "mcp/server.h"
#include "mcp/internal/session.h"

namespace torv::mcp {

using base::Error;

using internal::ignoreSIGPIPE;
using internal::largeMessage;
using internal::releaseFreedMemory;

void internal::ignoreSIGPIPE() {
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  }
}

namespace {

Error errnoError(std::string_view what, int err) {
  return Error::New(fmt::format("{}: {}", what, base::ErrnoText(err)));
}


// Writer writes whole lines, one at a time, in pieces of at most PIPE_BUF bytes. A piece
// goes out without waiting where the output can say "no room" for one write (RWF_NOWAIT:
// pipes and sockets) and the pipe has room, which is nearly always; otherwise the writer
// waits for room in poll rather than in write(2), so that a client that stopped reading
// cannot hold it past the stop signal.
class Writer {
 public:
  Writer(int fd, int stopFD, std::function<void(const Error&)> onFail)
      : fd_(fd), stopFD_(stopFD), onFail_(std::move(onFail)) {}

  void Write(std::string line) {
    Error failed;
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      line.push_back('\n');
      err_ = writeAll(line);
      failed = err_;
    }
    if (failed && onFail_) onFail_(failed);
  }

  Error Err() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  Error writeAll(std::string_view s) {
    size_t off = 0;
    bool room = false;  // poll has just said so
    while (off < s.size()) {
      size_t len = std::min<size_t>(s.size() - off, PIPE_BUF);
      ssize_t n = -1;
      if (room) {
        n = write(fd_, s.data() + off, len);
        room = false;
      } else if (noWait_) {
        iovec v{const_cast<char*>(s.data() + off), len};
        n = pwritev2(fd_, &v, 1, -1, RWF_NOWAIT);
        // Not offered by this kind of output (a terminal, a file): wait in poll from now on.
        if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
          noWait_ = false;
          errno = EAGAIN;
        }
      } else {
        errno = EAGAIN;
      }
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errnoError("writing to stdout", errno);
      pollfd p[2] = {{fd_, POLLOUT, 0}, {stopFD_, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return errnoError("writing to stdout", errno);
      }
      if (p[0].revents == 0) return Error::New("writing to stdout: stopped while the client was not reading");
      room = true;
    }
    return {};
  }

  int fd_;
  int stopFD_;
  std::function<void(const Error&)> onFail_;
  mutable std::mutex mu_;
  bool noWait_ = true;  // guarded by mu_
  Error err_;
};

Error readLoop(const StdioOptions& o, int stopFD, const std::atomic<bool>& stopping, internal::Session& session,
               const std::function<void(std::string_view)>& log) {
  std::string line;
  bool skipping = false;  // inside a line that passed maxLine
  std::vector<char> buf(64 * 1024);
  auto handle = [&](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    session.HandleLine(l);
  };
  for (;;) {
    pollfd p[2] = {{o.inFD, POLLIN, 0}, {stopFD, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errnoError("reading stdin", errno);
    }
    if (p[1].revents != 0) return {};
    ssize_t n = read(o.inFD, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Error e = errnoError("reading stdin", errno);
      if (log) log(e.Text());
      return e;
    }
    if (n == 0) {
      if (!skipping && !line.empty()) handle(line);
      return {};
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      if (stopping.load()) return {};
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (nl != std::string_view::npos && line.empty() && !skipping && piece.size() <= o.maxLine) {
        handle(piece);  // the common case: a whole line inside one read
        chunk.remove_prefix(nl + 1);
        continue;
      }
      if (!skipping) {
        if (line.size() + piece.size() > o.maxLine) {
          skipping = true;
          std::string().swap(line);
          releaseFreedMemory();
          std::string text = fmt::format("invalid request: line longer than {} bytes", o.maxLine);
          if (log) log("reading stdin: " + text);
          session.WriteError(-32600, text);
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      handle(line);
      if (line.capacity() >= largeMessage) {
        std::string().swap(line);
        releaseFreedMemory();
      } else {
        line.clear();
      }
    }
  }
}

}  // namespace

Error Server::RunStdio(const base::Context& ctx, StdioOptions opts) {
  ignoreSIGPIPE();
  int stopPipe[2];
  if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return errnoError("creating the stop pipe", errno);
  // The stop pipe, once written, stays readable: it ends the reader's poll and any write
  // that would block.
  std::atomic<bool> stopping{false};
  auto signalStop = [&stopping, fd = stopPipe[1]] {
    stopping.store(true);
    char b = 1;
    if (write(fd, &b, 1) < 0) {
      // Full already means signalled.
    }
  };
  const auto& log = opts.errorLogger;
  internal::Pool pool(std::max(1, opts.workers), std::max<size_t>(1, opts.queue), opts.callBytes);
  Writer writer(opts.outFD, stopPipe[0], [&](const Error& e) {
    if (log) log(e.Text());
    pool.Stop();
    signalStop();
  });
  Error readErr;
  {
    internal::Session session(st_, ctx,
                              internal::SessionIO{
                                  [&writer](std::string s) { writer.Write(std::move(s)); },
                                  [&pool](uint64_t ticket, size_t bytes, internal::Job job) {
                                    return pool.Submit(ticket, bytes, std::move(job));
                                  },
                                  log,
                                  [&pool](uint64_t ticket) { return pool.Withdraw(ticket); },
                                  opts.questions,
                              });
    auto onDone = ctx.OnDone([&] {
      pool.Stop();
      signalStop();
    });
    readErr = readLoop(opts, stopPipe[0], stopping, session, log);
    // Calls waiting for an answer of the client would otherwise hold pool.Close until
    // their time limits.
    session.EndOfInput();
    pool.Close();
    onDone.Stop();
  }
  close(stopPipe[0]);
  close(stopPipe[1]);
  if (Error e = ctx.Err()) return e;
  if (Error e = writer.Err()) return e;
  return readErr;
}

base::Result<int> ReserveStdout() {
  std::fflush(stdout);
  int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return base::Fail(errnoError("reserving stdout", errno));
  if (dup2(2, 1) < 0) {
    Error e = errnoError("pointing stdout at stderr", errno);
    close(fd);
    return base::Fail(e);
  }
  return fd;
}

}  // namespace torv::mcp
