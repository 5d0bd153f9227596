// torv-mcp started in surroundings that used to wedge or misroute it: a token or CA file
// that is a FIFO nobody writes, a stop signal while start-up waits on it, and standard
// descriptors closed by the parent. Whatever the start-up is doing, a stop signal ends the
// process with status 0; a closed descriptor is never taken for the protocol, the report or
// the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"
#include "e2e/suite.h"

namespace torv::e2e {
namespace {

constexpr const char* servingEntry = "serving MCP over stdio";

// procStatus is the value of one line of /proc/PID/status ("Threads", "SigBlk"), or empty.
std::string procStatus(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

// mainThreadState is the state letter of the process's main thread (R, S, D, ...).
char mainThreadState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// awaitWaiting waits until the adapter watches its stop signals (they are blocked and a
// second thread runs) and its main thread has been asleep for a few looks in a row: it
// waits on the file. Gives false when that did not happen within the bound. The test's
// outcome does not depend on it; it only makes the signal arrive during the wait.
bool awaitWaiting(pid_t pid, int sig) {
  auto until = std::chrono::steady_clock::now() + 20s;
  int asleep = 0;
  while (std::chrono::steady_clock::now() < until) {
    std::string blocked = procStatus(pid, "SigBlk");
    bool watched = !blocked.empty() && (std::stoull(blocked, nullptr, 16) >> (sig - 1) & 1) != 0 &&
                   std::atoi(procStatus(pid, "Threads").c_str()) >= 2;
    asleep = watched && mainThreadState(pid) == 'S' ? asleep + 1 : 0;
    if (asleep >= 5) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class StartFaults : public SandboxSuite {};

// A token file or CA file that is a FIFO holds the start-up in open(2) until someone opens
// the other end, and in read(2) while that one writes nothing. Neither may hold the process
// against a stop signal, before the logger exists (the token) or after (the CA file).
TEST_F(StartFaults, AStopSignalEndsAStartThatWaitsOnAFifo) {
  const struct {
    const char* name;
    const char* fifoVariable;  // the setting that names the FIFO
    bool writerOpen;           // the test holds the FIFO open for writing: the read waits
    int sig;
  } cases[] = {
      {"token file, waiting in open, terminate", "TORV_MCP_TOKEN_FILE", false, SIGTERM},
      {"token file, waiting in read, interrupt", "TORV_MCP_TOKEN_FILE", true, SIGINT},
      {"CA file, waiting in open, terminate", "TORV_MCP_CA_CERT", false, SIGTERM},
      {"CA file, waiting in read, terminate", "TORV_MCP_CA_CERT", true, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = tmp_.Path() + "/fifo-" + std::to_string(runs_);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    Env env = AdapterEnv(*sb_, "adm-full");
    env[c.fifoVariable] = fifo;
    if (std::string(c.fifoVariable) == "TORV_MCP_TOKEN_FILE") env.erase("TORV_MCP_TOKEN");
    auto p = StartAdapter({}, env, errPath());

    int writer = -1;
    if (c.writerOpen) {
      // Opening for writing without blocking succeeds once the adapter has the FIFO open
      // (or is opening it) for reading; that also lets its open return.
      auto until = std::chrono::steady_clock::now() + 20s;
      while ((writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_GE(writer, 0) << "the adapter never opened the FIFO: " << p->Err();
    }
    EXPECT_TRUE(awaitWaiting(p->Pid(), c.sig)) << p->Err();
    ASSERT_EQ(::kill(p->Pid(), c.sig), 0);
    EXPECT_EQ(p->Wait(20s), 0) << p->Err();
    EXPECT_EQ(p->Out(), "");
    if (writer >= 0) ::close(writer);
    ::unlink(fifo.c_str());
  }
}

// A stop signal while the scope fetch waits on a server that does not answer: the start-up
// ends at once with status 0, as serving would, and without the entry that blames the
// token, which the server never refused.
TEST_F(StartFaults, AStopSignalDuringTheScopeFetchIsNoRefusal) {
  // Longer than the start-up deadline: only the signal can end the fetch within the bound.
  sb_->SetFaults(R"({"GET /adm/automation-tokens/self":{"delayMs":30000}})");
  for (bool check : {false, true}) {
    SCOPED_TRACE(check ? "--check" : "serving");
    auto p = StartAdapter(check ? std::vector<std::string>{"--check"} : std::vector<std::string>{},
                          AdapterEnv(*sb_, "adm-full"), errPath());
    EXPECT_TRUE(awaitWaiting(p->Pid(), SIGTERM)) << p->Err();
    ASSERT_EQ(::kill(p->Pid(), SIGTERM), 0);
    EXPECT_EQ(p->Wait(15s), 0) << p->Err();
    EXPECT_EQ(p->Out(), "");
    EXPECT_EQ(p->Err().find("not accepted"), std::string::npos) << p->Err();
  }
}

// A parent may start the adapter with standard input, output or error closed. The next
// descriptor the adapter opens must not take that number: the protocol would be read from
// a signal or socket descriptor, the report or the answers written into one.
TEST_F(StartFaults, ClosedStandardDescriptorsAreNotTakenForOthers) {
  const struct {
    int fd;
    bool check;  // --check; else serving
  } cases[] = {{0, true}, {1, true}, {2, true}, {0, false}, {1, false}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.check ? "--check" : "serving") + " with descriptor " + std::to_string(c.fd) +
                 " closed");
    // The shell closes the descriptor for the program it becomes (same process).
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "exec \"$0\" \"$@\" " + std::to_string(c.fd) + (c.fd == 0 ? "<&-" : ">&-"),
                                     Binary("TORV_MCP_BIN")};
    if (c.check) argv.push_back("--check");
    Process p(argv, AdapterEnv(*sb_, "adm-full"), errPath());

    if (!c.check && c.fd != 0) {
      // Serving: a request, then the end of input. Its answer goes to standard output when
      // that is open, and nowhere else.
      ASSERT_TRUE(p.Send(Rpc(1, "initialize",
                             {{"protocolVersion", "2025-06-18"},
                              {"capabilities", base::JSON::object()},
                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}})));
      if (c.fd != 1) {
        EXPECT_NE(Await(p, 1, 60s), "") << p.Err();
      }
      if (c.fd == 2) {
        // Serving has begun, and the log still goes where the parent left nothing.
        std::error_code ec;
        auto target = std::filesystem::read_symlink("/proc/" + std::to_string(p.Pid()) + "/fd/2", ec);
        EXPECT_EQ(target.string(), "/dev/null");
      }
      p.CloseInput();
    }
    // With standard input closed, serving reads an empty input and ends at once.
    EXPECT_EQ(p.Wait(60s), 0) << p.Err();

    std::string out = p.Out(), err = p.Err();
    if (c.check && c.fd != 1) {
      EXPECT_TRUE(out.starts_with("server:   " + sb_->URL() + "\nplane:    adm\n")) << out;
      EXPECT_NE(out.find("\ntools offered: "), std::string::npos) << out;
    } else if (!c.check && c.fd != 1) {
      EXPECT_EQ(ProtocolProblems(out), std::vector<std::string>{});
    } else {
      EXPECT_EQ(out, "");
    }
    if (c.fd != 2) {
      // The log is there and holds nothing meant for standard output.
      EXPECT_NE(err.find(c.check ? "specification" : servingEntry), std::string::npos) << err;
      EXPECT_EQ(err.find("tools offered: "), std::string::npos) << err;
      EXPECT_EQ(err.find("\"jsonrpc\""), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(LeakedTokens(*sb_, out + err), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace torv::e2e
