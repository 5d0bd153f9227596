#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcp/pipe_testing.h"
#include "mcp/server.h"
#include "mcp/internal/session.h"

namespace torv::mcp {
namespace {

using testing::PipeClient;
using namespace std::chrono_literals;

constexpr std::string_view kSchema = R"({"type":"object","properties":{"confirm":{"type":"boolean"}}})";

// newAskingServer has one tool, "ask", that asks the user and tells what came of it; its time
// limit is the argument limitMs (default one hour).
std::unique_ptr<Server> newAskingServer() {
  auto srv = std::make_unique<Server>(Implementation{"t", "1"}, ServerOptions{"", true, true, {RecoverToolPanics()}});
  auto ask = [](const base::Context& ctx, const base::JSON& args) {
    Client* c = CallingClient();
    if (!c) return CallToolResult{"no calling client", true};
    auto limit = std::chrono::milliseconds(args.value("limitMs", 3600000));
    auto r = c->Elicit(ctx, "proceed?", kSchema, limit);
    if (!r) return CallToolResult{(base::As<NoAnswer>(r.error()) ? "no answer: " : "error: ") + r.error().Text(), true};
    return CallToolResult{r->action + " " + base::EncodeJSON(r->content).value_or("?")};
  };
  EXPECT_FALSE(srv->AddTools({{Tool{"ask", "", R"({"type":"object"})", {}}, ask}}));
  return srv;
}

std::string callAsk(int id, std::string_view args = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"ask","arguments":)" +
         std::string(args) + "}}";
}

std::string toolAnswer(int id, std::string_view text, bool isError = false) {
  std::string quoted;
  base::AppendJSONString(quoted, text);
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"content":[{"type":"text","text":)" + quoted +
         R"(}],"isError":)" + (isError ? "true" : "false") + "}}";
}

std::string question(int n) {
  return R"({"jsonrpc":"2.0","id":"torv-)" + std::to_string(n) +
         R"(","method":"elicitation/create","params":{"mode":"form","message":"proceed?","requestedSchema":)" +
         std::string(kSchema) + "}}";
}

std::string cancelled(int n, std::string_view reason) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"torv-)" + std::to_string(n) +
         R"(","reason":")" + std::string(reason) + "\"}}";
}

std::set<std::string> readAll(PipeClient& c) {
  std::set<std::string> out;
  while (auto l = c.ReadLine()) out.insert(*l);
  return out;
}

void initializeWith(PipeClient& c, std::string_view capabilities = R"({"elicitation":{}})") {
  c.Send(std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":)") +
         std::string(capabilities) + "}}");
  auto got = c.ReadLine();
  ASSERT_TRUE(got);
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

// The reader hands answers over without waiting: a ping is answered while the question is
// open, answers with ids that are not ours change nothing, and the right one ends the wait.
TEST(Outgoing, AnswersReachTheirRequest) {
  auto srv = newAskingServer();
  std::vector<std::string> logged;
  std::mutex logMu;
  StdioOptions opts;
  opts.errorLogger = [&](std::string_view l) {
    std::lock_guard lk(logMu);
    logged.emplace_back(l);
  };
  PipeClient c(*srv, opts);
  initializeWith(c);
  c.Send(callAsk(1));
  EXPECT_EQ(c.ReadLine(), question(1));
  c.Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(c.ReadLine(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  for (const char* stray : {R"({"jsonrpc":"2.0","id":"torv-9","result":{"action":"decline"}})",
                            R"({"jsonrpc":"2.0","id":1,"result":{"action":"decline"}})",
                            R"({"jsonrpc":"2.0","id":"1","error":{"code":-1,"message":"x"}})"}) {
    c.Send(stray);
  }
  c.Send(R"({"jsonrpc":"2.0","id":"torv-1","result":{"action":"accept","content":{"confirm":true}}})");
  EXPECT_EQ(c.ReadLine(), toolAnswer(1, R"(accept {"confirm":true})"));
  // The next question gets the next id; an error answer is the call's error.
  c.Send(callAsk(3));
  EXPECT_EQ(c.ReadLine(), question(2));
  c.Send(R"({"jsonrpc":"2.0","id":"torv-2","error":{"code":-32601,"message":"method not found"}})");
  EXPECT_EQ(c.ReadLine(), toolAnswer(3, "error: the client answered with an error -32601: method not found", true));
  c.Send(callAsk(4));
  EXPECT_EQ(c.ReadLine(), question(3));
  c.Send(R"({"jsonrpc":"2.0","id":"torv-3","result":{"action":"maybe"}})");
  EXPECT_EQ(c.ReadLine(),
            toolAnswer(4, "error: the client's answer is not an elicitation result: unknown action \"maybe\"", true));
  c.CloseInput();
  EXPECT_FALSE(c.Wait());
  std::lock_guard lk(logMu);
  EXPECT_EQ(logged, (std::vector<std::string>{"an answer for the unknown request id \"torv-9\" was ignored",
                                              "an answer for the unknown request id 1 was ignored",
                                              "an answer for the unknown request id \"1\" was ignored"}));
}

// A wait ends with the call's cancellation, its own time limit or the end of input; the
// first two withdraw the question from the client.
TEST(Outgoing, WaitsEnd) {
  auto srv = newAskingServer();
  PipeClient c(*srv);
  initializeWith(c);

  c.Send(callAsk(1));
  EXPECT_EQ(c.ReadLine(), question(1));
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_EQ(c.ReadLine(), cancelled(1, "the tool call ended"));

  c.Send(callAsk(2, R"({"limitMs":50})"));
  EXPECT_EQ(c.ReadLine(), question(2));
  EXPECT_EQ(c.ReadLine(), cancelled(2, "no answer in time"));
  EXPECT_EQ(c.ReadLine(), toolAnswer(2, "no answer: no answer from the client within 50 ms", true));
  // An answer after the time limit finds nothing to go to.
  c.Send(R"({"jsonrpc":"2.0","id":"torv-2","result":{"action":"accept"}})");

  c.Send(callAsk(3));
  EXPECT_EQ(c.ReadLine(), question(3));
  c.CloseInput();
  EXPECT_EQ(c.ReadLine(), toolAnswer(3, "error: the client closed its input before answering", true));
  EXPECT_FALSE(c.Wait());
  EXPECT_FALSE(c.ReadLine(1s));
}

// An answer larger than the bound is refused for its request, which still ends.
TEST(Outgoing, OversizedAnswer) {
  auto srv = newAskingServer();
  PipeClient c(*srv);
  initializeWith(c);
  c.Send(callAsk(1));
  EXPECT_EQ(c.ReadLine(), question(1));
  c.Send(R"({"jsonrpc":"2.0","id":"torv-1","result":{"action":"accept","content":{"x":")" + std::string(MaxAnswerBytes, 'x') +
         "\"}}}");
  EXPECT_EQ(c.ReadLine(), toolAnswer(1, "error: the client's answer is larger than 65536 bytes", true));
}

// Only a client that declared form elicitation, in a version that has it, is asked; the
// mode member is sent only where the version has modes.
TEST(Outgoing, DeclaredCapabilities) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"can", "", R"({"type":"object"})", {}}, [](const base::Context&, const base::JSON&) {
                                Client* c = CallingClient();
                                return CallToolResult{c && c->CanElicit() ? "yes" : "no"};
                              }}}));
  struct Case {
    const char* version;
    const char* capabilities;
    bool can;
  };
  const Case cases[] = {
      {"2025-11-25", R"({"elicitation":{}})", true},
      {"2025-11-25", R"({"elicitation":{"form":{}}})", true},
      {"2025-11-25", R"({"elicitation":{"form":{},"url":{}}})", true},
      {"2025-11-25", R"({"elicitation":{"url":{}}})", false},
      {"2025-11-25", R"({"elicitation":true})", false},
      {"2025-11-25", R"({"sampling":{}})", false},
      {"2025-11-25", "null", false},
      {"2025-06-18", R"({"elicitation":{}})", true},
      {"2025-06-18", R"({"elicitation":{"url":{}}})", true},
      {"2025-03-26", R"({"elicitation":{}})", false},
      {"2024-11-05", R"({"elicitation":{}})", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.version) + " " + k.capabilities);
    std::vector<std::string> out;
    internal::Session s(internal::Access::state(srv), base::Context::Background(),
                        {[&](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}});
    s.HandleLine(std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") + k.version +
                 R"(","capabilities":)" + k.capabilities + "}}");
    s.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"can"}})");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], toolAnswer(1, k.can ? "yes" : "no"));
  }
  // Outside a handler there is no calling client.
  EXPECT_EQ(CallingClient(), nullptr);

  // 2025-06-18 has no modes: the question goes without one.
  std::vector<std::string> out;
  internal::Session s(internal::Access::state(srv), base::Context::Background(),
                      {[&](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}});
  s.HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}}}})");
  auto r = s.ClientView().Elicit(base::Context::Background(), "m", kSchema, 1ms);
  ASSERT_FALSE(r);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":"torv-1","method":"elicitation/create","params":{"message":"m","requestedSchema":)" +
                        std::string(kSchema) + "}}");
  s.EndOfInput();
  r = s.ClientView().Elicit(base::Context::Background(), "m", kSchema, 1h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "the client closed its input");
}

// Questions beyond the bound are refused at once, not queued.
TEST(Outgoing, BoundedQuestions) {
  auto srv = newAskingServer();
  StdioOptions opts;
  opts.workers = static_cast<int>(MaxOutgoing) + 1;
  opts.questions = 0;
  PipeClient c(*srv, opts);
  initializeWith(c);
  for (size_t i = 1; i <= MaxOutgoing; ++i) c.Send(callAsk(static_cast<int>(i)));
  for (size_t i = 1; i <= MaxOutgoing; ++i) ASSERT_TRUE(c.ReadLine());
  int extra = static_cast<int>(MaxOutgoing) + 1;
  c.Send(callAsk(extra));
  EXPECT_EQ(c.ReadLine(), toolAnswer(extra, "error: too many requests to the client are waiting for answers", true));
  c.CloseInput();
  for (size_t i = 1; i <= MaxOutgoing; ++i) ASSERT_TRUE(c.ReadLine());
  EXPECT_FALSE(c.Wait());
}

// A question holds its worker until the user answers, so only a few may wait: the next is
// refused at once, and other calls find free workers meanwhile.
TEST(Outgoing, QuestionsLeaveWorkersForOtherCalls) {
  auto srv = newAskingServer();
  ASSERT_FALSE(srv->AddTools({{Tool{"echo", "", R"({"type":"object"})", {}},
                               [](const base::Context&, const base::JSON&) { return CallToolResult{"echo"}; }}}));
  PipeClient c(*srv);  // five workers, two questions
  initializeWith(c);
  c.Send(callAsk(1));
  EXPECT_EQ(c.ReadLine(), question(1));
  c.Send(callAsk(2));
  EXPECT_EQ(c.ReadLine(), question(2));
  c.Send(callAsk(3));
  EXPECT_EQ(c.ReadLine(), toolAnswer(3, "error: 2 questions to the user already wait for an answer; answer one, then try again", true));
  std::set<std::string> echoes, want;
  for (int id = 4; id <= 9; ++id) {
    c.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"echo"}})");
    want.insert(toolAnswer(id, "echo"));
  }
  for (size_t i = 0; i < want.size(); ++i) echoes.insert(c.ReadLine().value_or("none"));
  EXPECT_EQ(echoes, want);
  // An answered question makes room for the next.
  c.Send(R"({"jsonrpc":"2.0","id":"torv-1","result":{"action":"decline"}})");
  EXPECT_EQ(c.ReadLine(), toolAnswer(1, "decline {}"));
  c.Send(callAsk(10));
  EXPECT_EQ(c.ReadLine(), question(3));
  c.CloseInput();
  EXPECT_EQ(readAll(c), (std::set<std::string>{toolAnswer(2, "error: the client closed its input before answering", true),
                                               toolAnswer(10, "error: the client closed its input before answering", true)}));
  EXPECT_FALSE(c.Wait());
}

}  // namespace
}  // namespace torv::mcp
