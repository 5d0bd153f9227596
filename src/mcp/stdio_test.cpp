#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "mcp/pipe_testing.h"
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

std::string failure(int id, std::string_view message) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":-32603,"message":")" + std::string(message) +
         "\"}}";
}
const std::string busy = "the adapter is busy: too many calls waiting; try again shortly";
const std::string notStarted = "the adapter is shutting down: the call was not started";

std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) + "}}";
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
  StdioOptions opts;
  opts.workers = 1;
  PipeClient c(*srv, opts);
  initialize(c);
  c.Send(call(1, "block"));
  gate.waitStarted(1);
  c.Send(call(2, "block"));
  c.Send(ping(3));
  EXPECT_EQ(c.ReadLine(), pong(3));
  c.Cancel();
  base::Error err = c.Wait();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
  EXPECT_EQ(gate.sawCancel, 1);
  EXPECT_EQ(gate.started, 1);
  // The call in progress still answered: its context ended with serving. The one waiting
  // never started.
  EXPECT_EQ(readLines(c, 2), (std::set<std::string>{answer(1, "canceled", true), failure(2, notStarted)}));
}

TEST(Stdio, EndOfInputStartsNoWaitingCall) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.workers = 1;
  PipeClient c(*srv, opts);
  initialize(c);
  c.Send(call(1, "block"));
  gate.waitStarted(1);
  c.Send(call(2, "block"));
  c.Send(call(3, "echo"));
  c.CloseInput();
  // Answered while the running call still holds the only worker: they never start.
  EXPECT_EQ(readLines(c, 2), (std::set<std::string>{failure(2, notStarted), failure(3, notStarted)}));
  gate.release();
  EXPECT_EQ(c.ReadLine(), answer(1, "released"));
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine());
  EXPECT_EQ(gate.started, 1);
}

// The reader never waits for a worker: past the bounds a call is refused at once, and
// pings and cancellations are handled whatever the workers do.
TEST(Stdio, FullQueueAnswersBusyAtOnce) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.workers = 1;
  opts.queue = 2;
  opts.callBytes = 400;
  PipeClient c(*srv, opts);
  initialize(c);
  c.Send(call(1, "block"));
  gate.waitStarted(1);
  c.Send(call(2, "block"));
  std::string big = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
                    std::string(300, 'x') + "\"}}}";
  c.Send(big);  // the bytes: three calls would hold more than 400
  EXPECT_EQ(c.ReadLine(), failure(3, busy));
  c.Send(call(4, "block"));
  c.Send(call(5, "echo"));  // the count: two wait already
  EXPECT_EQ(c.ReadLine(), failure(5, busy));
  c.Send(ping(6));
  EXPECT_EQ(c.ReadLine(), pong(6));
  // A waiting call that is cancelled leaves the queue: never run, never answered, and its
  // place is free again.
  c.Send(cancel(2));
  c.Send(call(7, "block"));
  c.Send(ping(8));
  EXPECT_EQ(c.ReadLine(), pong(8));
  gate.release();
  EXPECT_EQ(readLines(c, 3), (std::set<std::string>{answer(1, "released"), answer(4, "released"), answer(7, "released")}));
  // Room again once the calls have ended: the budget is given back a moment after the
  // last answer is written, so a client that is refused tries again.
  std::optional<std::string> got;
  for (int i = 0; i < 200 && (!got || *got == failure(3, busy)); ++i) {
    if (got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c.Send(big);
    got = c.ReadLine();
  }
  EXPECT_EQ(got, answer(3, "{\\\"x\\\":\\\"" + std::string(300, 'x') + "\\\"}"));
  c.CloseInput();
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine());
  EXPECT_EQ(gate.started, 3);
}

// A batch answers once all its calls have: a call withdrawn by the client while it waited
// for a worker counts as answered (with nothing), and the rest still arrive as one array.
TEST(Stdio, BatchAnswersWhenAWaitingCallIsCancelled) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.workers = 1;
  PipeClient c(*srv, opts);
  c.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  ASSERT_TRUE(c.ReadLine());
  c.Send("[" + call(1, "block") + "," + call(2, "echo") + "," + call(3, "echo") + "]");
  gate.waitStarted(1);
  c.Send(cancel(2));
  c.Send(ping(4));
  EXPECT_EQ(c.ReadLine(), pong(4));
  gate.release();
  EXPECT_EQ(c.ReadLine(), "[" + answer(1, "released") + "," + answer(3, "{}") + "]");
  c.CloseInput();
  EXPECT_FALSE(c.Wait());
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
  EXPECT_EQ(err.Text(), "writing to stdout: broken pipe");
  std::lock_guard lk(mu);
  EXPECT_EQ(logged, std::vector<std::string>{"writing to stdout: broken pipe"});
}

// Answers larger than the pipe wait for room and arrive whole; a client that stops
// reading holds the writer only until serving stops.
TEST(Stdio, AnswersWaitForRoomUntilServingStops) {
  Gate gate;
  auto srv = newServer(gate);
  PipeClient c(*srv);
  initialize(c);
  const std::string text(300 * 1024, 'x');  // several times what a pipe holds
  auto bigCall = [&](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":{"x":")" +
           text + "\"}}}";
  };
  c.Send(bigCall(1));
  c.Send(ping(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the writer meets a full pipe
  // Lines stay whole whichever comes first.
  EXPECT_EQ(readLines(c, 2), (std::set<std::string>{answer(1, "{\\\"x\\\":\\\"" + text + "\\\"}"), pong(2)}));
  c.Send(bigCall(3));
  c.Send(bigCall(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.Cancel();
  base::Error err = c.Wait();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
}

TEST(Stdio, ConcurrentCallsAnswerOnceEach) {
  Gate gate;
  auto srv = newServer(gate);
  StdioOptions opts;
  opts.queue = 2;  // most of the burst is refused, or still waits when the input ends
  PipeClient c(*srv, opts);
  initialize(c);
  // Each id has exactly one answer, and it is one of these.
  std::map<int, std::set<std::string>> allowed;
  std::string burst;
  for (int id = 1; id <= 200; ++id) {
    std::string arg = "{\"n\":" + std::to_string(id) + "}";
    burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + arg + "}}\n";
    allowed[id] = {answer(id, "{\\\"n\\\":" + std::to_string(id) + "}"), failure(id, busy), failure(id, notStarted)};
    if (id % 50 == 0) burst += ping(1000 + id) + "\n", allowed[1000 + id] = {pong(1000 + id)};
  }
  c.SendRaw(burst);
  c.CloseInput();
  std::map<int, int> answers;
  while (auto line = c.ReadLine()) {
    auto msg = base::ParseJSON(*line);
    ASSERT_TRUE(msg && msg->contains("id")) << *line;
    int id = (*msg)["id"].get<int>();
    ++answers[id];
    EXPECT_TRUE(allowed[id].contains(*line)) << *line;
  }
  EXPECT_EQ(answers.size(), allowed.size());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << "answers to " << id;
  EXPECT_FALSE(c.Wait());
}

}  // namespace
}  // namespace torv::mcp
