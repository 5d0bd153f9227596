// torv-sandbox and torv-mcp as processes, spoken to through pipes line by line, for the
// exact bytes, the exit statuses and the behaviour against servers that misbehave.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json.h"
#include "e2e/harness.h"
#include "e2e/rawjson.h"
#include "tooldef/tooldef.h"

namespace torv::e2e {
namespace {

const std::vector<std::string> defaultTokens = {"sa-full",        "sa-readonly",  "sa-noservice", "adm-full",
                                                "adm-users-view", "adm-readonly", "adm-partners"};

constexpr const char* notPublished =
    "the server does not publish its specification; the tool table of specification 8.10.0 is used as pinned";
constexpr const char* notAccepted = "the token was not accepted; check the server URL, the plane and the token";

base::JSON expectedAnnotations(const tooldef::ToolDef& def) {
  bool read = def.Kind == "read";
  return {{"readOnlyHint", read},
          {"destructiveHint", def.Kind == "service" || def.Kind == "destructive"},
          {"idempotentHint", read || def.Confirm},
          {"openWorldHint", false}};
}

// rowOf is the catalogue row of a tool on a plane, for the texts and flags the tool carries.
const tooldef::ToolDef* rowOf(const std::string& plane, const std::string& name) {
  const auto& table = tooldef::Table();
  for (const auto& def : table) {
    if (def.Plane == plane && def.Name == name) return &def;
  }
  return nullptr;
}

std::string joined(const base::JSON& list) {
  std::string out;
  for (const auto& v : list) out += (out.empty() ? "" : ", ") + v.get<std::string>();
  return out;
}

// toolsOf lists the tools of a tools/list answer line by name, each as its raw bytes.
std::map<std::string, std::string_view> toolsOf(std::string_view line) {
  std::map<std::string, std::string_view> out;
  for (auto t : RawElements(RawMember(RawMember(line, "result"), "tools"))) {
    auto name = base::ParseJSON(RawMember(t, "name"));
    if (name && name->is_string()) out[name->get<std::string>()] = t;
  }
  return out;
}

class AdapterE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sb_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete sb_;
    sb_ = nullptr;
  }
  void TearDown() override { sb_->ClearFaults(); }

  std::unique_ptr<Process> adapter(const std::vector<std::string>& args, const Env& env) {
    auto token = env.find("TORV_MCP_TOKEN");
    runToken_ = token == env.end() ? "" : token->second;
    return StartAdapter(args, env, tmp_.Path() + "/adapter-" + std::to_string(++runs_) + ".err");
  }

  // expectClean holds for every run: standard output carries protocol lines only (or the
  // report, `report` set) and no output names a token, the one the run was given included.
  void expectClean(Process& p, bool report = false) const {
    if (!report) {
      EXPECT_EQ(ProtocolProblems(p.Out()), std::vector<std::string>{});
    }
    EXPECT_EQ(LeakedTokens(*sb_, p.Out() + p.Err(), runToken_), std::vector<std::string>{})
        << "a token value was written";
  }

  // serveAndList starts serving, lists the tools, closes the input and expects status 0.
  std::map<std::string, std::string> serveAndList(const Env& env, const std::vector<std::string>& args = {}) {
    auto p = adapter(args, env);
    EXPECT_NE(Initialize(*p), "") << p->Err();
    p->Send(Rpc(2, "tools/list", base::JSON::object()));
    std::string line = Await(*p, 2);
    std::map<std::string, std::string> tools;
    for (const auto& [name, raw] : toolsOf(line)) tools[name] = std::string(raw);
    p->CloseInput();
    EXPECT_EQ(p->Wait(10s), 0) << p->Err();
    expectClean(*p);
    lastErr_ = p->Err();
    return tools;
  }

  static Sandbox* sb_;
  TempDir tmp_;
  int runs_ = 0;
  std::string runToken_;  // TORV_MCP_TOKEN of the last run started
  std::string lastErr_;
};

Sandbox* AdapterE2E::sb_ = nullptr;

TEST_F(AdapterE2E, EveryDefaultTokenGetsTheToolsItsScopeAllows) {
  for (const auto& name : defaultTokens) {
    SCOPED_TRACE(name);
    auto tools = serveAndList(AdapterEnv(*sb_, name));
    std::set<std::string> offered;
    for (const auto& [tool, raw] : tools) offered.insert(tool);
    EXPECT_EQ(offered, ExpectedTools(name));
    for (const auto& [tool, raw] : tools) {
      SCOPED_TRACE(tool);
      const tooldef::ToolDef* def = rowOf(sb_->Plane(name), tool);
      ASSERT_NE(def, nullptr) << "offered a tool the catalogue lacks";
      auto schema = base::CompactJSON(ReadFile(std::string(TORV_SCHEMA_DIR "/") + def->Plane + "_" + def->Name + ".json"));
      ASSERT_TRUE(schema);
      EXPECT_EQ(RawMember(raw, "inputSchema"), *schema);
      auto parsed = base::ParseJSON(raw);
      EXPECT_EQ((*parsed)["description"], def->Description);
      EXPECT_EQ((*parsed)["annotations"], expectedAnnotations(*def));
    }
  }
  // The full tokens get every row of their plane, the narrow ones fewer.
  EXPECT_EQ(ExpectedTools("adm-full").size(), tooldef::ForPlane("adm").size());
  EXPECT_EQ(ExpectedTools("sa-full").size(), tooldef::ForPlane("sa").size());
  EXPECT_LT(ExpectedTools("sa-noservice").size(), tooldef::ForPlane("sa").size());
}

TEST_F(AdapterE2E, CheckPrintsTheReportAndExitsWithoutReadingInput) {
  struct Case {
    std::string token;
    bool readOnly;
  };
  for (const Case& c : {Case{"adm-full", false}, Case{"adm-users-view", false}, Case{"sa-readonly", false},
                        Case{"adm-full", true}}) {
    SCOPED_TRACE(c.token + (c.readOnly ? " --read-only" : ""));
    base::JSON e = sb_->Entry(c.token);
    std::string report = "server:   " + sb_->URL() + "\nplane:    " + sb_->Plane(c.token) + "\n";
    report += "token:    " + e["tokenId"].get<std::string>() + " (" + c.token + ") owned by " + e["owner"].get<std::string>();
    if (!e["vsite"].get<std::string>().empty()) report += ", virtual site " + e["vsite"].get<std::string>();
    report += "\nexpires:  " + e["expiresAt"].get<std::string>() + "\n";
    report += std::string("readOnly: ") + (e["readOnly"].get<bool>() ? "true" : "false") + " (adapter flag " +
              (c.readOnly ? "true" : "false") + ")\n";
    report += std::string("service:  ") + (e["serviceActions"].get<bool>() ? "true" : "false") + "\n";
    report += "view:     " + joined(e["view"]) + "\nedit:     " + joined(e["edit"]) + "\n";
    report += "server specification: not published (serveOpenApi is off); the pinned specification is used\n";
    std::set<std::string> names = ExpectedTools(c.readOnly ? c.token + " --read-only" : c.token);
    report += "tools offered: " + std::to_string(names.size()) + "\n";
    for (const auto& n : names) report += "  " + n + "\n";

    std::vector<std::string> args = {"--check"};
    if (c.readOnly) args.push_back("--read-only");
    auto p = adapter(args, AdapterEnv(*sb_, c.token));  // standard input stays open
    EXPECT_EQ(p->Wait(30s), 0) << p->Err();
    // The last line names the libcurl of this build.
    const std::string out = p->Out();
    const size_t last = out.rfind("libcurl:  ");
    ASSERT_NE(last, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, last), report);
    EXPECT_EQ(out.find('\n', last), out.size() - 1) << out;
    EXPECT_NE(p->Err().find(notPublished), std::string::npos) << p->Err();
    expectClean(*p, true);
  }
}

TEST_F(AdapterE2E, CheckOfAListeningServer) {
  // With a token: what a request with it would list, then the endpoint's lines.
  auto p = adapter({"--check", "--listen", "127.0.0.1:0"}, AdapterEnv(*sb_, "adm-users-view"));
  EXPECT_EQ(p->Wait(30s), 0) << p->Err();
  std::set<std::string> names = ExpectedTools("adm-users-view");
  std::string listed = "tools offered: " + std::to_string(names.size()) + "\n";
  for (const auto& n : names) listed += "  " + n + "\n";
  EXPECT_NE(p->Out().find(listed), std::string::npos) << p->Out();
  EXPECT_NE(p->Out().find("\nlisten:   http://127.0.0.1:0/mcp (plain HTTP on this machine: put a proxy that "
                          "terminates TLS in front)\n"),
            std::string::npos)
      << p->Out();
  EXPECT_NE(p->Out().find("\nconfirm:  a random key of this process"), std::string::npos) << p->Out();
  expectClean(*p, true);

  // Without one: every tool the plane serves, and nobody's token named.
  Env env = AdapterEnv(*sb_, "adm-full");
  env["TORV_MCP_TOKEN"] = "";
  auto q = adapter({"--check", "--listen", "127.0.0.1:0"}, env);
  EXPECT_EQ(q->Wait(30s), 0) << q->Err();
  EXPECT_NE(q->Out().find("token:    none configured: each request brings its own\n"), std::string::npos) << q->Out();
  EXPECT_NE(q->Out().find("tools served, each request sees those its token admits: " +
                          std::to_string(tooldef::ForPlane("adm").size()) + "\n"),
            std::string::npos)
      << q->Out();
  EXPECT_EQ(q->Out().find(sb_->Entry("adm-full")["owner"].get<std::string>()), std::string::npos) << q->Out();

  // An address already taken is the check's failure.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto r = adapter({"--check", "--listen", taken}, AdapterEnv(*sb_, "adm-full"));
  EXPECT_EQ(r->Wait(30s), 1) << r->Err();
  EXPECT_NE(r->Out().find("  problem: --listen " + taken + " cannot be bound: Address already in use\n"),
            std::string::npos)
      << r->Out();
  ::close(fd);
}

TEST_F(AdapterE2E, RefusedStartsAndConfigurationErrorsWriteNothingOnStandardOutput) {
  std::string notPEM = tmp_.Path() + "/not.pem";
  WriteFileAtomic(notPEM, "no certificate here\n");
  struct Case {
    std::string what;
    std::string token;
    std::vector<std::string> args;
    Env env;  // changes; an empty value removes the variable
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"expired token", "expired", {}, {}, 1, notAccepted},
      {"token of the other plane", "sa-full", {}, {{"TORV_MCP_PLANE", "adm"}}, 1, notAccepted},
      {"unknown token", "adm-full", {}, {{"TORV_MCP_TOKEN", "tvat_NotATokenThisServerEverMinted0000000000"}}, 1,
       notAccepted},
      {"a CA that did not sign the server", "adm-full", {}, {{"TORV_MCP_CA_CERT", "/etc/ssl/certs/ca-certificates.crt"}},
       1, notAccepted},
      {"no server", "adm-full", {}, {{"TORV_MCP_SERVER", ""}}, 2,
       "torv-mcp: --server (or TORV_MCP_SERVER) is required"},
      {"token on the command line", "adm-full", {"--token=" + sb_->Token("adm-full")}, {}, 2,
       "torv-mcp: the token is never accepted on the command line: set TORV_MCP_TOKEN or use --token-file\n"},
      {"undefined flag", "adm-full", {"--bogus"}, {}, 2, "torv-mcp: flag provided but not defined: -bogus\n"},
      {"unknown plane", "adm-full", {}, {{"TORV_MCP_PLANE", "both"}}, 2, "torv-mcp: --plane \"both\" is not sa or adm\n"},
      {"insecure without its second switch", "adm-full", {"--insecure"}, {{"TORV_MCP_CA_CERT", ""}}, 2,
       "torv-mcp: --insecure turns certificate verification off and is refused unless TORV_MCP_ALLOW_INSECURE=1 is set "
       "as well; prefer --ca-cert with the authority that signed the server's certificate\n"},
      {"CA file without a certificate", "adm-full", {}, {{"TORV_MCP_CA_CERT", notPEM}}, 2,
       R"(fn="run" error="the CA certificate file holds no PEM certificate" comment="client")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = AdapterEnv(*sb_, c.token);
    for (const auto& [k, v] : c.env) {
      if (v.empty()) {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    auto p = adapter(c.args, env);
    EXPECT_EQ(p->Wait(30s), c.status) << p->Err();
    EXPECT_EQ(p->Out(), "");
    ASSERT_FALSE(c.message.empty());
    EXPECT_NE(p->Err().find(c.message), std::string::npos) << p->Err();
    expectClean(*p);
  }
}

TEST_F(AdapterE2E, MisbehavingServersAreRefusedOrWorkedAroundWithoutACrash) {
  const std::string self = "GET /adm/automation-tokens/self";
  const size_t all = tooldef::ForPlane("adm").size();
  struct Case {
    std::string what;
    std::string faults;  // empty: the server is down
    bool serves;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"server down", "", false, notAccepted},
      {"scope answered with garbage", R"({")" + self + R"(":{"garbage":true}})", false, "reading the token scope"},
      {"scope cut off", R"({")" + self + R"(":{"truncated":true}})", false, "reading the token scope"},
      {"connection closed", R"({")" + self + R"(":{"close":true}})", false, notAccepted},
      {"server error", R"({")" + self + R"(":{"status":503}})", false, notAccepted},
      {"scope larger than the client accepts", R"({")" + self + R"(":{"bodyBytes":40000000}})", false,
       "the answer is larger than the adapter accepts"},
      {"scope slow past the start deadline", R"({")" + self + R"(":{"delayMs":25000}})", false, notAccepted},
      {"scope slow within the limits", R"({")" + self + R"(":{"delayMs":1500}})", true, notPublished},
      {"broken OpenAPI document", R"({"GET /openapi.json":{"garbage":true}})", true, notPublished},
      {"OpenAPI document cut off", R"({"GET /openapi.json":{"truncated":true}})", true, notPublished},
      {"OpenAPI document larger than the client accepts", R"({"GET /openapi.json":{"bodyBytes":40000000}})", true,
       notPublished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = AdapterEnv(*sb_, "adm-full");
    if (c.faults.empty()) {
      env["TORV_MCP_SERVER"] = "https://127.0.0.1:" + std::to_string(DeadPort());
    } else {
      sb_->SetFaults(c.faults);
    }
    if (c.serves) {
      EXPECT_EQ(serveAndList(env).size(), all);
      EXPECT_NE(lastErr_.find(c.logged), std::string::npos) << lastErr_;
    } else {
      auto p = adapter({}, env);
      EXPECT_EQ(p->Wait(40s), 1) << p->Err();
      EXPECT_EQ(p->Out(), "");
      EXPECT_NE(p->Err().find(c.logged), std::string::npos) << p->Err();
      expectClean(*p);
    }
    sb_->ClearFaults();
  }
}

class DriftE2E : public AdapterE2E {
 protected:
  static void SetUpTestSuite() {
    sb_ = new Sandbox({"--publish-openapi", "--omit", "GET /sa/acme/ports", "--extra", "GET /adm/brand-new"});
  }
};

TEST_F(DriftE2E, ARouteTheServerLacksLeavesItsToolOut) {
  auto p = adapter({"--check"}, AdapterEnv(*sb_, "sa-full"));
  EXPECT_EQ(p->Wait(30s), 0) << p->Err();
  size_t offered = tooldef::ForPlane("sa").size() - 1;
  EXPECT_NE(p->Out().find("\nserver specification: 8.10.0, 1 operations unknown to this adapter, 1 tools left out\n"
                          "  left out: get_acme_ports (GET /sa/acme/ports)\n"
                          "tools offered: " +
                          std::to_string(offered) + "\n"),
            std::string::npos)
      << p->Out();
  EXPECT_EQ(p->Out().find("  get_acme_ports\n"), std::string::npos);
  std::string err = p->Err();
  EXPECT_NE(err.find("the server's specification differs from the pinned one; tools the server lacks are left out"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("get_acme_ports (GET /sa/acme/ports)"), std::string::npos) << err;
  expectClean(*p, true);

  auto tools = serveAndList(AdapterEnv(*sb_, "sa-full"));
  EXPECT_EQ(tools.size(), offered);
  EXPECT_FALSE(tools.contains("get_acme_ports"));
}

}  // namespace
}  // namespace torv::e2e
