#include "tools/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "support/test_server.h"
#include "tools/handler.h"
#include "tools/registry.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;

JSON parseRecord(const std::string& text) {
  auto v = base::ParseJSON(text);
  if (!v) throw std::runtime_error(v.error().Text());
  return *v;
}

TEST(AuditMasking, SecretNames) {
  for (const char* name : {"password", "newPassword", "bind_password", "clientSecret", "token", "refresh-token",
                           "apiKey", "privateKey", "key", "passphrase", "credentials", "PASSWD"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
  }
  for (const char* name : {"name", "username", "keyId", "id", "confirmed", "description", "monkeys"}) {
    EXPECT_FALSE(isSecretName(name)) << name;
  }
}

TEST(AuditMasking, SchemaMarksAndNamesAtAnyDepth) {
  const JSON schema = parseRecord(R"({"properties":{"body":{"properties":{
      "pkcs12":{"type":"string","writeOnly":true},
      "nodes":{"type":"array","items":{"properties":{"pin":{"type":"string","format":"password"}}}},
      "plain":{"type":"string","format":"byte"}}}}})");
  const auto secrets = schemaSecrets(schema);
  EXPECT_EQ(secrets, (std::set<std::string>{"pin", "pkcs12"}));
  const JSON args = parseRecord(R"({"id":"u1","body":{"pkcs12":"AAAA","plain":"x","nodes":[{"pin":1234,"name":"a"}],
      "deep":{"deeper":[{"ldapBindPassword":{"v":"hunter2"}}]}},"confirm":"v1.token"})");
  EXPECT_EQ(base::EncodeJSON(maskSecrets(args, secrets)).value(),
            R"({"body":{"deep":{"deeper":[{"ldapBindPassword":"[masked]"}]},"nodes":[{"name":"a","pin":"[masked]"}],)"
            R"("pkcs12":"[masked]","plain":"x"},"confirm":"v1.token","id":"u1"})");
  // Real input schemas mark their secrets.
  auto text = tooldef::InputSchema(testing::Row("adm", "add_certificate"));
  ASSERT_TRUE(text);
  const auto real = schemaSecrets(parseRecord(*text));
  EXPECT_TRUE(real.contains("pkcs12") && real.contains("privateKeyPassword"));
}

// AuditCallTest runs tool calls through the registry's handlers with the trail written to
// memory, against a recording HTTPS server.
class AuditCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") res.set_header("ETag", "\"v7\"");
      res.set_content(req.has_param("dryRun") ? R"({"valid":true})" : R"({"id":"c1"})", "application/json");
    });
    AuditSettings s;
    s.plane = "adm";
    s.server = server.URL();
    s.key = "audit key";
    auto w = loglib::MakeWriter([this](std::string_view line) -> base::Result<size_t> {
      std::lock_guard lk(mu);
      JSON l = parseRecord(std::string(line));
      if (!l.contains("chain_init")) lines.push_back(std::move(l));  // the signed chain's start
      return line.size();
    });
    s.logOptions = {loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w)};
    audit = NewAuditor(std::move(s)).value();
    RegistryOptions opts;
    opts.audit = audit;
    reg = NewRegistry(sink, testing::NewClient(server.URL(), "tvat_the-token", testsupport::SharedPKI().CAFile()), "adm",
                      false, tooldef::ForPlane("adm"), nullptr, std::move(opts));
    reg->Apply(fullScope());
  }

  static std::shared_ptr<const Scope> fullScope(bool certsOnly = false) {
    auto s = std::make_shared<Scope>();
    s->TokenID = "tok-1";
    s->Owner = "alice";
    s->Plane = "admin";
    s->ServiceActions = true;
    std::set<std::string> perms;
    for (const auto& d : tooldef::ForPlane("adm")) perms.insert(d.Perm);
    if (certsOnly) perms = {"CertsAndKeys"};
    s->View.assign(perms.begin(), perms.end());
    s->Edit = s->View;
    return s;
  }

  mcp::CallToolResult call(const std::string& tool, const JSON& args, const base::Context& ctx = base::Context::Background()) {
    auto h = sink->Handler(tool);
    if (!h) throw std::runtime_error("no tool " + tool);
    return h(ctx, args);
  }
  std::vector<JSON> written() {
    audit->Flush();
    std::lock_guard lk(mu);
    return lines;
  }

  testsupport::TestServer server;
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<Auditor> audit;
  std::shared_ptr<Registry> reg;
  std::mutex mu;
  std::vector<JSON> lines;
};

TEST_F(AuditCallTest, EachStepLeavesOneLine) {
  const JSON cert = parseRecord(R"({"body":{"name":"c","pkcs12":"AAAA","pkcs12Password":"hunter2"}})");
  auto preview = call("add_certificate", cert);
  ASSERT_FALSE(preview.isError) << preview.text;
  const std::string token = parseRecord(preview.text).at("confirmToken");
  JSON confirmed = cert;
  confirmed["confirm"] = token;
  auto userPreview = call("replace_user", parseRecord(R"({"id":"u1","body":{"email":"a@example.com"}})"));
  ASSERT_FALSE(userPreview.isError) << userPreview.text;
  JSON userConfirmed = parseRecord(R"({"id":"u1","body":{"email":"a@example.com"}})");
  userConfirmed["confirm"] = parseRecord(userPreview.text).at("confirmToken");
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  cancel();

  struct step {
    const char* tool;
    JSON args;
    base::Context ctx;
    const char* want;      // the step
    const char* method;    // of the last request; "" for none
    const char* path;
    const char* outcome;
  };
  const base::Context bg = base::Context::Background();
  const step steps[] = {
      {"get_user", parseRecord(R"({"id":"u1"})"), bg, "read", "GET", "/adm/users/u1", "http"},
      {"get_user", parseRecord(R"({"id":"  "})"), bg, "argument error", "", "", "none"},
      {"add_certificate", cert, bg, "preview", "POST", "/adm/certs", "http"},
      {"add_certificate", confirmed, bg, "confirmed write", "POST", "/adm/certs", "http"},
      {"add_certificate", parseRecord(R"({"body":{"name":"c"},"confirm":"v1.forged"})"), bg, "refused confirmation", "", "", "none"},
      {"replace_user", userConfirmed, bg, "confirmed write", "PUT", "/adm/users/u1", "http"},
      {"test_webhook", parseRecord(R"({"id":"w1"})"), bg, "write", "POST", "/adm/webhooks/w1/test", "http"},
      {"get_user", parseRecord(R"({"id":"u2"})"), cancelled, "read", "GET", "/adm/users/u2", "cancelled"},
  };
  const size_t before = written().size();
  for (const auto& s : steps) call(s.tool, s.args, s.ctx);
  const auto lines = written();
  ASSERT_EQ(lines.size(), before + std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    const step& s = steps[i];
    const JSON& l = lines[before + i];
    SCOPED_TRACE(std::string(s.tool) + " " + s.want);
    EXPECT_EQ(l.value("event", ""), "call");
    EXPECT_EQ(l.value("tool", ""), s.tool);
    EXPECT_EQ(l.value("step", ""), s.want);
    EXPECT_EQ(l.value("tokenId", ""), "tok-1");
    EXPECT_EQ(l.value("owner", ""), "alice");
    EXPECT_EQ(l.value("plane", ""), "adm");
    EXPECT_EQ(l.value("method", ""), s.method);
    EXPECT_EQ(l.value("path", ""), s.path);
    EXPECT_EQ(l.value("outcome", ""), s.outcome);
    EXPECT_TRUE(l.contains("durationMs"));
  }
  const JSON& previewLine = lines[before + 2];
  const JSON& writeLine = lines[before + 3];
  EXPECT_EQ(previewLine["requests"][0].value("dryRun", false), true);
  EXPECT_EQ(previewLine.value("status", 0.0), 200);
  EXPECT_EQ(writeLine["arguments"]["confirm"], "[masked]");
  EXPECT_EQ(writeLine["arguments"]["body"]["pkcs12"], "[masked]");
  EXPECT_EQ(writeLine.value("idempotencyKey", ""), IdempotencyKeyFor(token));
  // The preview that handed out `token` (made before the table, then the replace_user
  // preview) and the write it confirmed carry the same reference. The table's own preview
  // may issue another token: tokens differ once the clock's second has moved on.
  const JSON& issuingPreview = lines[before - 2];
  EXPECT_EQ(issuingPreview.value("tool", ""), "add_certificate");
  EXPECT_EQ(issuingPreview.value("step", ""), "preview");
  EXPECT_EQ(issuingPreview.value("confirmRef", ""), IdempotencyKeyFor(token));
  EXPECT_EQ(writeLine.value("confirmRef", ""), IdempotencyKeyFor(token));
  EXPECT_FALSE(previewLine.value("confirmRef", "").empty());
  EXPECT_EQ(lines[before + 5].value("ifMatch", ""), "\"v7\"");
  EXPECT_TRUE(lines[before + 7]["requests"][0].contains("transportError"));

  for (const auto& l : lines) {
    const std::string text = base::EncodeJSON(l).value();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("tvat_the-token"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
}

// With the question to the user on, one call without a confirm token previews and, on the
// user's word, writes: the step says which of the two ends it had.
TEST(AuditStepTest, TheUsersAnswerInOneCall) {
  const tooldef::ToolDef* def = nullptr;
  const auto defs = tooldef::ForPlane("adm");
  for (const auto& d : defs) {
    if (d.Name == "update_user") def = &d;
  }
  ASSERT_NE(def, nullptr);
  const JSON args = parseRecord(R"({"id":"u1","body":{"displayName":"Ann"}})");
  auto request = [](const char* method, bool dryRun) {
    AuditRequest r;
    r.method = method;
    r.path = "/adm/users/u1";
    r.dryRun = dryRun;
    r.status = 200;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<AuditRequest> sent;
    std::optional<bool> approved;  // noted by the handler when the user answered
    AuditStep want;
  } cases[] = {
      {"approved: the write follows the dry run", {request("GET", false), request("PATCH", true), request("PATCH", false)},
       true, AuditStep::UserApprovedWrite},
      {"approved, and the write failed before it was sent", {request("GET", false), request("PATCH", true)}, true,
       AuditStep::UserApprovedWrite},
      {"declined: the dry run alone", {request("GET", false), request("PATCH", true)}, false,
       AuditStep::UserRefusedWrite},
      {"no question asked, or it failed: a plain preview", {request("GET", false), request("PATCH", true)},
       std::nullopt, AuditStep::Preview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuditCall call;
    call.requests = c.sent;
    call.sent = c.sent.size();
    call.userApproved = c.approved;
    EXPECT_EQ(auditStep(*def, args, call), c.want);
  }
  {
    AuditTrace trace;
    noteUserAnswer(false);
    EXPECT_EQ(trace.call.userApproved, std::optional<bool>(false));
  }
  noteUserAnswer(true);  // no trace on this thread: nothing to note, nothing breaks
  EXPECT_EQ(auditStepName(AuditStep::UserApprovedWrite), "write approved by the user");
}

TEST_F(AuditCallTest, ToolListChangesAreLines) {
  reg->Apply(fullScope());  // nothing changes: no line
  reg->Apply(fullScope(true));
  const auto lines = written();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].value("event", ""), "tools");
  EXPECT_EQ(lines[0].value("removed", -1.0), 0);
  EXPECT_GT(lines[0].value("added", 0.0), 100);
  EXPECT_EQ(lines[1].value("added", -1.0), 0);
  EXPECT_EQ(lines[1].value("tools", 0.0) + lines[1].value("removed", 0.0), lines[0].value("tools", 0.0));
  EXPECT_EQ(lines[1]["removedTools"].size(), 64u);
}

TEST_F(AuditCallTest, ToolsetToolsAreLocalCalls) {
  ASSERT_FALSE(reg->AddMetaTools());
  const size_t before = written().size();
  call("describe_toolset", parseRecord(R"({"name":"core","apiKey":"k-123"})"));
  const auto lines = written();
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().value("tool", ""), "describe_toolset");
  EXPECT_EQ(lines.back().value("step", ""), "local");
  EXPECT_EQ(lines.back()["arguments"]["apiKey"], "[masked]");
}

TEST(AuditHealth, FailuresAreReportedWithoutFlooding) {
  // The writer task reads these.
  std::atomic<bool> fail = false;
  std::atomic<int> seconds = 0;
  std::mutex mu;
  std::vector<std::string> reports;
  AuditSettings s;
  s.key = "k";
  s.report = [&](std::string_view line) {
    std::lock_guard lk(mu);
    reports.emplace_back(line);
  };
  s.now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::seconds(seconds.load()); };
  auto w = loglib::MakeWriter([&](std::string_view line) -> base::Result<size_t> {
    if (fail) return base::Fail("disk full");
    return line.size();
  });
  s.logOptions = {loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w)};
  auto audit = NewAuditor(std::move(s)).value();
  auto record = [&](int n) {
    for (int i = 0; i < n; ++i) audit->Started("v", "t", "o");
    audit->Flush();
    std::lock_guard lk(mu);
    return reports;
  };
  EXPECT_TRUE(record(2).empty());
  fail = true;
  EXPECT_EQ(record(5), (std::vector<std::string>{"the audit trail cannot be written; tool calls go on: disk full"}));
  seconds = 61;
  auto got = record(3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "the audit trail still cannot be written (6 lines lost so far): disk full");
  fail = false;
  got = record(2);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2], "the audit trail is written again; 8 lines were lost and show as a break in its chain");
}

}  // namespace
}  // namespace torv::tools
