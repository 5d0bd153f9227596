// torv-sandbox: a simulated Torvandel management API for demos, tests and practice.
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/options.h"
#include "sandbox/server.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = torv::sandbox::ParseOptions(args);
  if (!opts) {
    if (opts.error().Text() == "help") {
      std::fputs(torv::sandbox::Usage, stdout);
      return 0;
    }
    std::fprintf(stderr, "torv-sandbox: %s\n%s", opts.error().Text().c_str(), torv::sandbox::Usage);
    return 2;
  }
  // Signals are taken by this thread alone, through sigwait, so that every server thread
  // started below inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static std::mutex logMu;
  auto log = [](const std::string& line) {
    std::lock_guard lock(logMu);
    std::fprintf(stderr, "torv-sandbox: %s\n", line.c_str());
  };
  auto sandbox = torv::sandbox::Sandbox::Start(*opts, log);
  if (!sandbox) {
    std::fprintf(stderr, "torv-sandbox: %s\n", sandbox.error().Text().c_str());
    return 1;
  }
  log("listening on " + (*sandbox)->URL() + " (state in " + opts->dir + ")");
  int sig = 0;
  sigwait(&stopSignals, &sig);
  log("stopping");
  (*sandbox)->Stop();
  return 0;
}
