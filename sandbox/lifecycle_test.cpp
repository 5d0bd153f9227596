#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "sandbox/test_fixture.h"

extern char** environ;

namespace torv::sandbox {
namespace {

using testing::ReadFile;
using testing::TempDir;

struct Child {
  pid_t pid = -1;
  std::string errPath;
};

Child spawn(std::vector<std::string> args, const std::string& errPath) {
  args.insert(args.begin(), TORV_SANDBOX_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Child c;
  c.errPath = errPath;
  int err = posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // Thrown, so the test ends here: a pid of -1 handed to kill would signal every process
  // this user may signal.
  if (err != 0 || c.pid <= 0) throw std::runtime_error("starting " + args[0] + ": " + std::strerror(err));
  return c;
}

// waitExit gives the child's exit status, 128 + the signal that ended it, or -1 when it was
// still running after `limit` periods of 20 ms (it is then killed). A pid of 0 or less is no
// child of ours.
int waitExit(pid_t pid, int limit = 1000) {
  if (pid <= 0) {
    ADD_FAILURE() << "no child to wait for (pid " << pid << ")";
    return -1;
  }
  int status = 0;
  for (int i = 0; i < limit; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool waitFor(const std::string& path) {
  for (int i = 0; i < 1500; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(LifecycleTest, ServesUntilTerminatedThenCleansUp) {
  TempDir tmp;
  std::string dir = tmp.Path() + "/state";
  Child c = spawn({"--dir", dir}, tmp.Path() + "/err");
  ASSERT_TRUE(waitFor(dir + "/url"));
  std::string url = ReadFile(dir + "/url");
  ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
  std::string ca = ReadFile(dir + "/ca.pem");
  int port = std::stoi(url.substr(url.rfind(':') + 1));
  {
    testing::Client client(port, dir + "/ca.pem");
    auto tokens = base::ParseJSON(ReadFile(dir + "/tokens.json"));
    std::string token = (*tokens)["tokens"][0]["token"];
    EXPECT_EQ(client.Do("GET", "/api/v1/sa/info", token).status, 200);
  }
  EXPECT_EQ((std::filesystem::status(dir + "/ca-key.pem").permissions() & std::filesystem::perms::group_all),
            std::filesystem::perms::none);
  kill(c.pid, SIGTERM);
  EXPECT_EQ(waitExit(c.pid), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/url"));
  std::string log = ReadFile(c.errPath);
  EXPECT_NE(log.find("GET /api/v1/sa/info 200"), std::string::npos) << log;
  auto tokens = base::ParseJSON(ReadFile(dir + "/tokens.json"));
  for (const auto& t : (*tokens)["tokens"]) EXPECT_EQ(log.find(t["token"].get<std::string>()), std::string::npos);

  // A second start reuses the authority, so clients keep trusting it; --quiet leaves the
  // requests out of the log but not the start.
  Child again = spawn({"--dir", dir, "--quiet"}, tmp.Path() + "/err2");
  ASSERT_TRUE(waitFor(dir + "/url"));
  EXPECT_EQ(ReadFile(dir + "/ca.pem"), ca);
  {
    std::string againURL = ReadFile(dir + "/url");
    testing::Client client(std::stoi(againURL.substr(againURL.rfind(':') + 1)), dir + "/ca.pem");
    auto tokens = base::ParseJSON(ReadFile(dir + "/tokens.json"));
    EXPECT_EQ(client.Do("GET", "/api/v1/sa/info", (*tokens)["tokens"][0]["token"]).status, 200);
  }
  kill(again.pid, SIGINT);
  EXPECT_EQ(waitExit(again.pid), 0);
  std::string quiet = ReadFile(tmp.Path() + "/err2");
  EXPECT_NE(quiet.find("listening on"), std::string::npos) << quiet;
  EXPECT_EQ(quiet.find("/api/v1/sa/info"), std::string::npos) << quiet;
}

// idleConnection opens a TCP connection to the sandbox and sends nothing on it.
int idleConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Started is a sandbox child; one a failed test leaves running is killed.
struct Started {
  Child child;
  std::string dir;
  int port = 0;
  std::string token;
  Started() = default;
  Started(Started&& o) noexcept : child(o.child), dir(std::move(o.dir)), port(o.port), token(std::move(o.token)) {
    o.child.pid = -1;
  }
  ~Started() {
    if (child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
    }
  }
};

Started start(const TempDir& tmp) {
  Started s;
  s.dir = tmp.Path() + "/state";
  s.child = spawn({"--dir", s.dir}, tmp.Path() + "/err");
  if (!waitFor(s.dir + "/url")) return s;
  const std::string url = ReadFile(s.dir + "/url");
  s.port = std::stoi(url.substr(url.rfind(':') + 1));
  s.token = (*base::ParseJSON(ReadFile(s.dir + "/tokens.json")))["tokens"][0]["token"];
  return s;
}

// Clients may keep connections open for as long as the server lets them (a handshake never
// begun, a kept-alive connection after its request); none of them delays the exit on
// SIGTERM. Five seconds is half the read timeout and a sixth of the keep-alive timeout.
TEST(LifecycleTest, StopsAtOnceWhateverClientsHold) {
  TempDir tmp;
  Started s = start(tmp);
  ASSERT_GT(s.port, 0);
  httplib::SSLClient kept("127.0.0.1", s.port);
  kept.set_ca_cert_path((s.dir + "/ca.pem").c_str());
  kept.enable_server_certificate_verification(true);
  kept.set_keep_alive(true);
  auto r = kept.Get("/api/v1/sa/info", {{"Authorization", "Bearer " + s.token}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const int idle = idleConnection(s.port);
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the server take it up

  kill(s.child.pid, SIGTERM);
  EXPECT_EQ(waitExit(s.child.pid, 250), 0);
  ::close(idle);
}

// Each connection the server waits on (here until its read timeout) must not keep a real
// request waiting. With a fixed pool of a few dozen threads, 200 idle connections kept the
// request below queued for a minute, past the client's 20-second timeout.
TEST(LifecycleTest, IdleConnectionsDoNotDelayRequests) {
  TempDir tmp;
  Started s = start(tmp);
  ASSERT_GT(s.port, 0);
  std::vector<int> idle;
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    const int fd = idleConnection(s.port);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  testing::Client client(s.port, s.dir + "/ca.pem");
  EXPECT_EQ(client.Do("GET", "/api/v1/sa/info", s.token).status, 200);
  // The answer came while every idle connection was still held open, not because some
  // reached the server's 10-second read timeout and freed their place. (Past 9 seconds,
  // on a very slow machine, the check says nothing and is left out.)
  if (std::chrono::steady_clock::now() - opened < std::chrono::seconds(9)) {
    int closed = 0;
    for (int fd : idle) {
      char b;
      if (::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++closed;
    }
    EXPECT_EQ(closed, 0);
  }

  kill(s.child.pid, SIGTERM);
  EXPECT_EQ(waitExit(s.child.pid, 250), 0);
  for (int fd : idle) ::close(fd);
}

TEST(LifecycleTest, RefusesNonLoopbackAddresses) {
  TempDir tmp;
  Child c = spawn({"--dir", tmp.Path() + "/state", "--addr", "0.0.0.0:0"}, tmp.Path() + "/err");
  EXPECT_EQ(waitExit(c.pid), 2);
  EXPECT_NE(ReadFile(c.errPath).find("loopback addresses only"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "/state"));
}

}  // namespace
}  // namespace torv::sandbox
