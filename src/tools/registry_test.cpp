#include "tools/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_server.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;
using testing::CapturedLog;
using testing::RecordingSink;
using testing::Row;
using testing::SinkCall;
using namespace std::chrono_literals;

constexpr const char* kSelf = "/api/v1/adm/automation-tokens/self";

std::shared_ptr<const Scope> adminScope(std::vector<std::string> view, std::vector<std::string> edit, bool readOnly = false,
                                        bool serviceActions = false) {
  auto s = std::make_shared<Scope>();
  s->TokenID = "tok-1";
  s->Plane = "admin";
  s->View = std::move(view);
  s->Edit = std::move(edit);
  s->ReadOnly = readOnly;
  s->ServiceActions = serviceActions;
  return s;
}

std::string scopeJSON(const Scope& s) {
  JSON j = {{"tokenId", s.TokenID}, {"plane", s.Plane}, {"readOnly", s.ReadOnly},
            {"view", s.View},       {"edit", s.Edit},   {"serviceActions", s.ServiceActions}};
  return base::EncodeJSON(j).value();
}

// names are the adm rows that `keep` selects, sorted.
std::vector<std::string> names(const std::function<bool(const tooldef::ToolDef&)>& keep) {
  std::vector<std::string> out;
  for (const auto& d : tooldef::ForPlane("adm")) {
    if (keep(d)) out.push_back(d.Name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// recorded is a list of data/expected_tools.json of the end-to-end tests: tool names written
// down from the catalogue and the admission rule, not computed by the code under test.
std::vector<std::string> recorded(const std::string& what) {
  std::ifstream in(TORV_E2E_DATA_DIR "/expected_tools.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = base::ParseJSON(text.str());
  if (!doc || !(*doc)["lists"].contains(what)) throw std::runtime_error("no recorded tool list for " + what);
  std::vector<std::string> out;
  for (const auto& n : (*doc)["lists"][what]) out.push_back(n.get<std::string>());
  return out;
}

// Timeline is the test's clock and the order of what the registry did: "clock" when it
// read the time, "fetch" when the server received a scope request. Since Run works on one
// thread, the sequence shows which early requests led to a fetch.
class Timeline {
 public:
  std::chrono::steady_clock::time_point Now() {
    std::lock_guard lk(mu_);
    events_.push_back("clock");
    cv_.notify_all();
    return std::chrono::steady_clock::time_point(now_);
  }
  void Set(std::chrono::seconds t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void Add(const std::string& e) {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // WaitFor waits until `n` events happened and gives them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 20s, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::chrono::seconds now_{1000};
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != kSelf) {
        res.status = req.path == "/api/v1/adm/users/forbidden" ? 403 : 200;
        res.set_content(req.has_param("dryRun") ? R"({"valid":true})" : "{}", "application/json");
        return;
      }
      timeline.Add("fetch");
      std::unique_lock lk(mu);
      gateCv.wait(lk, [&] { return gateOpen; });
      res.status = scopeStatus;
      res.set_content(scopeBody, "application/json");
    });
  }
  void TearDown() override {
    openGate(true);
    stopRun();
  }

  std::shared_ptr<Registry> newRegistry(bool readOnly = false) {
    RegistryOptions opts;
    opts.now = [this] { return timeline.Now(); };
    opts.tick = tick;
    return NewRegistry(sink, testing::NewClient(server.URL(), "tok-secret", testsupport::SharedPKI().CAFile()), "adm",
                       readOnly, tooldef::ForPlane("adm"), log.Logger(), opts);
  }
  void serveScope(const Scope& s, int status = 200) {
    std::lock_guard lk(mu);
    scopeBody = scopeJSON(s);
    scopeStatus = status;
  }
  void openGate(bool open) {
    {
      std::lock_guard lk(mu);
      gateOpen = open;
    }
    gateCv.notify_all();
  }
  void startRun() {
    auto [c, cancel] = base::WithCancel(base::Context::Background());
    cancelRun = cancel;
    runner = std::thread([r = reg, c] { r->Run(c); });
  }
  void stopRun() {
    if (cancelRun) cancelRun();
    if (runner.joinable()) runner.join();
  }
  std::vector<std::string> applyEntries() {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.find(R"("fn":"Apply")") != std::string::npos) out.push_back(l.substr(l.find(R"("subsystem")")));
    }
    return out;
  }

  Timeline timeline;
  CapturedLog log;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::chrono::milliseconds tick = 1h;
  std::shared_ptr<Registry> reg;
  std::mutex mu;
  std::condition_variable gateCv;
  bool gateOpen = true;
  std::string scopeBody = "{}";
  int scopeStatus = 200;
  base::CancelFunc cancelRun;
  std::thread runner;
  // Last, so it is stopped first: a request the registry gave up on may still be in the
  // handler, which reads the members above.
  testsupport::TestServer server;
};

TEST_F(RegistryTest, SameScopeTwiceChangesNothing) {
  reg = newRegistry();
  reg->Apply(adminScope({}, {}));
  auto unscoped = names([](const tooldef::ToolDef& d) { return d.Perm.empty() && d.Kind != "service"; });
  ASSERT_EQ(sink->Calls(), (std::vector<SinkCall>{{true, unscoped}}));
  reg->Apply(adminScope({}, {}));
  EXPECT_EQ(sink->Calls().size(), 1u);
  EXPECT_EQ(reg->Active(), unscoped);
  std::string n = std::to_string(unscoped.size());
  const std::string head =
      R"("subsystem":"tools","fn":"Apply","plane":"adm","token":"tok-1","readOnly":false,"serviceActions":false,"tools":)";
  EXPECT_EQ(applyEntries(), (std::vector<std::string>{
                                head + n + R"(,"added":)" + n + R"(,"removed":0,"comment":"tool list applied"})",
                                head + n + R"(,"added":0,"removed":0,"comment":"tool list applied"})",
                            }));
}

TEST_F(RegistryTest, ScopeChangesAddAndRemoveInSortedBatches) {
  reg = newRegistry();
  auto isPerm = [](const std::string& perm, std::initializer_list<const char*> kinds) {
    std::vector<std::string> ks(kinds.begin(), kinds.end());
    return [perm, ks](const tooldef::ToolDef& d) {
      return d.Perm == perm && std::find(ks.begin(), ks.end(), d.Kind) != ks.end();
    };
  };
  auto unscopedWriters = names([](const tooldef::ToolDef& d) { return d.Perm.empty() && d.Writes(); });
  auto reads = names(isPerm("CertsAndKeys", {"read"}));
  auto writes = names(isPerm("CertsAndKeys", {"write", "destructive"}));
  auto services = names(isPerm("CertsAndKeys", {"service"}));
  ASSERT_FALSE(reads.empty());
  ASSERT_FALSE(writes.empty());
  ASSERT_FALSE(services.empty());
  auto merged = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };

  reg->Apply(adminScope({}, {}));
  size_t seen = sink->Calls().size();
  struct Step {
    const char* name;
    std::shared_ptr<const Scope> scope;
    std::vector<SinkCall> calls;
  };
  const Step steps[] = {
      {"view adds reads only", adminScope({"CertsAndKeys"}, {}), {{true, reads}}},
      {"edit adds writes and destructive", adminScope({}, {"CertsAndKeys"}), {{true, writes}}},
      {"service actions add services", adminScope({}, {"CertsAndKeys"}, false, true), {{true, services}}},
      {"read only removes every writer in one batch", adminScope({}, {"CertsAndKeys"}, true, true),
       {{false, merged(merged(writes, services), unscopedWriters)}}},
      {"back to nothing", adminScope({}, {}), {{false, reads}, {true, unscopedWriters}}},
      {"read only with another perm in view", adminScope({"Users"}, {}, true),
       {{false, unscopedWriters}, {true, names(isPerm("Users", {"read"}))}}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    reg->Apply(s.scope);
    auto calls = sink->Calls();
    EXPECT_EQ(std::vector<SinkCall>(calls.begin() + static_cast<ptrdiff_t>(seen), calls.end()), s.calls);
    seen = calls.size();
    auto active = reg->Active();
    EXPECT_TRUE(std::is_sorted(active.begin(), active.end()));
    // The active list is what the batches told the client, no more and no less.
    std::vector<std::string> told;
    for (const auto& c : calls) {
      for (const auto& n : c.names) {
        if (c.add) {
          told.push_back(n);
        } else {
          std::erase(told, n);
        }
      }
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(active, told);
  }
}

TEST_F(RegistryTest, TheAdminScopesOfTheSandboxGiveTheRecordedLists) {
  const std::vector<std::string> all = {"Dashboard", "Shield", "VFS",       "LDAP",         "Events",  "Scripts", "Logging",
                                        "Users",     "Reports", "Skellig", "SrvConfig", "CertsAndKeys", "Secrets", "Webhooks"};
  struct Case {
    std::string list;
    std::shared_ptr<const Scope> scope;
    bool adapterReadOnly;
  };
  const Case cases[] = {
      {"adm-full", adminScope(all, all, false, true), false},
      {"adm-users-view", adminScope({"Users"}, {}), false},
      {"adm-readonly", adminScope(all, {}, true), false},
      {"adm view Shield", adminScope({"Shield"}, {}), false},
      {"adm-full --read-only", adminScope(all, all, false, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    sink = std::make_shared<RecordingSink>();
    reg = newRegistry(c.adapterReadOnly);
    reg->Apply(c.scope);
    EXPECT_EQ(reg->Active(), recorded(c.list));
  }
}

TEST_F(RegistryTest, AdapterReadOnlyKeepsReadsOnly) {
  reg = newRegistry(true);
  reg->Apply(adminScope({}, {"Users"}, false, true));
  EXPECT_EQ(reg->Active(), names([](const tooldef::ToolDef& d) {
              return d.Kind == "read" && (d.Perm.empty() || d.Perm == "Users");
            }));
  EXPECT_NE(applyEntries().back().find(R"("readOnly":true,"serviceActions":true)"), std::string::npos);
}

TEST_F(RegistryTest, ToolsCarryTheirRowAndHints) {
  reg = newRegistry();
  reg->Apply(adminScope({}, {"Users", "Webhooks", "Shield", "CertsAndKeys"}, false, true));
  struct Case {
    const char* name;
    bool readOnly, destructive, idempotent;
  };
  const Case cases[] = {
      {"get_user", true, false, true},
      {"test_webhook", false, false, false},           // a write without confirmation
      {"replace_user", false, false, true},            // confirmed write
      {"add_certificate", false, false, true},         // idempotency flag too
      {"clear_shield_bans", false, true, true},        // destructive
      {"renew_acme_certificates", false, true, true},  // service
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Row("adm", c.name);
    mcp::Tool t = sink->Tool(c.name);
    EXPECT_EQ(t.name, def.Name);
    EXPECT_EQ(t.description, def.Description);
    EXPECT_EQ(t.inputSchema, tooldef::InputSchema(def).value());
    EXPECT_EQ(t.annotations.readOnlyHint, c.readOnly);
    EXPECT_EQ(t.annotations.destructiveHint, c.destructive);
    EXPECT_EQ(t.annotations.idempotentHint, c.idempotent);
    EXPECT_FALSE(t.annotations.openWorldHint);
  }
}

TEST_F(RegistryTest, RefusedBatchIsLoggedAndRetried) {
  reg = newRegistry();
  sink->Refuse(base::Error::New("tool name invalid"));
  reg->Apply(adminScope({}, {}));
  EXPECT_TRUE(reg->Active().empty());
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(R"("subsystem":"tools","fn":"Apply","error":"tool name invalid","tool":")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"(","comment":"tool left out"})"), std::string::npos);
  sink->Refuse({});
  reg->Apply(adminScope({}, {}));
  EXPECT_FALSE(reg->Active().empty());
}

TEST_F(RegistryTest, FailedRefreshKeepsTheList) {
  reg = newRegistry();
  serveScope(*adminScope({"Users"}, {}));
  ASSERT_FALSE(reg->Refresh(base::Context::Background()));
  auto before = reg->Active();
  ASSERT_FALSE(before.empty());
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"server error", 500, "{}", "HTTP 500"},
      {"other plane", 200, R"({"plane":"sa"})",
       R"(the server says the token belongs to plane \"sa\", the adapter was started for \"adm\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      scopeStatus = c.status;
      scopeBody = c.body;
    }
    EXPECT_TRUE(reg->Refresh(base::Context::Background()));
    EXPECT_EQ(reg->Active(), before);
    std::string last = log.Lines().back();
    EXPECT_NE(last.find(R"("level":"warn")"), std::string::npos) << last;
    EXPECT_NE(last.find(R"("subsystem":"tools","fn":"Refresh","error":")" + std::string(c.error)), std::string::npos)
        << last;
    EXPECT_NE(last.find(R"("comment":"the token scope could not be read; the tool list is unchanged"})"),
              std::string::npos);
    EXPECT_EQ(last.find("tok-secret"), std::string::npos);
  }
}

TEST_F(RegistryTest, EarlyRefreshesAreSpacedAndMerged) {
  reg = newRegistry();
  serveScope(*adminScope({}, {}));
  ASSERT_FALSE(reg->Refresh(base::Context::Background()));  // lastRefresh = 1000 s
  startRun();
  std::vector<std::string> want = {"fetch", "clock"};

  timeline.Set(1004s);  // 4 s later: dropped
  reg->RefreshSoon();
  want.insert(want.end(), {"clock"});
  ASSERT_EQ(timeline.WaitFor(want.size()), want);
  timeline.Set(1005s);  // exactly 5 s after the last refresh: fetched
  reg->RefreshSoon();
  want.insert(want.end(), {"clock", "fetch", "clock"});
  ASSERT_EQ(timeline.WaitFor(want.size()), want);

  // Requests arriving while a fetch waits for its answer merge into one, and that one is
  // dropped once the fetch has succeeded.
  timeline.Set(1020s);
  openGate(false);
  reg->RefreshSoon();
  want.insert(want.end(), {"clock", "fetch"});
  ASSERT_EQ(timeline.WaitFor(want.size()), want);
  std::vector<std::thread> burst;
  for (int i = 0; i < 4; i++) {
    burst.emplace_back([this] {
      for (int j = 0; j < 10; j++) reg->RefreshSoon();
    });
  }
  for (auto& t : burst) t.join();
  openGate(true);
  want.insert(want.end(), {"clock", "clock"});  // refresh done, merged request dropped
  ASSERT_EQ(timeline.WaitFor(want.size()), want);

  // A failed fetch does not count: the next request fetches at once.
  timeline.Set(1025s);
  serveScope(*adminScope({}, {}), 503);
  reg->RefreshSoon();
  want.insert(want.end(), {"clock", "fetch"});
  ASSERT_EQ(timeline.WaitFor(want.size()), want);
  // The 403 of a tool call asks for the refresh.
  ToolResult r = reg->call(base::Context::Background(), JSON{{"id", "forbidden"}}, Row("adm", "get_user"));
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(JSON::parse(r.text)["hint"], "the token's scopes do not allow this; the tool list is being refreshed");
  want.insert(want.end(), {"clock", "fetch"});
  ASSERT_EQ(timeline.WaitFor(want.size()), want);
  stopRun();
  EXPECT_EQ(timeline.Events(), want);
}

TEST_F(RegistryTest, BurstBeforeRunIsOneRefresh) {
  reg = newRegistry();
  serveScope(*adminScope({"Users"}, {}));
  for (int i = 0; i < 20; i++) reg->RefreshSoon();
  startRun();
  // lastRefresh is empty until then, so the early request needs no clock to decide.
  ASSERT_EQ(timeline.WaitFor(2), (std::vector<std::string>{"fetch", "clock"}));
  stopRun();
  EXPECT_EQ(timeline.Events().size(), 2u);
  EXPECT_FALSE(reg->Active().empty());
}

TEST_F(RegistryTest, TickRefreshesRegardless) {
  tick = 20ms;
  reg = newRegistry();
  serveScope(*adminScope({}, {}));
  ASSERT_FALSE(reg->Refresh(base::Context::Background()));  // the clock never moves
  startRun();
  auto events = timeline.WaitFor(6);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"fetch", "clock", "fetch", "clock", "fetch", "clock"}));
}

// The serving sequence builds its registry with the default options, so this is the period
// of the scheduled refresh in the product; the early refreshes are spaced five seconds apart.
TEST(RegistryOptionsTest, TheScheduledRefreshIsEveryFiveMinutes) {
  EXPECT_EQ(RegistryOptions{}.tick, std::chrono::minutes(5));
  EXPECT_EQ(RegistryOptions{}.minSpacing, std::chrono::seconds(5));
}

TEST_F(RegistryTest, RunEndsWithItsContext) {
  reg = newRegistry();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  reg->Run(ctx);  // returns at once
  startRun();
  stopRun();
  EXPECT_TRUE(timeline.Events().empty());
}

// Tool calls run on many threads while Apply changes the list under them; every call is
// answered and ThreadSanitizer sees no race.
TEST_F(RegistryTest, CallsDuringApply) {
  reg = newRegistry();
  auto wide = adminScope({}, {"Users"});
  auto narrow = adminScope({"Users"}, {}, true);
  reg->Apply(wide);
  auto getUser = sink->Handler("get_user");
  auto listUsers = sink->Handler("list_users");
  auto createUser = sink->Handler("create_user");
  ASSERT_TRUE(getUser && listUsers && createUser);
  std::atomic<int> answered{0}, errors{0};
  std::vector<std::thread> callers;
  constexpr int kThreads = 4, kCalls = 12;
  for (int t = 0; t < kThreads; t++) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; i++) {
        mcp::CallToolResult r;
        switch ((t + i) % 3) {
          case 0: r = getUser(base::Context::Background(), JSON{{"id", std::to_string(i)}}); break;
          case 1: r = listUsers(base::Context::Background(), JSON{{"limit", i}}); break;
          default: r = createUser(base::Context::Background(), JSON{{"body", {{"username", "u"}}}}); break;
        }
        answered++;
        if (r.isError || r.text.empty()) errors++;
      }
    });
  }
  for (int i = 0; i < 20; i++) reg->Apply(i % 2 ? wide : narrow);
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, kThreads * kCalls);
  EXPECT_EQ(errors, 0);
}

// Arguments of any shape give an error result or a request, never an exception or a
// protocol error. Arguments that are not an object count as none; what a required path
// argument lacks, or a query argument given as an object, is refused before any request.
TEST_F(RegistryTest, ArgumentsOfAnyShape) {
  reg = newRegistry();
  reg->Apply(adminScope({}, {"Users", "Dashboard", "CertsAndKeys"}));
  std::string deep = std::string(900, '[') + std::string(900, ']');
  const std::string shapes[] = {
      "null",
      "[]",
      R"("id")",
      "5",
      R"({"id":[1,2],"limit":[[1],{"a":null},null],"what":[true,1.5,"x"]})",
      R"({"id":{"a":1},"body":"text"})",
      R"({"id":")" + std::string(1 << 18, 'x') + R"("})",
      R"({"id":"1","what":)" + deep + R"(,"body":)" + deep + R"(,"confirm":)" + deep + "}",
      R"({"id":"1","confirm":{"token":1},"body":null})",
      R"({"id":"\u0000/..","order":")" "\xff" R"("})",
      R"({"id":"1","limit":{"n":1},"what":{"n":1}})",
  };
  // One letter per shape, in order:
  //   R  refused: "the argument id is required", nothing sent
  //   Q  refused: the query argument `query` must be a scalar or a list, nothing sent
  //   S  sent once, the answer passed on
  //   P  a preview of this tool, after `previewRequests` requests (ETag read, dry run)
  //   L  refused: the path would be longer than the adapter sends, nothing sent
  struct Case {
    const char* tool;
    std::string outcomes;
    const char* query = "";
    size_t previewRequests = 0;
  };
  const Case cases[] = {
      {"get_user", "RRRRSSLSSSS"},
      {"list_users", "SSSSSSSSSSQ", "limit"},
      {"get_dashboard_stats", "SSSSSSSSSSQ", "what"},
      {"replace_user", "RRRRPPLPPPP", "", 2},
      {"add_certificate", "PPPPPPPPPPP", "", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.outcomes.size(), std::size(shapes)) << c.tool;
    auto handler = sink->Handler(c.tool);
    ASSERT_TRUE(handler) << c.tool;
    for (size_t i = 0; i < std::size(shapes); ++i) {
      const std::string& shape = shapes[i];
      SCOPED_TRACE(std::string(c.tool) + " " + shape.substr(0, 60));
      auto args = base::ParseJSON(shape);
      ASSERT_TRUE(args.has_value()) << args.error().Text();
      const size_t before = server.Requests().size();
      mcp::CallToolResult r;
      EXPECT_NO_THROW(r = handler(base::Context::Background(), *args));
      const size_t sent = server.Requests().size() - before;
      switch (c.outcomes[i]) {
        case 'R':
          EXPECT_TRUE(r.isError);
          EXPECT_EQ(r.text, "the argument id is required");
          EXPECT_EQ(sent, 0u);
          break;
        case 'Q':
          EXPECT_TRUE(r.isError);
          EXPECT_EQ(r.text, std::string("the argument ") + c.query + " must be a scalar or a list");
          EXPECT_EQ(sent, 0u);
          break;
        case 'S':
          EXPECT_FALSE(r.isError) << r.text;
          EXPECT_EQ(r.text, R"({"status":200,"body":{}})");
          EXPECT_EQ(sent, 1u);
          break;
        case 'P': {
          EXPECT_FALSE(r.isError) << r.text;
          auto preview = base::ParseJSON(r.text);
          ASSERT_TRUE(preview && preview->is_object()) << r.text;
          EXPECT_EQ((*preview)["status"], "confirmationRequired") << r.text;
          EXPECT_EQ((*preview)["tool"], c.tool) << r.text;
          EXPECT_EQ(sent, c.previewRequests);
          break;
        }
        case 'L':
          EXPECT_TRUE(r.isError);
          EXPECT_TRUE(r.text.starts_with("the argument id is too long: ")) << r.text;
          EXPECT_EQ(sent, 0u);
          break;
        default:
          FAIL() << "no outcome " << c.outcomes[i];
      }
    }
  }
}

}  // namespace
}  // namespace torv::tools
