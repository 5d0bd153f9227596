// torv-mcp against a server that reads a write on a kept-alive connection and closes the
// connection without answering, then answers any later copy. The write must reach the
// server once, and the agent must learn that its outcome is unknown, never a success.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <mutex>

#include "base/json.h"
#include "e2e/harness.h"
#include "support/test_server.h"

namespace torv::e2e {
namespace {

constexpr const char* unknownOutcome = "it may or may not have been applied: read the object before repeating it";

// WriteOnceServer is the management API reduced to what the adapter needs to serve: the
// token's scope, no published specification, and 200 answers for everything else. The first copy of `write` (a dry run
// aside) is closed unanswered.
class WriteOnceServer {
 public:
  WriteOnceServer() {
    server_.SetHandler([this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  }
  void Expect(std::string method, std::string path) {
    std::lock_guard lk(mu_);
    write_ = method + " " + path;
  }
  int Copies(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu_);
    return copies_[method + " " + path];
  }
  std::string URL() const { return server_.URL(); }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    if (req.path.ends_with("/automation-tokens/self")) {
      base::JSON scope = req.path.starts_with("/api/v1/sa/")
                             ? base::JSON{{"plane", "sa"}, {"serviceActions", true}}
                             : base::JSON{{"plane", "admin"},
                                          {"view", {"Users", "Shield"}},
                                          {"edit", {"Users", "Shield"}},
                                          {"serviceActions", true}};
      res.set_content(scope.dump(), "application/json");
      return;
    }
    if (req.path == "/api/v1/openapi.json") {
      res.status = 404;  // no published specification: the drift check keeps every tool
      return;
    }
    bool dryRun = req.target.find("dryRun=true") != std::string::npos;
    bool close = false;
    if (!dryRun) {
      std::lock_guard lk(mu_);
      std::string key = req.method + " " + req.path;
      close = ++copies_[key] == 1 && key == write_;
    }
    if (close) testsupport::CloseUnanswered(req);
    res.set_header("ETag", "\"1\"");
    res.set_content(dryRun ? R"({"valid":true})" : "{}", "application/json");
  }

  testsupport::TestServer server_;
  std::mutex mu_;
  std::string write_;
  std::map<std::string, int> copies_;
};

base::JSON resultOf(const std::string& line) {
  auto msg = base::ParseJSON(line);
  if (!msg || !msg->contains("result")) return nullptr;
  return (*msg)["result"];
}

std::string textOf(const base::JSON& result) {
  if (!result.is_object() || !result.contains("content")) return "";
  return result["content"][0].value("text", "");
}

TEST(FaultWrite, AWriteClosedUnansweredArrivesOnceAndIsReportedUnknown) {
  ::signal(SIGPIPE, SIG_IGN);
  WriteOnceServer server;
  TempDir tmp;
  struct Case {
    const char* tool;
    std::string plane;
    base::JSON args;
    std::string method;
    std::string path;
    bool confirm;
  };
  const Case cases[] = {
      {"acknowledge_notification", "adm", {{"id", "5"}}, "PATCH", "/api/v1/adm/notifications/5/ack", false},
      {"add_shield_ban", "adm", {{"body", {{"ip", "10.0.0.9"}}}}, "POST", "/api/v1/adm/shield/bans", true},
      {"delete_user", "adm", {{"id", "7"}}, "DELETE", "/api/v1/adm/users/7", true},
      // A GET route that acts is a write too.
      {"start_vsite", "sa", {{"id", "3"}}, "GET", "/api/v1/sa/vsites/3/start", true},
  };
  std::map<std::string, std::unique_ptr<Process>> adapters;
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto& p = adapters[c.plane];
    if (!p) {
      Env env = {{"PATH", "/usr/bin:/bin"},
                 {"TORV_MCP_SERVER", server.URL()},
                 {"TORV_MCP_PLANE", c.plane},
                 {"TORV_MCP_TOKEN", "tvat_faultwrite0042"},
                 {"TORV_MCP_CA_CERT", testsupport::SharedPKI().CAFile()}};
      p = StartAdapter({}, env, tmp.Path() + "/" + c.plane + ".err");
      ASSERT_NE(Initialize(*p), "") << p->Err();
    }
    server.Expect(c.method, c.path);
    base::JSON args = c.args;
    if (c.confirm) {
      p->Send(Rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", args}}));
      auto preview = base::ParseJSON(textOf(resultOf(Await(*p, id))));
      ASSERT_TRUE(preview && preview->contains("confirmToken")) << p->Err();
      args["confirm"] = (*preview)["confirmToken"];
    }
    // A read just before, so the write finds a kept-alive connection to the server.
    p->Send(Rpc(++id, "tools/call", {{"name", "get_notification"}, {"arguments", {{"id", "1"}}}}));
    ASSERT_NE(Await(*p, id), "");
    p->Send(Rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", args}}));
    base::JSON result = resultOf(Await(*p, id));
    ASSERT_TRUE(result.is_object()) << p->Err();
    EXPECT_EQ(server.Copies(c.method, c.path), 1);
    EXPECT_TRUE(result.value("isError", false)) << result.dump();
    std::string text = textOf(result);
    EXPECT_TRUE(text.starts_with("no usable answer came for the write: ")) << text;
    EXPECT_TRUE(text.ends_with(unknownOutcome)) << text;
  }
  for (auto& [plane, p] : adapters) {
    p->CloseInput();
    EXPECT_EQ(p->Wait(60s), 0) << p->Err();
    EXPECT_EQ(ProtocolProblems(p->Out()), std::vector<std::string>{});
    EXPECT_EQ(p->Err().find("tvat_faultwrite0042"), std::string::npos);
  }
}

}  // namespace
}  // namespace torv::e2e
