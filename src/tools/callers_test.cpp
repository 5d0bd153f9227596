#include "tools/callers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_server.h"
#include "tooldef/toolsets.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using namespace std::chrono_literals;
using base::JSON;

constexpr const char* kSelf = "/api/v1/adm/automation-tokens/self";

// ScopeRoute is the scope route of a fake management server: per bearer token a status and
// a scope, a count of the fetches of each, and a gate that holds fetches back.
class ScopeRoute {
 public:
  explicit ScopeRoute(testsupport::TestServer& server) {
    server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      std::string auth = req.get_header_value("Authorization");
      std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      std::unique_lock lk(mu_);
      if (req.path != kSelf) {
        res.status = 200;
        res.set_content("{}", "application/json");
        return;
      }
      ++fetches_[token];
      cv_.notify_all();
      cv_.wait(lk, [&] { return open_; });
      auto it = answers_.find(token);
      res.status = it == answers_.end() ? 401 : it->second.first;
      res.set_content(it == answers_.end() ? R"({"message":"unknown token"})" : it->second.second, "application/json");
    });
  }
  // Set answers the scope request of `token` with `status` and `body`.
  void Set(const std::string& token, int status, std::string body) {
    std::lock_guard lk(mu_);
    answers_[token] = {status, std::move(body)};
  }
  // Scope answers with a scope of the admin plane, Users in the view list and the token id `id`.
  void Scope(const std::string& token, const std::string& id, const std::string& plane = "admin",
             const std::string& expiresAt = "") {
    JSON j = {{"tokenId", id},       {"plane", plane},          {"owner", "owner-" + id},
              {"view", {"Users"}}, {"edit", JSON::array()}};
    if (!expiresAt.empty()) j["expiresAt"] = expiresAt;
    Set(token, 200, base::EncodeJSON(j).value());
  }
  int Fetches(const std::string& token) {
    std::lock_guard lk(mu_);
    return fetches_[token];
  }
  void Gate(bool open) {
    std::lock_guard lk(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void WaitFetches(const std::string& token, int n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return fetches_[token] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, int> fetches_;
};

mcp::HTTPHeader headers(std::map<std::string, std::string> h) {
  return [h = std::move(h)](std::string_view name) -> std::string_view {
    auto it = h.find(std::string(name));
    return it == h.end() ? std::string_view() : std::string_view(it->second);
  };
}

CallersOptions withServer(std::string server) {
  CallersOptions opts;
  opts.server = std::move(server);
  return opts;
}

mcp::HTTPHeader bearer(const std::string& token) { return headers({{"Authorization", "Bearer " + token}}); }

class CallersTest : public ::testing::Test {
 protected:
  std::shared_ptr<Callers> newCallers(CallersOptions opts = {}, bool readOnly = false) {
    opts.now = [this] { return std::chrono::steady_clock::time_point(now.load()); };
    opts.server = server.URL();
    return NewCallers(testing::NewClient(server.URL(), "process-token", testsupport::SharedPKI().CAFile()), "adm",
                      readOnly, tooldef::ForPlane("adm"), std::move(opts));
  }
  // caller authenticates `h` and gives the Caller, failing the test on a refusal.
  static std::shared_ptr<const Caller> caller(Callers& c, const mcp::HTTPHeader& h) {
    auto out = c.Authenticate(base::Context::Background(), h);
    if (auto* r = std::get_if<mcp::AuthRefusal>(&out)) {
      ADD_FAILURE() << r->status << " " << r->message;
      return nullptr;
    }
    return std::dynamic_pointer_cast<const Caller>(std::get<0>(out));
  }
  static mcp::AuthRefusal refusal(Callers& c, const mcp::HTTPHeader& h) {
    auto out = c.Authenticate(base::Context::Background(), h);
    if (auto* r = std::get_if<mcp::AuthRefusal>(&out)) return *r;
    ADD_FAILURE() << "not refused";
    return {};
  }

  testsupport::TestServer server;
  ScopeRoute route{server};
  std::atomic<std::chrono::steady_clock::duration> now{1000s};
};

TEST_F(CallersTest, RefusedRequests) {
  route.Scope("good", "t-good");
  route.Set("stranger", 401, R"({"message":"token unknown"})");
  route.Set("locked", 403, R"({"message":"no"})");
  route.Set("broken", 500, R"({"message":"down"})");
  route.Set("garbage", 200, R"([1,2])");
  route.Scope("superadmin", "t-sa", "sa");
  route.Scope("old", "t-old", "admin", "2001-01-01T00:00:00Z");
  auto callers = newCallers();
  const std::string realm = R"(Bearer realm="torv-mcp")";
  const std::string invalid = R"(Bearer realm="torv-mcp", error="invalid_token")";
  const std::string server = this->server.URL();
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    int status;
    std::string wwwAuthenticate;
    std::string message;
  };
  const Case cases[] = {
      {"no header", {}, 401, realm,
       "this endpoint needs an automation token: send it as Authorization: Bearer <token>"},
      {"another scheme", {{"Authorization", "Basic Z29vZDp4"}}, 401, realm,
       "the Authorization header must carry a Bearer automation token"},
      {"bearer without token", {{"Authorization", "Bearer"}}, 401, invalid,
       "the bearer token must be 1 to 4096 printable ASCII characters without blanks"},
      {"blank inside", {{"Authorization", "Bearer go od"}}, 401, invalid,
       "the bearer token must be 1 to 4096 printable ASCII characters without blanks"},
      {"not ASCII", {{"Authorization", "Bearer g\xc3\xb6od"}}, 401, invalid,
       "the bearer token must be 1 to 4096 printable ASCII characters without blanks"},
      {"too long", {{"Authorization", "Bearer " + std::string(4097, 'a')}}, 401, invalid,
       "the bearer token must be 1 to 4096 printable ASCII characters without blanks"},
      {"refused by the server", {{"Authorization", "Bearer stranger"}}, 401, invalid,
       "the server refused the automation token"},
      {"expired scope", {{"Authorization", "Bearer old"}}, 401, invalid, "the automation token has expired"},
      {"other plane", {{"Authorization", "Bearer superadmin"}}, 401, invalid,
       "the automation token belongs to plane \"sa\"; this server serves plane \"adm\""},
      {"scope refused", {{"Authorization", "Bearer locked"}}, 403,
       R"(Bearer realm="torv-mcp", error="insufficient_scope")",
       "the server refuses this automation token the reading of its own scope"},
      {"server failing", {{"Authorization", "Bearer broken"}}, 503, "",
       "the management server " + server + " could not check the token (status 500); try again"},
      {"no scope in the answer", {{"Authorization", "Bearer garbage"}}, 502, "",
       "the management server " + server + " gave no usable scope for the token"},
      {"unknown toolset", {{"Authorization", "Bearer good"}, {"Torv-Toolsets", "users,bogus"}}, 400, "",
       "the Torv-Toolsets header: unknown toolset \"bogus\"; the toolsets of plane adm are: " +
           tooldef::ToolsetNames("adm") + " (or all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = refusal(*callers, headers(c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.wwwAuthenticate, c.wwwAuthenticate);
    EXPECT_EQ(r.message, c.message);
  }
  // Nothing refused stays cached, and a malformed header never reached the server.
  EXPECT_EQ(callers->Cached(), 0u);
  EXPECT_EQ(route.Fetches("go od"), 0);
  EXPECT_EQ(route.Fetches("good"), 0);

  // The scheme is case-insensitive, surrounding blanks are no part of the token.
  auto ok = caller(*callers, headers({{"Authorization", "  bEARER   good  "}}));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->Token(), "good");
  EXPECT_EQ(ok->TokenScope().TokenID, "t-good");

  auto dead = NewCallers(testing::NewClient("https://127.0.0.1:" + std::to_string(testsupport::DeadPort()), "",
                                            testsupport::SharedPKI().CAFile()),
                         "adm", false, tooldef::ForPlane("adm"), withServer("https://mgmt.example"));
  auto r = refusal(*dead, bearer("good"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.message, "the management server https://mgmt.example could not be reached to check the token; try again");
}

TEST_F(CallersTest, ScopeCacheRefetchRules) {
  route.Scope("a", "t-a");
  auto callers = newCallers();
  ASSERT_NE(caller(*callers, bearer("a")), nullptr);
  ASSERT_NE(caller(*callers, bearer("a")), nullptr);
  EXPECT_EQ(route.Fetches("a"), 1) << "a cached scope serves the next request";
  EXPECT_EQ(callers->Cached(), 1u);

  now = now.load() + 299s;
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 1);
  now = now.load() + 1s;
  route.Scope("a", "t-a2");
  EXPECT_EQ(caller(*callers, bearer("a"))->TokenScope().TokenID, "t-a2") << "300 s old: fetched again";
  EXPECT_EQ(route.Fetches("a"), 2);

  // A 403 asks for an early refetch, at most every 5 s after the last fetch.
  const std::string key = caller(*callers, bearer("a"))->Key();
  now = now.load() + 2s;
  callers->RefreshSoon(key);
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 2);
  now = now.load() + 3s;
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 3);
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 3) << "the refetch took the mark";

  // A refetch that fails keeps the scope and is not repeated at once; a 401 drops it.
  now = now.load() + 300s;
  route.Set("a", 500, "{}");
  EXPECT_EQ(caller(*callers, bearer("a"))->TokenScope().TokenID, "t-a2");
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 4);
  now = now.load() + 5s;
  route.Set("a", 401, "{}");
  EXPECT_EQ(refusal(*callers, bearer("a")).message, "the server refused the automation token");
  EXPECT_EQ(callers->Cached(), 0u);
  EXPECT_EQ(route.Fetches("a"), 5);
}

// A cached scope past its expiry is read again: the token may have been extended.
TEST_F(CallersTest, ExpiryIsReadAgainBeforeRefusing) {
  route.Scope("a", "t-a", "admin", "2030-01-01T00:00:10Z");
  std::atomic<int64_t> wall{1893456000};  // 2030-01-01T00:00:00Z
  CallersOptions opts;
  opts.wallNow = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(wall.load())); };
  auto callers = newCallers(opts);
  ASSERT_NE(caller(*callers, bearer("a")), nullptr);
  wall = wall + 11;
  route.Scope("a", "t-a", "admin", "2030-02-01T00:00:00Z");
  ASSERT_NE(caller(*callers, bearer("a")), nullptr);
  EXPECT_EQ(route.Fetches("a"), 2);
  wall = wall + 40 * 86400;
  EXPECT_EQ(refusal(*callers, bearer("a")).message, "the automation token has expired");
  EXPECT_EQ(route.Fetches("a"), 3);
  EXPECT_EQ(callers->Cached(), 0u);
}

TEST_F(CallersTest, OneFetchForConcurrentFirstRequests) {
  route.Scope("a", "t-a");
  auto callers = newCallers();
  route.Gate(false);
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      if (caller(*callers, bearer("a"))) ++served;
    });
  }
  route.WaitFetches("a", 1);
  route.Gate(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 6);
  EXPECT_EQ(route.Fetches("a"), 1);
}

TEST_F(CallersTest, BoundedLeastRecentlyUsedFirst) {
  for (std::string t : {"a", "b", "c"}) route.Scope(t, "t-" + t);
  CallersOptions opts;
  opts.maxEntries = 2;
  auto callers = newCallers(opts);
  caller(*callers, bearer("a"));
  caller(*callers, bearer("b"));
  caller(*callers, bearer("a"));
  caller(*callers, bearer("c"));  // b was used least recently
  EXPECT_EQ(callers->Cached(), 2u);
  caller(*callers, bearer("a"));
  EXPECT_EQ(route.Fetches("a"), 1);
  caller(*callers, bearer("b"));
  EXPECT_EQ(route.Fetches("b"), 2);
}

TEST_F(CallersTest, ListsAndAdmitsByScopeAndToolsets) {
  route.Scope("a", "t-a");  // Users in view only
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> replicaSets;
    bool dynamic;
    bool readOnly;
    std::string header;
    std::map<std::string, std::pair<bool, bool>> tools;  // Lists, Admits
  };
  const Case cases[] = {
      {"every set", std::nullopt, false, false, "",
       {{"get_user", {true, true}},
        {"update_user", {false, false}},
        {"acknowledge_notification", {true, true}},
        {"list_webhooks", {false, false}},
        {"get_token_scope", {true, true}},
        {"no_such_tool", {false, false}}}},
      {"the replica's sets", std::vector<std::string>{"users"}, false, false, "",
       {{"get_user", {true, true}}, {"acknowledge_notification", {false, false}}, {"get_token_scope", {true, true}}}},
      {"the header's sets", std::vector<std::string>{"users"}, false, false, " Notifications ",
       {{"get_user", {false, false}}, {"acknowledge_notification", {true, true}}, {"get_token_scope", {true, true}}}},
      {"all in the header", std::vector<std::string>{"users"}, false, false, "all",
       {{"get_user", {true, true}}, {"acknowledge_notification", {true, true}}}},
      {"dynamic: callable when admitted", std::vector<std::string>{}, true, false, "",
       {{"get_user", {false, true}},
        {"update_user", {false, false}},
        {"acknowledge_notification", {false, true}},
        {"get_token_scope", {true, true}},
        {"enable_toolsets", {true, true}}}},
      {"read-only replica", std::nullopt, false, true, "", {{"acknowledge_notification", {false, false}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallersOptions opts;
    opts.toolsets = c.replicaSets;
    opts.dynamicToolsets = c.dynamic;
    auto callers = newCallers(opts, c.readOnly);
    std::map<std::string, std::string> h = {{"Authorization", "Bearer a"}};
    if (!c.header.empty()) h["Torv-Toolsets"] = c.header;
    auto p = caller(*callers, headers(h));
    ASSERT_NE(p, nullptr);
    for (const auto& [tool, want] : c.tools) {
      EXPECT_EQ(p->Lists(tool), want.first) << tool;
      EXPECT_EQ(p->Admits(tool), want.second) << tool;
    }
  }
}

}  // namespace
}  // namespace torv::tools
