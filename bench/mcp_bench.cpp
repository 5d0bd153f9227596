// Round trips per second through the stdio loop of a child process: ping (answered on the
// reader thread), a trivial tool call (through the worker pool) and a tool list, each in the
// legacy session and, where the era has it, as a stateless request of 2026-07-28. The child is the
// framework's test server, named by MCP_TEST_SERVER (or the build's default path).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

#ifndef MCP_TEST_SERVER_PATH
#define MCP_TEST_SERVER_PATH ""
#endif

class Child {
 public:
  bool Start() {
    const char* path = std::getenv("MCP_TEST_SERVER");
    if (!path || !*path) path = MCP_TEST_SERVER_PATH;
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(path), nullptr};
    int rc = posix_spawn(&pid_, path, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) return false;
    to_ = in[1];
    from_ = out[0];
    return RoundTrip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})") &&
           Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Child() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    if (from_ >= 0) close(from_);
  }
  bool Send(const std::string& line) {
    std::string s = line + "\n";
    return write(to_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // RoundTrip sends one request and reads one answer line.
  bool RoundTrip(const std::string& line) {
    if (!Send(line)) return false;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

void run(benchmark::State& state, const std::string& request) {
  Child child;
  if (!child.Start()) {
    state.SkipWithError("cannot start the test server (set MCP_TEST_SERVER)");
    return;
  }
  for (auto _ : state) {
    if (!child.RoundTrip(request)) {
      state.SkipWithError("the test server stopped answering");
      return;
    }
  }
  state.counters["round_trips/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ping(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); }
void BM_ToolCall(benchmark::State& state) {
  run(state, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
}

// The same call and a tool list as a stateless request, which carries its own version and
// capabilities and gets a longer result, beside the legacy session's.
constexpr const char* modernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
void BM_ToolCallModern(benchmark::State& state) {
  run(state, std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"},)") +
                 modernMeta + "}}");
}
void BM_ToolsList(benchmark::State& state) { run(state, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"); }
void BM_ToolsListModern(benchmark::State& state) {
  run(state, std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{)") + modernMeta + "}}");
}

BENCHMARK(BM_Ping)->UseRealTime();
BENCHMARK(BM_ToolCall)->UseRealTime();
BENCHMARK(BM_ToolCallModern)->UseRealTime();
BENCHMARK(BM_ToolsList)->UseRealTime();
BENCHMARK(BM_ToolsListModern)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
