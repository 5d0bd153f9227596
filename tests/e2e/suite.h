#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "e2e/harness.h"

namespace torv::e2e {

// SandboxSuite is the fixture of the suites that drive torv-mcp against one torv-sandbox:
// the sandbox lives for the whole suite (starting one takes a while), its faults are cleared
// after every test, and each adapter run gets its own log file in a private directory.
class SandboxSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A test that writes to an adapter which has already ended must see a failed write,
    // not die of it.
    ::signal(SIGPIPE, SIG_IGN);
    sb_ = new Sandbox();
  }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  void TearDown() override { sb_->ClearFaults(); }

  // errPath is a fresh file for the standard error of the next adapter run.
  std::string errPath() { return tmp_.Path() + "/adapter-" + std::to_string(++runs_) + ".err"; }

  // serving starts the adapter for the named token and completes the handshake.
  std::unique_ptr<Process> serving(const std::string& token = "adm-full") {
    auto p = StartAdapter({}, AdapterEnv(*sb_, token), errPath());
    EXPECT_NE(Initialize(*p), "") << p->Err();
    return p;
  }

  static inline Sandbox* sb_ = nullptr;
  TempDir tmp_;
  int runs_ = 0;
};

}  // namespace torv::e2e
