// The registry of a listening server: one registry serves every HTTP caller, each with its
// own token, scope, toolsets and confirmations, and nothing one caller does can be seen by
// another.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_server.h"
#include "tools/askinline.h"
#include "tools/callers.h"
#include "tools/confirm.h"
#include "tools/registry.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;
using namespace std::chrono_literals;

constexpr const char* kSelf = "/api/v1/adm/automation-tokens/self";
constexpr const char* kSharedKey = "  0123456789abcdef0123456789abcdef-shared  \n";
const std::string kAlice = "tvat_alice-secret-7e1";
const std::string kBob = "tvat_bob-secret-9c4";
const std::string kTrace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

JSON parsed(const std::string& text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JSON();
}

// httpClient is the MCP client of one HTTP request: its principal and traceparent.
struct httpClient : mcp::Client {
  std::shared_ptr<const mcp::Principal> principal;
  std::string traceparent;
  bool stateless = false;
  std::optional<mcp::RetryInput> retry;
  bool CanElicit() const override { return stateless; }
  base::Result<mcp::ElicitResult> Elicit(const base::Context&, std::string_view, std::string_view,
                                         std::chrono::milliseconds) override {
    return base::Fail("not asked over this test's HTTP");
  }
  bool Stateless() const override { return stateless; }
  const mcp::RetryInput* Retry() const override { return retry ? &*retry : nullptr; }
  const mcp::Principal* Caller() const override { return principal.get(); }
  std::string_view TraceParent() const override { return traceparent; }
};

// replica is one listening server process: its callers, its registry over a recording
// sink, and the MCP client of the request it is serving now.
struct replica {
  std::shared_ptr<Callers> callers;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<Registry> reg;
  httpClient current;
};

class ListeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      const std::string auth = req.get_header_value("Authorization");
      if (req.path == kSelf) {
        ++fetches[auth];
        const std::string id = auth == "Bearer " + kAlice ? "t-alice" : auth == "Bearer " + kBob ? "t-bob" : "";
        if (id.empty()) {
          res.status = 401;
          return;
        }
        res.set_content(R"({"tokenId":")" + id + R"(","plane":"admin","owner":"owner-)" + id +
                            R"(","view":["Users"],"edit":["Users"]})",
                        "application/json");
        return;
      }
      seen.push_back({req.method + " " + req.path + (req.has_param("dryRun") ? "?dryRun" : ""), auth,
                      req.get_header_value("traceparent")});
      if (req.path == "/api/v1/adm/users/forbidden") {
        res.status = 403;
        res.set_content(R"({"message":"not for you"})", "application/json");
        return;
      }
      if (req.method == "GET") res.set_header("ETag", "\"rev-1\"");
      res.set_content(req.has_param("dryRun") ? R"({"valid":true})" : R"({"id":"u1"})", "application/json");
    });
  }

  std::unique_ptr<replica> newReplica(RegistryOptions opts = {}, CallersOptions copts = {}, bool readOnly = false) {
    auto r = std::make_unique<replica>();
    copts.now = [this] { return std::chrono::steady_clock::time_point(now.load()); };
    r->callers = NewCallers(testing::NewClient(server.URL(), "", testsupport::SharedPKI().CAFile()), "adm", readOnly,
                            tooldef::ForPlane("adm"), std::move(copts));
    opts.callingClient = [c = &r->current]() -> mcp::Client* { return c; };
    if (!opts.confirmer) opts.confirmer = ConfirmerFromKey(kSharedKey).value();
    r->reg = NewListeningRegistry(r->sink, r->callers, nullptr, std::move(opts));
    return r;
  }
  // as makes `token` the caller of the replica's next calls.
  static void as(replica& r, const std::string& token, std::map<std::string, std::string> more = {}) {
    more["Authorization"] = "Bearer " + token;
    auto out = r.callers->Authenticate(base::Context::Background(), [&](std::string_view name) -> std::string_view {
      auto it = more.find(std::string(name));
      return it == more.end() ? std::string_view() : std::string_view(it->second);
    });
    ASSERT_EQ(out.index(), 0u) << std::get<mcp::AuthRefusal>(out).message;
    r.current.principal = std::get<0>(out);
  }
  static mcp::CallToolResult call(replica& r, const std::string& tool, const std::string& args) {
    auto h = r.sink->Handler(tool);
    if (!h) throw std::runtime_error("no tool " + tool);
    return h(base::Context::Background(), parsed(args));
  }
  size_t writes() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& s : seen) n += !s[0].starts_with("GET") && !s[0].ends_with("?dryRun");
    return n;
  }
  std::vector<std::string> last() {
    std::lock_guard lk(mu);
    return seen.empty() ? std::vector<std::string>{} : seen.back();
  }
  size_t requests() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  int fetchesOf(const std::string& token) {
    std::lock_guard lk(mu);
    return fetches["Bearer " + token];
  }

  testsupport::TestServer server;
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;  // request, Authorization, traceparent
  std::map<std::string, int> fetches;
  std::atomic<std::chrono::steady_clock::duration> now{1000s};
};

TEST_F(ListeningTest, EveryRowOnceAndEachCallWithItsCallersToken) {
  auto r = newReplica();
  ASSERT_EQ(r->sink->Calls().size(), 1u);
  EXPECT_EQ(r->reg->Active().size(), tooldef::ForPlane("adm").size()) << "registered before any token is known";

  as(*r, kAlice);
  r->current.traceparent = kTrace;
  auto res = call(*r, "get_user", R"({"id":"u1"})");
  ASSERT_FALSE(res.isError) << res.text;
  EXPECT_EQ(last(), (std::vector<std::string>{"GET /api/v1/adm/users/u1", "Bearer " + kAlice, kTrace}));
  as(*r, kBob);
  r->current.traceparent.clear();
  call(*r, "get_user", R"({"id":"u2"})");
  EXPECT_EQ(last(), (std::vector<std::string>{"GET /api/v1/adm/users/u2", "Bearer " + kBob, ""}));

  // A tool outside the caller's scope, or a call without a caller, sends nothing.
  const size_t sent = requests();
  res = call(*r, "list_webhooks", "{}");
  EXPECT_EQ(res.text, "the token's scope does not admit list_webhooks");
  r->current.principal.reset();
  res = call(*r, "get_user", R"({"id":"u1"})");
  EXPECT_EQ(res.text, "this call came without an authenticated caller");
  EXPECT_EQ(requests(), sent);

  auto ro = newReplica({}, {}, true);
  for (const auto& name : ro->reg->Active()) EXPECT_EQ(testing::Row("adm", name).Kind, "read") << name;
}

// Two replicas share the confirm key: a preview answered by one is confirmed by the other,
// for its own caller only. Another caller's attempt fails as a forged token does, spends
// nothing and cannot tell whether the token was used.
TEST_F(ListeningTest, ConfirmationsAcrossReplicasBoundToTheCaller) {
  auto one = newReplica();
  auto two = newReplica();
  const std::string args = R"({"id":"u1","body":{"name":"n"}})";
  as(*one, kAlice);
  auto preview = parsed(call(*one, "update_user", args).text);
  ASSERT_EQ(preview["status"], "confirmationRequired") << preview.dump();
  const std::string confirm =
      R"({"id":"u1","body":{"name":"n"},"confirm":")" + preview["confirmToken"].get<std::string>() + "\"}";

  as(*two, kBob);
  EXPECT_EQ(call(*two, "update_user", confirm).text, MismatchText);
  EXPECT_EQ(writes(), 0u);
  as(*two, kAlice);
  auto done = call(*two, "update_user", confirm);
  EXPECT_FALSE(done.isError) << done.text;
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(last()[1], "Bearer " + kAlice);
  EXPECT_EQ(call(*two, "update_user", confirm).text, UsedText);
  as(*two, kBob);
  EXPECT_EQ(call(*two, "update_user", confirm).text, MismatchText) << "bob learns nothing of alice's write";
  EXPECT_EQ(writes(), 1u);

  // The approval through input_required is bound to the caller the same way.
  RegistryOptions ask;
  ask.confirmWithUser = true;
  auto three = newReplica(ask);
  three->current.stateless = true;
  as(*three, kAlice);
  auto asked = call(*three, "update_user", args);
  ASSERT_TRUE(asked.inputRequired) << asked.text;
  const std::string approve = R"({"confirm":{"action":"accept","content":{"confirm":true}}})";
  three->current.retry = mcp::RetryInput{asked.inputRequired->requestState, parsed(approve)};
  as(*three, kBob);
  auto refused = call(*three, "update_user", args);
  EXPECT_EQ(refused.text,
            "nothing was written: the requestState does not match these arguments or has expired: call the tool again "
            "to be asked anew");
  EXPECT_EQ(writes(), 1u);
  as(*three, kAlice);
  EXPECT_FALSE(call(*three, "update_user", args).isError);
  EXPECT_EQ(writes(), 2u);
}

TEST(ConfirmerFromKeyTest, SharedKeyRules) {
  auto a = ConfirmerFromKey(kSharedKey);
  auto b = ConfirmerFromKey(std::string_view(kSharedKey).substr(2));  // the same key, trimmed otherwise
  ASSERT_TRUE(a && b);
  auto issued = (*a)->Issue("update_user", JSON::object(), "\"e\"");
  ASSERT_TRUE(issued);
  EXPECT_EQ((*b)->Verify(issued->token, "update_user", JSON::object()).value_or("refused"), "\"e\"");
  EXPECT_FALSE(NewConfirmer()->Verify(issued->token, "update_user", JSON::object()));

  auto shortKey = ConfirmerFromKey("  secret-of-thirty-one-bytes-xx \n");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().Text(),
            "the confirm key must be at least 32 bytes long after trimming white space; it is 29");
}

// A 403 marks only that caller's scope for an early refetch; enable_toolsets changes no
// one's list; neither can be seen by another caller.
TEST_F(ListeningTest, OneCallersRefusalAndToolsetsStayItsOwn) {
  RegistryOptions opts;
  opts.toolsets = std::vector<std::string>{};
  CallersOptions copts;
  copts.toolsets = std::vector<std::string>{};
  copts.dynamicToolsets = true;
  auto r = newReplica(opts, copts);
  ASSERT_FALSE(r->reg->AddMetaTools());
  const size_t sinkCalls = r->sink->Calls().size();

  as(*r, kAlice);
  as(*r, kBob);
  now = now.load() + 10s;
  as(*r, kAlice);
  EXPECT_TRUE(call(*r, "get_user", R"({"id":"forbidden"})").isError);
  as(*r, kBob);
  as(*r, kAlice);
  EXPECT_EQ(fetchesOf(kAlice), 2) << "alice's 403 refetched alice's scope";
  EXPECT_EQ(fetchesOf(kBob), 1) << "and no one else's";

  as(*r, kAlice);
  auto enabled = parsed(call(*r, "enable_toolsets", R"({"names":["users"]})").text);
  ASSERT_EQ(enabled["toolsets"][0]["name"], "users") << enabled.dump();
  EXPECT_FALSE(enabled["toolsets"][0]["tools"].empty());
  EXPECT_NE(enabled["note"].get<std::string>().find("Torv-Toolsets: users"), std::string::npos);
  EXPECT_EQ(r->sink->Calls().size(), sinkCalls) << "the tool list of the server is unchanged";
  EXPECT_FALSE(r->current.principal->Lists("get_user"));
  EXPECT_TRUE(r->current.principal->Admits("get_user"));

  as(*r, kBob, {{"Torv-Toolsets", "users"}});
  auto sets = parsed(call(*r, "list_toolsets", "{}").text)["toolsets"];
  std::map<std::string, bool> on;
  for (const auto& s : sets) on[s["name"]] = s["enabled"];
  EXPECT_TRUE(on["users"]);
  EXPECT_FALSE(on["webhooks"]);
  as(*r, kAlice);
  sets = parsed(call(*r, "list_toolsets", "{}").text)["toolsets"];
  for (const auto& s : sets) EXPECT_EQ(s["enabled"], s["name"] == "core") << s.dump();
}

TEST_F(ListeningTest, AuditLinesNameTheCaller) {
  AuditSettings s;
  s.plane = "adm";
  s.server = server.URL();
  s.key = "audit key";
  std::vector<std::string> lines;
  std::mutex linesMu;
  auto w = loglib::MakeWriter([&](std::string_view line) -> base::Result<size_t> {
    std::lock_guard lk(linesMu);
    lines.emplace_back(line);
    return line.size();
  });
  s.logOptions = {loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w)};
  RegistryOptions opts;
  opts.audit = NewAuditor(std::move(s)).value();
  opts.audit->Started("1.0.0", "", "");
  auto r = newReplica(opts);

  as(*r, kAlice);
  r->current.traceparent = kTrace;
  call(*r, "get_user", R"({"id":"u1"})");
  as(*r, kBob);
  r->current.traceparent.clear();
  auto preview = parsed(call(*r, "update_user", R"({"id":"u1","body":{"name":"n"}})").text);
  call(*r, "update_user",
       R"({"id":"u1","body":{"name":"n"},"confirm":")" + preview["confirmToken"].get<std::string>() + "\"}");
  opts.audit->Ended("stopped");
  opts.audit->Flush();

  std::lock_guard lk(linesMu);
  std::vector<JSON> calls;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("alice-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("bob-secret"), std::string::npos) << l;
    JSON j = parsed(l);
    if (j.value("event", "") == "call") calls.push_back(j);
    if (j.value("event", "") == "start" || j.value("event", "") == "end" || j.value("event", "") == "tools") {
      EXPECT_EQ(j.value("tokenId", "?"), "") << l;
    }
  }
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["tokenId"], "t-alice");
  EXPECT_EQ(calls[0]["owner"], "owner-t-alice");
  EXPECT_EQ(calls[0]["traceparent"], kTrace);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(calls[i]["tokenId"], "t-bob");
    EXPECT_FALSE(calls[i].contains("traceparent"));
  }
  EXPECT_EQ(calls[2]["step"], "confirmed write");
}

}  // namespace
}  // namespace torv::tools
