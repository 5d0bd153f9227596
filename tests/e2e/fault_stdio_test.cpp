// torv-mcp with more calls than it can run, against a sandbox route that stalls: the
// reader keeps answering pings and cancellations at once, calls past the bounds are refused
// at once, big calls cannot pile up memory, and calls that have not started when the input
// ends are never sent to the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>

#include "base/json.h"
#include "e2e/harness.h"
#include "e2e/suite.h"

namespace torv::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* busyText = "the adapter is busy: too many calls waiting; try again shortly";
constexpr const char* notStartedText = "the adapter is shutting down: the call was not started";

std::string listUsers(int id) { return Rpc(id, "tools/call", {{"name", "list_users"}, {"arguments", {{"limit", 1}}}}); }

std::string cancelled(int id) {
  return base::EncodeJSON(base::JSON{{"jsonrpc", "2.0"},
                                     {"method", "notifications/cancelled"},
                                     {"params", {{"requestId", id}, {"reason", "enough"}}}})
      .value_or("");
}

// answers maps each answered id to its answer lines, in the order written.
std::map<int, std::vector<base::JSON>> answers(const std::vector<std::string>& lines) {
  std::map<int, std::vector<base::JSON>> out;
  for (const auto& line : lines) {
    auto msg = base::ParseJSON(line);
    if (msg && msg->is_object() && msg->contains("id") && (*msg)["id"].is_number()) {
      out[(*msg)["id"].get<int>()].push_back(*msg);
    }
  }
  return out;
}

std::string errorText(const base::JSON& answer) {
  if (!answer.contains("error")) return "";
  EXPECT_EQ(answer["error"]["code"], -32603) << answer.dump();
  return answer["error"].value("message", "");
}

// requestsTo counts the requests for `path` in the sandbox's log.
size_t requestsTo(const Sandbox& sb, const std::string& path) {
  std::string log = sb.Log();
  size_t n = 0;
  for (size_t at = log.find(path); at != std::string::npos; at = log.find(path, at + 1)) ++n;
  return n;
}

// peakMemory is the child's VmHWM in bytes, 0 when it cannot be read.
size_t peakMemory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

class StdioFaults : public SandboxSuite {};

// 110 calls on a stalled route: five run, a hundred wait, the rest are refused at once.
// Pings and cancellations meanwhile are handled at once, and a cancelled waiting call is
// never answered.
TEST_F(StdioFaults, PingsAndCancellationsAreHandledWhileTheQueueIsFull) {
  sb_->SetFaults(R"({"GET /adm/users":{"delayMs":10000}})");
  auto p = serving();
  for (int id = 100; id < 210; ++id) p->Send(listUsers(id));
  auto sent = Clock::now();
  p->Send(Rpc(1000, "ping", base::JSON::object()));
  EXPECT_NE(Await(*p, 1000, 30s), "");
  // Generous for a loaded machine under sanitizers; a reader that waits for a worker takes
  // the whole 10 s of the stalled calls.
  EXPECT_LT(Clock::now() - sent, 3s) << "the ping waited for the calls";

  // Calls 150..154 wait for a worker whichever five run and whichever are refused.
  for (int id = 150; id < 155; ++id) p->Send(cancelled(id));
  sent = Clock::now();
  p->Send(Rpc(1001, "ping", base::JSON::object()));
  EXPECT_NE(Await(*p, 1001, 30s), "");
  EXPECT_LT(Clock::now() - sent, 3s) << "the ping waited for the calls";

  auto before = answers(p->Lines());
  size_t busy = 0;
  for (const auto& [id, list] : before) {
    if (id >= 1000 || id == 1) continue;
    ASSERT_EQ(list.size(), 1u) << "answers to " << id;
    EXPECT_EQ(errorText(list[0]), busyText) << list[0].dump();
    ++busy;
  }
  // Five running and a hundred waiting fit; the rest found no room.
  EXPECT_GE(busy, 5u);
  EXPECT_LE(busy, 10u);

  ASSERT_EQ(::kill(p->Pid(), SIGTERM), 0);
  EXPECT_EQ(p->Wait(60s), 0) << p->Err();
  auto all = answers(p->Lines());
  for (int id = 100; id < 210; ++id) {
    size_t n = all.contains(id) ? all[id].size() : 0;
    EXPECT_EQ(n, id >= 150 && id < 155 ? 0u : 1u) << "answers to " << id;
  }
}

// The input ends with five calls running and twenty waiting: the five finish, the twenty
// are answered at once and never reach the server, and the process ends.
TEST_F(StdioFaults, EndOfInputSendsNoCallThatHasNotStarted) {
  // A route of its own: the stalled requests of the other tests are logged when they end.
  sb_->SetFaults(R"({"GET /adm/sessions":{"delayMs":3000}})");
  const size_t requestsBefore = requestsTo(*sb_, "GET /api/v1/adm/sessions");
  auto p = serving();
  for (int id = 100; id < 125; ++id) p->Send(Rpc(id, "tools/call", {{"name", "list_sessions"}, {"arguments", base::JSON::object()}}));
  p->Send(Rpc(1000, "ping", base::JSON::object()));
  EXPECT_NE(Await(*p, 1000, 30s), "");
  auto closed = Clock::now();
  p->CloseInput();
  EXPECT_EQ(p->Wait(60s), 0) << p->Err();
  // Five calls of three seconds at most, not twenty-five one after the other.
  EXPECT_LT(Clock::now() - closed, 12s);

  auto all = answers(p->Lines());
  size_t results = 0;
  for (int id = 100; id < 125; ++id) {
    ASSERT_EQ(all[id].size(), 1u) << "answers to " << id;
    const auto& a = all[id][0];
    if (a.contains("result")) {
      EXPECT_FALSE(a["result"].value("isError", true)) << a.dump();
      ++results;
    } else {
      EXPECT_EQ(errorText(a), notStartedText) << a.dump();
    }
  }
  EXPECT_LE(results, 5u);
  // The sandbox logs a request once it has answered it; the adapter waited for those.
  size_t sentToServer = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    sentToServer = requestsTo(*sb_, "GET /api/v1/adm/sessions") - requestsBefore;
    if (sentToServer >= results) break;
  }
  EXPECT_EQ(sentToServer, results);
}

// Big calls on a stalled route: what waits is bounded in bytes, so memory stays far below
// what the same calls would hold if they all waited, and what a huge line took is handed
// back.
TEST_F(StdioFaults, BigWaitingCallsKeepMemoryBounded) {
  sb_->SetFaults(R"({"GET /adm/users":{"delayMs":60000}})");
  auto p = serving();
  // About 3 MB of text each, below the line limit, and ten times that once parsed.
  std::string pad = "[";
  for (int i = 0; i < 1'500'000; ++i) pad += i == 0 ? "0" : ",0";
  pad += "]";
  constexpr int calls = 24;
  for (int id = 100; id < 100 + calls; ++id) {
    p->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
            R"(,"method":"tools/call","params":{"name":"list_users","arguments":{"limit":1,"pad":)" + pad + "}}}");
  }
  p->Send(Rpc(1000, "ping", base::JSON::object()));
  EXPECT_NE(Await(*p, 1000, 120s), "");
  size_t peak = peakMemory(p->Pid());
  auto all = answers(p->Lines());
  size_t busy = 0;
  for (const auto& [id, list] : all) {
    if (id >= 100 && id < 100 + calls && errorText(list[0]) == busyText) ++busy;
  }
  // Only a few fit in the budget (the adapter's own 30 s request limit frees room now and
  // then on a slow machine); had all 24 waited they would have held about 1 GB.
  EXPECT_GT(busy, 0u);
  RecordProperty("VmHWM", std::to_string(peak));
  EXPECT_GT(peak, 0u);
#if defined(__SANITIZE_ADDRESS__)
  const size_t bound = size_t{1200} << 20;  // the sanitizer keeps freed memory for a while
#else
  const size_t bound = size_t{600} << 20;
#endif
  EXPECT_LT(peak, bound) << "VmHWM";
  ASSERT_EQ(::kill(p->Pid(), SIGTERM), 0);
  EXPECT_EQ(p->Wait(60s), 0) << p->Err();
}

// Arguments that are not an object count as none: the tool answers what it lacks, as a
// tool result.
TEST_F(StdioFaults, ArgumentsThatAreNotAnObjectGiveTheToolsOwnAnswer) {
  auto p = serving();
  const base::JSON shapes[] = {base::JSON::array({1, 2}), "id", 7, true};
  int id = 10;
  for (const auto& args : shapes) {
    SCOPED_TRACE(args.dump());
    p->Send(Rpc(id, "tools/call", {{"name", "get_user"}, {"arguments", args}}));
    auto line = Await(*p, id++, 30s);
    auto msg = base::ParseJSON(line);
    ASSERT_TRUE(msg && msg->contains("result")) << line;
    EXPECT_TRUE((*msg)["result"]["isError"].get<bool>()) << line;
    EXPECT_NE((*msg)["result"]["content"][0]["text"].get<std::string>().find("the argument id is required"),
              std::string::npos)
        << line;
  }
  p->CloseInput();
  EXPECT_EQ(p->Wait(30s), 0) << p->Err();
}

}  // namespace
}  // namespace torv::e2e
