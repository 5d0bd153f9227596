#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace torv::e2e {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// ExecArgs holds argv and an environment in the NULL-terminated form execve takes, built
// before fork so that the child makes only async-signal-safe calls.
struct ExecArgs {
  ExecArgs(const std::vector<std::string>& argv, const Env& env);
  std::vector<std::string> envText;
  std::vector<char*> args, envp;
};

// Spawned is a child started with exactly the given environment: `in` is the write end
// of its standard input, `out` the read end of its standard output, and its standard error
// goes to the file `errPath`. The caller owns both descriptors and the child.
struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
Spawned Spawn(const std::vector<std::string>& argv, const Env& env, const std::string& errPath);

// Process is a child started with exactly the given environment: standard input is a pipe
// the test writes, standard output a pipe read line by line on a thread of its own, and
// standard error a file (so a chatty child never blocks on a full pipe). The destructor
// kills a child that is still running and waits for it.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const Env& env, const std::string& errPath);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Send writes `line` and a newline to the child's standard input; false once it is closed.
  bool Send(const std::string& line);
  // CloseInput closes the child's standard input (end of input for the child).
  void CloseInput();
  // CloseOutput stops reading the child's standard output and closes it, as a client that
  // goes away does: the child's next write to it fails. Lines read before stay available.
  void CloseOutput();
  // NextLine waits up to `limit` for the next line of standard output not taken yet.
  std::optional<std::string> NextLine(std::chrono::milliseconds limit);
  // Wait waits up to `limit` for the child to end and gives its exit status, 128 + the
  // signal when a signal ended it, or -1 when it was still running (it is then killed).
  int Wait(std::chrono::milliseconds limit);
  // Out is everything the child wrote to standard output so far; Err its standard error.
  std::string Out();
  std::string Err() const;
  // Lines is every complete line of standard output so far.
  std::vector<std::string> Lines();

 private:
  void readLoop();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int stopRead_[2] = {-1, -1};  // written by CloseOutput to end the reader
  std::string errPath_;
  int status_ = -1;  // -1 running, -2 killed after the time ran out, else the exit status
  std::mutex mu_;
  std::condition_variable cv_;
  std::string raw_;
  std::string pending_;
  std::vector<std::string> lines_;
  size_t taken_ = 0;
  bool eof_ = false;
  std::thread reader_;
};

// TempDir is a fresh private directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// ReadFile gives the whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
// WriteFileAtomic writes a sibling file and renames it over `path`, so a reader never sees
// half of it.
void WriteFileAtomic(const std::string& path, const std::string& content);
// DeadPort is a loopback port on which nothing listens (bound once, then released).
int DeadPort();
// EnvPath is the value of a variable of this process's environment, or empty.
std::string EnvPath(const char* name);

}  // namespace torv::e2e
