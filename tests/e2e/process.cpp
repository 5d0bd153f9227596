/*
 * Runs child processes over pipes and collects what they print. Spawn makes the pipes, forks and
 * executes; Process owns the result and starts a reader thread that fills buffers guarded by mu_
 * and wakes NextLine through cv_. Either Wait or the destructor reaps the child, and status_ tells
 * the destructor whether that has happened. The remaining functions help with temporary
 * directories, files, ports and environment variables.
 */
#include "e2e/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torv::e2e {

ExecArgs::ExecArgs(const std::vector<std::string>& argv, const Env& env) {
  // The pointers into envText are taken only after this loop, since growing the vector could move
  // the strings. Those in args point into the caller's argv, which must outlive this object.
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
}

Spawned Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& errPath) {
  ExecArgs ea(argv, env);

  int inPipe[2], outPipe[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back end of input.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    throw std::runtime_error("pipe");
  }
  auto closeAll = [&] {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) ::close(fd);
  };
  int errFD = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (errFD < 0) {
    closeAll();
    throw std::runtime_error("open " + errPath);
  }

  Spawned s;
  s.pid = ::fork();
  if (s.pid < 0) {
    closeAll();
    ::close(errFD);
    throw std::runtime_error("fork");
  }
  if (s.pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // A blocked signal mask survives execve, so it is cleared to let the child receive signals
    // such as SIGTERM. The dup2 copies below do not carry close-on-exec, so descriptors 0, 1 and 2
    // stay open.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errFD, 2);
    ::execve(ea.args[0], ea.args.data(), ea.envp.data());
    // Reached only if execve failed. The parent sees exit status 127, and _exit skips the exit
    // handlers copied from the parent.
    _exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errFD);
  s.in = inPipe[1];
  s.out = outPipe[0];
  return s;
}

Process::Process(const std::vector<std::string>& argv, const Env& env, const std::string& errPath)
    : errPath_(errPath) {
  if (::pipe2(stopRead_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Spawned s;
  try {
    s = Spawn(argv, env, errPath);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the stop pipe is closed here.
    for (int fd : stopRead_) ::close(fd);
    throw;
  }
  pid_ = s.pid;
  in_ = s.in;
  out_ = s.out;
  reader_ = std::thread([this] { readLoop(); });
}

Process::~Process() {
  // A status other than -1 means Wait has already reaped the child, and its pid could by then
  // belong to another process.
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  CloseInput();
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  for (int fd : stopRead_) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::readLoop() {
  char buf[65536];
  for (;;) {
    // Waiting on the stop pipe as well lets CloseOutput wake this thread while the child is
    // silent.
    pollfd p[2] = {{out_, POLLIN, 0}, {stopRead_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
    } else if (p[1].revents != 0) {
      // Only this thread uses out_ while it runs, so it may close it here.
      ::close(out_);
      out_ = -1;
      std::lock_guard lock(mu_);
      eof_ = true;
      cv_.notify_all();
      return;
    }
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      return;
    }
    raw_.append(buf, static_cast<size_t>(n));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        // A line may span several reads: "ab\ncd" stores "ab" and keeps "cd" in pending_ until its
        // newline comes. An unterminated tail shows up in Out but not in Lines.
        lines_.push_back(std::move(pending_));
        pending_.clear();
      } else {
        pending_ += buf[i];
      }
    }
    cv_.notify_all();
  }
}

bool Process::Send(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    // A pipe may accept only part of the data, so the loop continues from the bytes already
    // written.
    ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::CloseOutput() {
  char b = 1;
  // The join ensures that the reader has finished with out_ before this returns.
  if (::write(stopRead_[1], &b, 1) == 1 && reader_.joinable()) reader_.join();
}

std::optional<std::string> Process::NextLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return taken_ < lines_.size() || eof_; });
  // Stored lines are still handed out after the end of output; nullopt means that the time ran out
  // or that no more will come.
  if (taken_ < lines_.size()) return lines_[taken_++];
  return std::nullopt;
}

int Process::Wait(std::chrono::milliseconds limit) {
  // Repeated calls give the stored result, with the internal -2 shown as -1.
  if (status_ != -1) return status_ == -2 ? -1 : status_;
  auto until = std::chrono::steady_clock::now() + limit;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = -2;
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The child's copy of the pipe is gone now; give the reader a moment to see the end.
  if (reader_.joinable()) reader_.join();
  return status_;
}

std::string Process::Out() {
  std::lock_guard lock(mu_);
  return raw_;
}

std::string Process::Err() const { return ReadFile(errPath_); }

std::vector<std::string> Process::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torv-e2e-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileAtomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename, so the new name gets the
    // full content.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, path);
}

int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which makes bind pick a free one; getsockname then reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, which cannot become a std::string, so unset and empty
  // look the same to callers.
  return v ? v : "";
}

}  // namespace torv::e2e
