#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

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
// still running after 20 s (it is then killed). A pid of 0 or less is no child of ours.
int waitExit(pid_t pid) {
  if (pid <= 0) {
    ADD_FAILURE() << "no child to wait for (pid " << pid << ")";
    return -1;
  }
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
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

  // A second start reuses the authority, so clients keep trusting it.
  Child again = spawn({"--dir", dir}, tmp.Path() + "/err2");
  ASSERT_TRUE(waitFor(dir + "/url"));
  EXPECT_EQ(ReadFile(dir + "/ca.pem"), ca);
  kill(again.pid, SIGINT);
  EXPECT_EQ(waitExit(again.pid), 0);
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
