// torv-mcp against a server that stalls, breaks connections, refuses everything or changes
// the token's scope under it, and against a client that signals, hangs up or stops reading
// while calls are in flight. Whatever happens, each request gets one answer, standard
// output carries protocol lines only, the log reaches standard error whole and no token is
// ever written.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "base/json.h"
#include "e2e/harness.h"
#include "e2e/suite.h"

namespace torv::e2e {
namespace {

using Names = std::set<std::string>;

constexpr const char* servingEntry = "serving MCP over stdio";
constexpr const char* unreachable = "the server could not be reached: ";
constexpr const char* refreshHint = "the token's scopes do not allow this; the tool list is being refreshed";
constexpr const char* refreshFailed = "the token scope could not be read; the tool list is unchanged";
constexpr const char* notStarted = "the adapter is shutting down: the call was not started";

std::string call(int id, const std::string& tool, const base::JSON& args = base::JSON::object()) {
  return Rpc(id, "tools/call", {{"name", tool}, {"arguments", args}});
}

// Answer is one answer line taken apart.
struct Answer {
  bool result = false;  // a result (else a JSON-RPC error)
  bool isError = false;
  std::string text;  // the tool result's text, or the error's message
};

Answer answerOf(const std::string& line) {
  Answer a;
  auto msg = base::ParseJSON(line);
  if (!msg || !msg->is_object()) return a;
  if (msg->contains("result")) {
    const auto& r = (*msg)["result"];
    a.result = true;
    a.isError = r.value("isError", false);
    if (r.contains("content") && r["content"].is_array() && !r["content"].empty()) {
      a.text = r["content"][0].value("text", "");
    }
  } else if (msg->contains("error")) {
    a.text = (*msg)["error"].value("message", "");
  }
  return a;
}

// Transcript sorts the lines of standard output: the answers by id, and the notifications.
struct Transcript {
  std::map<int, std::vector<std::string>> answers;
  std::vector<std::string> notifications;

  explicit Transcript(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      auto msg = base::ParseJSON(line);
      if (!msg || !msg->is_object()) continue;
      if (msg->contains("method") && !msg->contains("id")) {
        notifications.push_back(line);
      } else if (msg->contains("id") && (*msg)["id"].is_number()) {
        answers[(*msg)["id"].get<int>()].push_back(line);
      }
    }
  }
  std::string Of(int id) const {
    auto it = answers.find(id);
    return it == answers.end() ? "" : it->second.front();
  }
};

// expectAnsweredOnce holds when each sent id has exactly one answer and nothing else was
// answered.
void expectAnsweredOnce(const Transcript& t, const std::set<int>& sent) {
  for (int id : sent) {
    auto it = t.answers.find(id);
    size_t n = it == t.answers.end() ? 0 : it->second.size();
    EXPECT_EQ(n, 1u) << "answers to request " << id;
  }
  for (const auto& [id, lines] : t.answers) {
    EXPECT_TRUE(sent.contains(id)) << "an answer to a request never sent: " << lines.front();
  }
}

// awaitAnswers waits until every id in `ids` has an answer on standard output, or `limit`
// passes. Lines already taken by an earlier wait count too.
void awaitAnswers(Process& p, const std::set<int>& ids, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Transcript t(p.Lines());
    if (std::all_of(ids.begin(), ids.end(), [&](int id) { return t.answers.contains(id); })) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // NextLine gives nothing at once after the end of output; do not spin on it.
    if (!p.NextLine(std::min<std::chrono::milliseconds>(left, 1s))) std::this_thread::sleep_for(10ms);
  }
}

// toolNames is the list of a tools/list answer; a name given twice shows up as a failure.
Names toolNames(const std::string& line) {
  Names out;
  auto msg = base::ParseJSON(line);
  if (!msg || !msg->contains("result")) {
    ADD_FAILURE() << "not a tools/list result: " << line.substr(0, 300);
    return out;
  }
  for (const auto& t : (*msg)["result"]["tools"]) {
    std::string name = t["name"].get<std::string>();
    EXPECT_TRUE(out.insert(name).second) << "tool listed twice: " << name;
  }
  return out;
}

class Faults : public SandboxSuite {
 protected:
  // expectEnded checks what every run must leave behind: the exit status, protocol lines
  // only on standard output, a log that was written to its end, and no token anywhere.
  static void expectEnded(Process& p, int status, std::chrono::milliseconds limit = 60s) {
    EXPECT_EQ(p.Wait(limit), status) << p.Err();
    EXPECT_EQ(ProtocolProblems(p.Out()), std::vector<std::string>{});
    std::string err = p.Err();
    EXPECT_NE(err.find(servingEntry), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_EQ(LeakedTokens(*sb_, p.Out() + err), std::vector<std::string>{}) << "a token value was written";
  }

  // selfFetches counts the scope reads the sandbox has answered so far.
  static size_t selfFetches() {
    std::string log = sb_->Log();
    size_t n = 0;
    for (size_t at = log.find("/automation-tokens/self"); at != std::string::npos;
         at = log.find("/automation-tokens/self", at + 1)) {
      ++n;
    }
    return n;
  }
};

// One adapter, one faulted route per call, all at once: the stall holds one call past the
// request limit while the broken answers and the healthy routes are answered meanwhile.
TEST_F(Faults, EachBrokenAnswerFailsOnlyItsOwnCall) {
  constexpr size_t bigAnswer = 33u << 20;  // above the 32 MiB the client accepts
  sb_->SetFaults(base::JSON{{"GET /adm/shield/status", {{"delayMs", 31000}}},
                            {"GET /adm/certs", {{"close", true}}},
                            {"GET /adm/csr", {{"status", 500}}},
                            {"GET /adm/sessions", {{"garbage", true}}},
                            {"GET /adm/users", {{"truncated", true}}},
                            {"GET /adm/sshhostkeys", {{"bodyBytes", bigAnswer}}}}
                     .dump());
  auto p = serving("adm-full");
  const int stall = 10, reset = 11, status500 = 12, garbage = 13, truncated = 14, oversized = 15;
  p->Send(call(stall, "get_shield_status"));
  p->Send(call(reset, "list_certificates"));
  p->Send(call(status500, "list_csrs"));
  p->Send(call(garbage, "list_sessions"));
  p->Send(call(truncated, "list_users"));
  p->Send(call(oversized, "list_ssh_host_keys"));
  const std::vector<std::string> healthy = {"get_server_info",   "get_event_catalog", "get_shield_config",
                                            "get_acme_config",   "get_global_stats",  "get_system_properties",
                                            "get_acme_status",   "list_secret_names"};
  std::set<int> sent = {1, stall, reset, status500, garbage, truncated, oversized};
  std::set<int> meanwhile;
  for (size_t i = 0; i < healthy.size(); ++i) {
    int id = 20 + static_cast<int>(i);
    p->Send(call(id, healthy[i]));
    meanwhile.insert(id);
  }
  p->Send(Rpc(30, "tools/list", base::JSON::object()));
  p->Send(Rpc(31, "ping", base::JSON::object()));
  meanwhile.insert({30, 31, reset, status500, garbage, truncated, oversized});
  sent.insert(meanwhile.begin(), meanwhile.end());

  awaitAnswers(*p, meanwhile, 60s);
  {
    Transcript t(p->Lines());
    EXPECT_EQ(t.Of(stall), "") << "the stalled call was answered before the others";
  }
  awaitAnswers(*p, {stall}, 60s);
  Transcript t(p->Lines());

  Answer a = answerOf(t.Of(stall));
  EXPECT_TRUE(a.result && a.isError) << t.Of(stall);
  EXPECT_TRUE(a.text.starts_with(unreachable)) << a.text;

  a = answerOf(t.Of(reset));
  EXPECT_TRUE(a.result && a.isError) << t.Of(reset);
  EXPECT_TRUE(a.text.starts_with(unreachable)) << a.text;

  a = answerOf(t.Of(oversized));
  EXPECT_TRUE(a.result && a.isError) << t.Of(oversized).substr(0, 300);
  EXPECT_EQ(a.text, std::string(unreachable) + "the answer is larger than the adapter accepts");

  a = answerOf(t.Of(status500));
  EXPECT_TRUE(a.result && a.isError) << t.Of(status500);
  auto refusal = base::ParseJSON(a.text);
  ASSERT_TRUE(refusal && refusal->contains("error")) << a.text;
  EXPECT_EQ((*refusal)["error"]["status"], 500) << a.text;
  EXPECT_FALSE(refusal->contains("hint")) << a.text;

  // A 200 answer whose body is not JSON reaches the agent as text, in the envelope.
  for (int id : {garbage, truncated}) {
    a = answerOf(t.Of(id));
    EXPECT_TRUE(a.result && !a.isError) << t.Of(id);
    auto envelope = base::ParseJSON(a.text);
    ASSERT_TRUE(envelope) << a.text;
    EXPECT_EQ((*envelope)["status"], 200) << a.text;
    EXPECT_TRUE((*envelope)["body"].is_string()) << a.text;
  }

  for (size_t i = 0; i < healthy.size(); ++i) {
    a = answerOf(t.Of(20 + static_cast<int>(i)));
    EXPECT_TRUE(a.result && !a.isError) << healthy[i] << ": " << a.text;
  }
  const Names all = ExpectedTools("adm-full");
  EXPECT_EQ(toolNames(t.Of(30)), all);

  // The same routes work again once the server behaves.
  sb_->ClearFaults();
  p->Send(call(40, "list_users", {{"limit", 1}}));
  p->Send(call(41, "list_ssh_host_keys"));
  p->Send(Rpc(42, "tools/list", base::JSON::object()));
  sent.insert({40, 41, 42});
  awaitAnswers(*p, {40, 41, 42}, 30s);
  p->CloseInput();
  expectEnded(*p, 0);
  t = Transcript(p->Lines());
  for (int id : {40, 41}) {
    a = answerOf(t.Of(id));
    EXPECT_TRUE(a.result && !a.isError) << a.text;
  }
  EXPECT_EQ(toolNames(t.Of(42)), all);
  expectAnsweredOnce(t, sent);
}

// Every route refused, the scope read included: every call gets the refusal with the hint,
// the refresh it asks for fails and keeps the tool list, and nothing loops on its own.
TEST_F(Faults, ARefusalStormKeepsTheToolListAndEveryCallAnswered) {
  auto p = serving("adm-full");
  const Names all = ExpectedTools("adm-full");
  p->Send(Rpc(2, "tools/list", base::JSON::object()));
  awaitAnswers(*p, {2}, 30s);
  std::set<int> sent = {1, 2};

  base::JSON refusal = {{"message", "The token needs Users in its view scope"},
                        {"messageCode", "webrest.token.permissionRequired"},
                        {"messageParams", {{"permission", "Users"}, {"list", "view"}}},
                        {"errors", base::JSON::array()}};
  sb_->SetFaults(base::JSON{{"*", {{"status", 403}, {"body", refusal}}}}.dump());
  const size_t fetchesBefore = selfFetches();
  const std::vector<std::string> tools = {"list_users", "get_server_info", "get_shield_status", "list_scripts",
                                          "get_event_catalog"};
  std::set<int> calls, lists;
  for (int i = 0; i < 40; ++i) {
    int id = 100 + i;
    if (i % 8 == 7) {
      p->Send(Rpc(id, "tools/list", base::JSON::object()));
      lists.insert(id);
    } else {
      p->Send(call(id, tools[static_cast<size_t>(i) % tools.size()]));
      calls.insert(id);
    }
    sent.insert(id);
  }
  awaitAnswers(*p, sent, 90s);
  // The refresh runs beside the calls; its failure is logged once it is done.
  for (int i = 0; i < 300 && p->Err().find(refreshFailed) == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(p->Err().find(refreshFailed), std::string::npos) << p->Err();

  Transcript t(p->Lines());
  for (int id : calls) {
    Answer a = answerOf(t.Of(id));
    EXPECT_TRUE(a.result && a.isError) << t.Of(id);
    auto text = base::ParseJSON(a.text);
    ASSERT_TRUE(text && text->is_object()) << a.text;
    EXPECT_EQ((*text)["error"]["status"], 403) << a.text;
    EXPECT_EQ((*text)["hint"], refreshHint) << a.text;
  }
  for (int id : lists) EXPECT_EQ(toolNames(t.Of(id)), all) << "answer to " << id;
  // Refusals that arrive while a refresh waits merge into it: at most one scope read per
  // refused call, never a loop of its own.
  EXPECT_LE(selfFetches() - fetchesBefore, calls.size());

  sb_->ClearFaults();
  p->Send(call(200, "list_users", {{"limit", 1}}));
  p->Send(call(201, "get_shield_status"));
  p->Send(Rpc(202, "tools/list", base::JSON::object()));
  sent.insert({200, 201, 202});
  awaitAnswers(*p, {200, 201, 202}, 30s);
  p->CloseInput();
  expectEnded(*p, 0);
  t = Transcript(p->Lines());
  for (int id : {200, 201}) {
    Answer a = answerOf(t.Of(id));
    EXPECT_TRUE(a.result && !a.isError) << a.text;
  }
  EXPECT_EQ(toolNames(t.Of(202)), all);
  expectAnsweredOnce(t, sent);
  EXPECT_EQ(t.notifications, std::vector<std::string>{}) << "the tool list changed although the scope did not";
}

// twentySlowCalls sends 20 calls on a slow route and makes sure the adapter has read them
// all (the ping behind them is answered), so they are queued or running when the test acts.
std::set<int> twentySlowCalls(Process& p) {
  std::set<int> ids;
  for (int id = 10; id < 30; ++id) {
    p.Send(call(id, "list_users", {{"limit", 1}}));
    ids.insert(id);
  }
  p.Send(Rpc(30, "ping", base::JSON::object()));
  ids.insert(30);
  return ids;
}

// SIGTERM and SIGINT both end serving the same way: the calls read so far are answered
// once each (cancelled or not), the log is written to its end and the status is 0.
TEST_F(Faults, ASignalWithTwentyCallsInFlightAnswersEachOnceAndExitsZero) {
  sb_->SetFaults(R"({"GET /adm/users":{"delayMs":3000}})");
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    auto p = serving("adm-full");
    std::set<int> sent = twentySlowCalls(*p);
    sent.insert(1);
    // The ping behind the calls is answered once the adapter has read them all.
    awaitAnswers(*p, {30}, 30s);
    ASSERT_FALSE(Transcript(p->Lines()).Of(30).empty()) << "the ping was not answered";
    ASSERT_EQ(::kill(p->Pid(), sig), 0);
    expectEnded(*p, 0);
    Transcript t(p->Lines());
    expectAnsweredOnce(t, sent);
    // The calls running end with their cancelled context; those still waiting never start.
    for (int id = 10; id < 30; ++id) {
      Answer a = answerOf(t.Of(id));
      EXPECT_TRUE(a.result || a.text == notStarted) << t.Of(id);
    }
  }
}

TEST_F(Faults, EndOfInputWithTwentyCallsInFlightAnswersEachBeforeExit) {
  sb_->SetFaults(R"({"GET /adm/users":{"delayMs":1000}})");
  auto p = serving("adm-full");
  std::set<int> sent = twentySlowCalls(*p);
  sent.insert(1);
  p->CloseInput();
  expectEnded(*p, 0);
  Transcript t(p->Lines());
  expectAnsweredOnce(t, sent);
  // The end of input cancels nothing: the calls running end well. Those still waiting for
  // a worker never start.
  for (int id = 10; id < 30; ++id) {
    Answer a = answerOf(t.Of(id));
    EXPECT_TRUE((a.result && !a.isError) || a.text == notStarted) << t.Of(id);
  }
}

// A client that stops reading: the first write that fails ends serving with an error entry
// (status 1), never the process by a signal, and the calls still running finish first.
TEST_F(Faults, AClientThatClosesItsEndEndsServingWithoutACrash) {
  sb_->SetFaults(R"({"GET /adm/users":{"delayMs":1500}})");
  auto p = serving("adm-full");
  for (int id = 10; id < 15; ++id) p->Send(call(id, "list_users", {{"limit", 1}}));
  p->Send(Rpc(15, "ping", base::JSON::object()));
  awaitAnswers(*p, {15}, 30s);
  p->CloseOutput();
  std::vector<std::string> before = p->Lines();
  // More requests after the client stopped reading; sending may fail once the adapter ended.
  for (int id = 20; id < 40; ++id) {
    if (!p->Send(id % 2 ? call(id, "get_server_info") : Rpc(id, "ping", base::JSON::object()))) break;
  }
  int status = p->Wait(60s);
  EXPECT_NE(status, 128 + SIGPIPE) << "killed by SIGPIPE";
  EXPECT_EQ(status, 1) << p->Err();
  std::string err = p->Err();
  EXPECT_NE(err.find("torv-mcp mcp: writing to stdout"), std::string::npos) << err;
  EXPECT_NE(err.find("stdio server ended"), std::string::npos) << err;
  EXPECT_NE(err.find(servingEntry), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_EQ(ProtocolProblems(p->Out()), std::vector<std::string>{});
  EXPECT_EQ(LeakedTokens(*sb_, p->Out() + err), std::vector<std::string>{}) << "a token value was written";
  Transcript t(before);
  for (const auto& [id, lines] : t.answers) EXPECT_EQ(lines.size(), 1u) << "answers to request " << id;
}

// The token's scope changes every second between two that each forbid what the other
// allows, so calls keep running into refusals that ask for a refresh.
TEST_F(Faults, AScopeThatFlipsEverySecondEndsWithTheListOfTheLastScope) {
  const std::string tokensPath = sb_->Dir() + "/state/tokens.json";
  const std::string original = ReadFile(tokensPath);
  auto file = base::ParseJSON(original);
  ASSERT_TRUE(file);
  auto withScope = [&](const base::JSON& view) {
    base::JSON f = *file;
    for (auto& e : f["tokens"]) {
      if (e["name"] == "adm-users-view") e["view"] = view;
    }
    return f;
  };
  const base::JSON users = withScope(base::JSON::array({"Users"})), shield = withScope(base::JSON::array({"Shield"}));
  const Names usersTools = ExpectedTools("adm-users-view"), shieldTools = ExpectedTools("adm view Shield");
  ASSERT_TRUE(usersTools.contains("list_users") && !usersTools.contains("get_shield_status"));
  ASSERT_TRUE(shieldTools.contains("get_shield_status") && !shieldTools.contains("list_users"));
  Names common;
  std::set_intersection(usersTools.begin(), usersTools.end(), shieldTools.begin(), shieldTools.end(),
                        std::inserter(common, common.end()));

  struct restore {
    std::string path, text;
    ~restore() { WriteFileAtomic(path, text); }
  } restoreTokens{tokensPath, original};

  WriteFileAtomic(tokensPath, *base::EncodeJSON(users));
  auto p = serving("adm-users-view");
  std::set<int> sent = {1}, lists;
  int id = 100;
  auto listTools = [&] {
    p->Send(Rpc(id, "tools/list", base::JSON::object()));
    lists.insert(id);
    sent.insert(id++);
  };
  // Six flips a second apart, ending on the Users scope; calls and listings all along.
  for (int flip = 0; flip < 6; ++flip) {
    WriteFileAtomic(tokensPath, *base::EncodeJSON(flip % 2 == 0 ? shield : users));
    auto next = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < next) {
      for (const char* tool : {"list_users", "get_shield_status"}) {
        p->Send(call(id, tool, base::JSON::object()));
        sent.insert(id++);
      }
      listTools();
      std::this_thread::sleep_for(200ms);
    }
  }
  // The adapter catches up with the last scope at its next refresh; a refused call asks for
  // one, and one comes at most five seconds after the last.
  Names last;
  for (int round = 0; round < 40 && last != usersTools; ++round) {
    p->Send(call(id, "get_shield_status"));
    sent.insert(id++);
    listTools();
    awaitAnswers(*p, {id - 1}, 30s);
    last = toolNames(Transcript(p->Lines()).Of(id - 1));
    if (last != usersTools) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(last, usersTools);
  awaitAnswers(*p, sent, 60s);
  p->CloseInput();
  expectEnded(*p, 0);

  Transcript t(p->Lines());
  expectAnsweredOnce(t, sent);
  // A listing sees one scope's tools, or, between the removal and the addition of one
  // change, the tools the two have in common.
  for (int l : lists) {
    Names names = toolNames(t.Of(l));
    EXPECT_TRUE(names == usersTools || names == shieldTools || names == common) << "answer to " << l;
  }
  EXPECT_FALSE(t.notifications.empty()) << "the tool list never changed";
  for (const auto& n : t.notifications) {
    EXPECT_EQ(n, R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  }
}

}  // namespace
}  // namespace torv::e2e
