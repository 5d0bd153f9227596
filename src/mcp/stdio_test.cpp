#include <condition_variable>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/pipetest.h"
#include "mcp/server.h"

namespace torv::mcp {
namespace {

using testing::PipeClient;

// Gate holds "block" calls until it opens or their context ends.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int sawCancel = 0;
  bool open = false;

  void waitStarted(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

std::unique_ptr<Server> newServer(Gate& gate) {
  auto srv = std::make_unique<Server>(Implementation{"t", "1"}, ServerOptions{"", true, true, {RecoverToolPanics()}});
  std::vector<std::pair<Tool, ToolHandler>> tools;
  tools.push_back({Tool{"echo", "", R"({"type":"object"})", {}},
                   [](const base::Context&, const base::JSON& args) { return CallToolResult{base::EncodeJSON(args).value_or("")}; }});
  tools.push_back({Tool{"block", "", R"({"type":"object"})", {}}, [&gate](const base::Context& ctx, const base::JSON&) {
                     // Registered outside the lock: the callback takes it.
                     auto cb = ctx.OnDone([&gate] {
                       std::lock_guard l(gate.mu);
                       gate.cv.notify_all();
                     });
                     std::unique_lock lk(gate.mu);
                     ++gate.started;
                     gate.cv.notify_all();
                     gate.cv.wait(lk, [&] { return gate.open || ctx.IsDone(); });
                     if (ctx.IsDone()) {
                       ++gate.sawCancel;
                       return CallToolResult{"canceled", true};
                     }
                     return CallToolResult{"released"};
                   }});
  EXPECT_FALSE(srv->AddTools(std::move(tools)));
  return srv;
}

std::string call(int id, std::string_view tool) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + std::string(tool) + "\"}}";
}

std::string answer(int id, std::string_view text, bool isError = false) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":")" +
         std::string(text) + R"("}],"isError":)" + (isError ? "true" : "false") + "}}";
}

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }
std::string pong(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})"; }

void initialize(PipeClient& c, bool notify = true) {
  c.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  auto got = c.ReadLine();
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->starts_with(R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-11-25")")) << *got;
  if (notify) c.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

std::set<std::string> readLines(PipeClient& c, size_t n) {
  std::set<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    auto l = c.ReadLine();
    if (!l) break;
    out.insert(*l);
  }
  return out;
}

TEST(Stdio, EndOfInputWaitsForCallsInFlight) {
  Gate gate;
  auto srv = newServer(gate);
  PipeClient c(*srv);
  initialize(c);
  for (int id = 1; id <= 3; ++id) c.Send(call(id, "block"));
  gate.waitStarted(3);
  c.CloseInput();
  gate.release();
  EXPECT_EQ(readLines(c, 3), (std::set<std::string>{answer(1, "released"), answer(2, "released"), answer(3, "released")}));
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine());
}

TEST(Stdio, PingWhileWorkersAreBusyAndCancelledCallsStayUnanswered) {
  Gate gate;
  auto srv = newServer(gate);
  PipeClient c(*srv);
  initialize(c);
  for (int id = 1; id <= 5; ++id) c.Send(call(id, "block"));
  gate.waitStarted(5);
  c.Send(ping(6));
  EXPECT_EQ(c.ReadLine(), pong(6));
  // One cancelled by its integer id, one written as 2.0; both end and neither answers.
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2.0}})");
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"1"}})");
  c.Send(ping(7));
  EXPECT_EQ(c.ReadLine(), pong(7));
  gate.release();
  c.CloseInput();
  EXPECT_EQ(readLines(c, 3), (std::set<std::string>{answer(3, "released"), answer(4, "released"), answer(5, "released")}));
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine());
  EXPECT_EQ(gate.sawCancel, 2);
}

TEST(Stdio, CancelledContextStopsServing) {
  Gate gate;
  auto srv = newServer(gate);
  PipeClient c(*srv);
  initialize(c);
  c.Send(call(1, "block"));
  gate.waitStarted(1);
  c.Cancel();
  base::Error err = c.Wait();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
  EXPECT_EQ(gate.sawCancel, 1);
  // The call in progress still answered: its context ended with serving.
  EXPECT_EQ(c.ReadLine(), answer(1, "canceled", true));
}

TEST(Stdio, ToolListChangedOnlyForInitializedClients) {
  Gate gate;
  auto srv = newServer(gate);
  auto extra = [](std::string name) {
    return std::pair<Tool, ToolHandler>{Tool{std::move(name), "", R"({"type":"object"})", {}},
                                        [](const base::Context&, const base::JSON&) { return CallToolResult{}; }};
  };
  const std::string changed = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
  PipeClient c(*srv);
  initialize(c, false);
  ASSERT_FALSE(srv->AddTools({extra("a")}));
  c.Send(ping(1));
  EXPECT_EQ(c.ReadLine(), pong(1));  // nothing before it
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.Send(ping(2));
  EXPECT_EQ(c.ReadLine(), pong(2));
  ASSERT_FALSE(srv->AddTools({extra("b"), extra("c")}));
  EXPECT_EQ(c.ReadLine(), changed);
  ASSERT_FALSE(srv->AddTools({}));
  srv->RemoveTools({"nope"});
  srv->RemoveTools({"a", "b", "nope"});
  EXPECT_EQ(c.ReadLine(), changed);
  c.Send(ping(3));
  EXPECT_EQ(c.ReadLine(), pong(3));
  EXPECT_EQ(srv->ToolNames(), (std::vector<std::string>{"block", "c", "echo"}));
}

TEST(Stdio, LineFraming) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.maxLine = 200;
  PipeClient c(*srv, opts);
  c.SendRaw("\n\r\n  \n" + ping(1) + "\r\n");
  EXPECT_EQ(c.ReadLine(), pong(1));
  std::string split = ping(2) + "\n";
  c.SendRaw(split.substr(0, 10));
  c.SendRaw(split.substr(10));
  EXPECT_EQ(c.ReadLine(), pong(2));
  // A line over the limit is answered once and skipped to its end, also across writes.
  c.SendRaw(std::string(150, 'x'));
  c.SendRaw(std::string(150, 'x') + "\n" + ping(3) + "\n");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"invalid request: line longer than 200 bytes"}})");
  EXPECT_EQ(c.ReadLine(), pong(3));
  c.SendRaw(ping(4));  // no newline before the end
  c.CloseInput();
  EXPECT_EQ(c.ReadLine(), pong(4));
  EXPECT_FALSE(c.Wait());
}

TEST(Stdio, ClosedStdoutIsAnError) {
  Gate gate;
  auto srv = newServer(gate);
  std::vector<std::string> logged;
  std::mutex mu;
  StdioOptions opts;
  opts.errorLogger = [&](std::string_view l) {
    std::lock_guard lk(mu);
    logged.emplace_back(l);
  };
  PipeClient c(*srv, opts);
  c.CloseOutput();
  c.Send(ping(1));
  base::Error err = c.Wait();
  EXPECT_EQ(err.Text(), "writing to stdout: Broken pipe");
  std::lock_guard lk(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"writing to stdout: Broken pipe"});
}

TEST(Stdio, ConcurrentCallsAnswerOnceEach) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.queue = 2;  // the reader waits for room instead of queueing without bound
  PipeClient c(*srv, opts);
  initialize(c);
  std::set<std::string> want;
  std::string burst;
  for (int id = 1; id <= 200; ++id) {
    std::string arg = "{\"n\":" + std::to_string(id) + "}";
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + arg + "}}\n";
    want.insert(answer(id, "{\\\"n\\\":" + std::to_string(id) + "}"));
    if (id % 50 == 0) burst += ping(1000 + id) + "\n", want.insert(pong(1000 + id));
  }
  c.SendRaw(burst);
  c.CloseInput();
  EXPECT_EQ(readLines(c, want.size()), want);
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine());
}

}  // namespace
}  // namespace torv::mcp
