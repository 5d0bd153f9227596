// mcp_test_server serves the fixture over stdio until the input ends or SIGINT/SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "base/context.h"
#include "mcp_fixture.h"

int main() {
  using namespace torv;
  // Block the stop signals in every thread; one thread takes them with sigwait and ends
  // the serving context, as the real program does.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto out = mcp::ReserveStdout();
  if (!out) {
    std::fprintf(stderr, "mcp_test_server: %s\n", out.error().Text().c_str());
    return 1;
  }
  auto srv = mcp::fixture::NewServer();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread watcher([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });

  mcp::StdioOptions opts;
  opts.outFD = *out;
  opts.errorLogger = [](std::string_view line) {
    std::fprintf(stderr, "mcp_test_server mcp: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  base::Error err = srv->RunStdio(ctx, opts);
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  if (err && !base::Is(err, base::Canceled())) {
    std::fprintf(stderr, "mcp_test_server: %s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
