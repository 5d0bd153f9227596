// The audit trail against a hostile local user: links and files planted at the names the
// trail will use, a directory others can write, and a key file others can read or that is
// a FIFO. The trail never reaches a file it did not create, and what cannot be trusted is
// refused at start with a message saying how to fix it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "e2e/harness.h"
#include "e2e/suite.h"

namespace torv::e2e {
namespace {

class AuditFileFaults : public SandboxSuite {
 protected:
  // env is the adapter's environment with the trail in `dir` and the key in `key`.
  Env env(const std::string& dir, const std::string& key) {
    Env e = AdapterEnv(*sb_, "adm-full");
    e["TORV_MCP_AUDIT_DIR"] = dir;
    e["TORV_MCP_AUDIT_KEY_FILE"] = key;
    return e;
  }
  std::string privateKey() {
    const std::string k = tmp_.Path() + "/audit.key";
    std::ofstream(k) << "5e0c9a1f7b3d4e6a8c2b0d9f1e3a5c7b\n";
    ::chmod(k.c_str(), 0600);
    return k;
  }
};

// plantLinks puts a link to `victim` at the trail's file name of every second from a
// little before now to a minute on.
void plantLinks(const std::string& dir, const std::string& victim) {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  for (std::time_t t = now - 2; t < now + 60; ++t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "torv-mcp-audit.%Y-%m-%dT%H-%M-%S.jsonl", &tm);
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/" + name).c_str()), 0);
  }
}

TEST_F(AuditFileFaults, PlantedLinksNeverReceiveTheTrail) {
  const std::string victim = tmp_.Path() + "/victim";
  std::ofstream(victim) << "victim\n";
  const struct {
    const char* name;
    unsigned mode;
    int status;
    std::string err;  // in the log; empty: serves
  } cases[] = {
      {"a private directory", 0700, 0, ""},
      {"a directory others can write", 0777, 2, "can be written by group or others (mode 0777): make it private with chmod 700"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.Path() + "/trail-" + std::to_string(c.mode);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    plantLinks(dir, victim);
    auto p = StartAdapter({}, env(dir, privateKey()), errPath());
    if (c.status == 0) {
      EXPECT_NE(Initialize(*p), "") << p->Err();
      p->CloseInput();
    }
    EXPECT_EQ(p->Wait(30s), c.status) << p->Err();
    if (!c.err.empty()) {
      EXPECT_NE(p->Err().find(c.err), std::string::npos) << p->Err();
    }
    EXPECT_EQ(ReadFile(victim), "victim\n");
    if (c.status == 0) {
      Process verify({Binary("TORV_MCP_BIN"), "--verify-audit", dir, "--audit-key-file", privateKey()}, {}, errPath());
      EXPECT_EQ(verify.Wait(30s), 0) << verify.Err();
    }
  }
}

TEST_F(AuditFileFaults, KeyFilesThatAreNoSecretAreRefused) {
  const std::string shared = tmp_.Path() + "/shared.key";
  std::ofstream(shared) << "5e0c9a1f7b3d4e6a8c2b0d9f1e3a5c7b\n";
  ::chmod(shared.c_str(), 0644);
  const std::string fifo = tmp_.Path() + "/fifo.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = tmp_.Path() + "/trail";
  const struct {
    const char* name;
    std::string key;
    bool verify;  // --verify-audit; else serving
    std::string err;
  } cases[] = {
      {"serving, readable by others", shared, false, "(mode 0644): make it private to its owner with chmod 600 " + shared},
      {"verifying, readable by others", shared, true, "(mode 0644): make it private to its owner with chmod 600 " + shared},
      {"serving, a FIFO", fifo, false, fifo + " is not a regular file"},
      {"verifying, a FIFO", fifo, true, fifo + " is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.verify ? StartAdapter({"--verify-audit", dir, "--audit-key-file", c.key}, {}, errPath())
                      : StartAdapter({}, env(dir, c.key), errPath());
    EXPECT_EQ(p->Wait(30s), 2) << p->Err();
    EXPECT_NE(p->Err().find("reading the audit key file: "), std::string::npos) << p->Err();
    EXPECT_NE(p->Err().find(c.err), std::string::npos) << p->Err();
    EXPECT_EQ(p->Out(), "");
  }
}

}  // namespace
}  // namespace torv::e2e
