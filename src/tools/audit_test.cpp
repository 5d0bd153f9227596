#include "tools/audit.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "loglib/writers_testing.h"
#include "support/test_server.h"
#include "tools/internal/toolcall.h"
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
    std::optional<AuditStep> question;  // noted by the handler when the user was asked
    AuditStep want;
  } cases[] = {
      {"approved: the write follows the dry run", {request("GET", false), request("PATCH", true), request("PATCH", false)},
       AuditStep::UserApprovedWrite, AuditStep::UserApprovedWrite},
      {"approved, and the write failed before it was sent", {request("GET", false), request("PATCH", true)},
       AuditStep::UserApprovedWrite, AuditStep::UserApprovedWrite},
      {"declined: the dry run alone", {request("GET", false), request("PATCH", true)}, AuditStep::UserRefusedWrite,
       AuditStep::UserRefusedWrite},
      {"the question failed", {request("GET", false), request("PATCH", true)}, AuditStep::QuestionFailed,
       AuditStep::QuestionFailed},
      {"too large to ask", {request("GET", false), request("PATCH", true)}, AuditStep::QuestionNotAsked,
       AuditStep::QuestionNotAsked},
      {"no question asked: a plain preview", {request("GET", false), request("PATCH", true)}, std::nullopt,
       AuditStep::Preview},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuditCall call;
    call.requests = c.sent;
    call.sent = c.sent.size();
    call.question = c.question;
    EXPECT_EQ(auditStep(*def, args, call), c.want);
  }
  {
    AuditTrace trace;
    noteUserAnswer(false);
    EXPECT_EQ(trace.call.question, std::optional<AuditStep>(AuditStep::UserRefusedWrite));
    noteQuestionFailed();
    EXPECT_EQ(trace.call.question, std::optional<AuditStep>(AuditStep::QuestionFailed));
  }
  noteUserAnswer(true);  // no trace on this thread: nothing to note, nothing breaks
  EXPECT_EQ(auditStepName(AuditStep::UserApprovedWrite), "write approved by the user");
  EXPECT_EQ(auditStepName(AuditStep::QuestionFailed), "question to the user failed");
  EXPECT_EQ(auditStepName(AuditStep::QuestionNotAsked), "change too large to ask the user");
}

// questionClient answers every question to the user with `answer`.
struct questionClient : mcp::Client {
  base::Result<mcp::ElicitResult> answer;
  bool CanElicit() const override { return true; }
  base::Result<mcp::ElicitResult> Elicit(const base::Context&, std::string_view, std::string_view,
                                         std::chrono::milliseconds) override {
    return answer;
  }
};

// With the question to the user on, the step says how the question ended.
TEST_F(AuditCallTest, HowTheQuestionEndedIsTheStep) {
  server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
    JSON changes = JSON::array();
    // The user "big" changes more fields than a question can name.
    for (int i = 0; req.path.ends_with("/big") && i < 120; ++i) {
      changes.push_back({{"field", "attributes.a" + std::to_string(i)}, {"to", i}});
    }
    res.set_content(req.has_param("dryRun") ? base::EncodeJSON(JSON{{"valid", true}, {"changes", changes}}).value() : "{}",
                    "application/json");
  });
  questionClient client;
  RegistryOptions opts;
  opts.audit = audit;
  opts.confirmWithUser = true;
  opts.callingClient = [&client]() -> mcp::Client* { return &client; };
  auto asking = std::make_shared<testing::RecordingSink>();
  auto r = NewRegistry(asking, testing::NewClient(server.URL(), "tvat_the-token", testsupport::SharedPKI().CAFile()), "adm",
                       false, tooldef::ForPlane("adm"), nullptr, std::move(opts));
  r->Apply(fullScope());
  struct Case {
    const char* what;
    base::Result<mcp::ElicitResult> answer;
    const char* id;
    const char* want;
  } cases[] = {
      {"approved", mcp::ElicitResult{"accept", parseRecord(R"({"confirm":true})")}, "u1", "write approved by the user"},
      {"declined", mcp::ElicitResult{"decline", JSON::object()}, "u1", "write not approved by the user"},
      {"the host failed", base::Fail("the client answered with an error -1: no"), "u1", "question to the user failed"},
      {"the input ended", base::Fail("the client's input ended"), "u1", "question to the user failed"},
      {"too large to ask", mcp::ElicitResult{"accept", parseRecord(R"({"confirm":true})")}, "big",
       "change too large to ask the user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    client.answer = c.answer;
    const size_t before = written().size();
    asking->Handler("update_user")(base::Context::Background(), JSON{{"id", c.id}, {"body", {{"description", "d"}}}});
    const auto lines = written();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().value("step", ""), c.want);
  }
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

// fileTrail writes the trail to files in a fresh directory as the program does, rotating
// after a few lines and compressing what it rotated. Its clock moves on a second per line
// so that every file gets a name of its own.
struct fileTrail {
  static constexpr const char* kKey = "a key kept away from the trail";
  loglib::testing::tempDir dir;
  loglib::testing::testClock clock{std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56)};
  std::shared_ptr<Auditor> audit;

  explicit fileTrail(int64_t maxFileBytes) {
    AuditSettings s;
    s.plane = "adm";
    s.server = "https://127.0.0.1:1";
    s.key = kKey;
    s.logOptions = {loglib::OptDestination(loglib::DstFile), loglib::OptLogDir(dir.path),
                    loglib::OptMaxSizeInBytes(maxFileBytes), loglib::OptMaxFilesToKeep(1000),
                    loglib::OptGzipOnRotation(true), loglib::OptClock(clock.fn())};
    audit = NewAuditor(std::move(s)).value();
    tick();
    audit->Started("v", "tok-1", "alice");
  }
  void tick() {
    clock.set(clock.now() + std::chrono::seconds(1));
    if (audit) audit->Flush();
  }
  void called(const tooldef::ToolDef& def, const JSON& args, const AuditCall& call = {}) {
    tick();
    const ToolResult result{"{}", false};
    audit->Called(AuditCallInfo{&def, &args, &call, &result, {}, {}});
    audit->Flush();
  }
  // contents is every trail file, archives inflated, by name. A rotated file may be
  // compressed while it is read (the archive appears, then the plain file goes): a pass in
  // which a listed file vanished, or a compression was under way, is made again.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> out;
    for (int attempt = 0; attempt < 500; ++attempt) {
      out.clear();
      bool settled = true;
      for (const auto& name : dir.names()) {
        if (std::filesystem::is_symlink(dir / name)) continue;  // the link to the current file
        if (name.ends_with(".tmp")) settled = false;
        gzFile z = gzopen((dir / name).c_str(), "rb");  // reads plain files as they are
        if (!z) {
          settled = false;
          continue;
        }
        std::string text;
        char buf[1 << 16];
        for (int n; (n = gzread(z, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        gzclose(z);
        out[name] = std::move(text);
      }
      if (settled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return out;
  }
};

bool anyArchive(const loglib::testing::tempDir& dir) {
  for (const auto& n : dir.names()) {
    if (n.ends_with(".jsonl.gz")) return true;
  }
  return false;
}

// Secrets the tools' input schemas only summarize (a nested object, a list of headers)
// are masked from the pinned document's schemas, in every file of the trail.
TEST(AuditSecrets, NoSecretValueInAnyTrailFile) {
  struct Case {
    const char* plane;
    const char* tool;
    const char* args;
    const char* secret;
    const char* kept;  // a plain value of the same call, still recorded
  } cases[] = {
      {"adm", "update_site_config", R"({"body":{"smtp":{"host":"m1","port":587,"user":"u","pass":"S3cret-a"}}})", "S3cret-a", "m1"},
      {"adm", "replace_site_config", R"({"body":{"smtp":{"host":"m2","pass":"S3cret-b"}}})", "S3cret-b", "m2"},
      {"sa", "update_global_config", R"({"body":{"smtp":{"host":"m3","pass":"S3cret-c"}}})", "S3cret-c", "m3"},
      {"sa", "replace_global_config", R"({"body":{"smtp":{"host":"m4","pass":"S3cret-d"}}})", "S3cret-d", "m4"},
      {"adm", "create_webhook",
       R"({"body":{"name":"w1","url":"https://h","headers":[{"key":"Authorization","value":"Bearer S3cret-e"}]}})",
       "S3cret-e", "Authorization"},
      {"sa", "create_webhook", R"({"body":{"name":"w2","url":"https://h","headers":[{"key":"Cookie","value":"sid=S3cret-f"}]}})",
       "S3cret-f", "Cookie"},
      {"adm", "add_ssh_host_key", R"({"body":{"name":"k1","privateKey":"-----BEGIN KEY S3cret-g","passphrase":"S3cret-h"}})",
       "S3cret-g", "k1"},
      {"adm", "add_ssh_host_key", R"({"body":{"name":"k2","privateKey":"x","passphrase":"S3cret-i"}})", "S3cret-i", "k2"},
  };
  fileTrail trail(600);
  for (const auto& c : cases) trail.called(testing::Row(c.plane, c.tool), parseRecord(c.args));
  // Rotated files are compressed on a task of the logger's own; wait for one.
  for (int i = 0; i < 3000 && !anyArchive(trail.dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  trail.audit->Ended("input closed");
  const auto files = trail.contents();
  std::string all;
  bool archive = false;
  for (const auto& [name, text] : files) {
    all += text;
    archive = archive || name.ends_with(".gz");
  }
  EXPECT_TRUE(archive) << "no archive was written";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plane) + " " + c.tool);
    EXPECT_EQ(all.find(c.secret), std::string::npos);
    EXPECT_NE(all.find(c.kept), std::string::npos);
  }
}

// However a call is padded, its line stays far below the longest line the verifier reads
// (8 MiB): every text of it is bounded.
TEST(AuditBounds, APaddedCallKeepsItsLineSmall) {
  // Each ' escapes to six bytes in a line, and to three in a path.
  const std::string quotes(3'900'000, '\'');
  std::string escapedPath = "/adm/users/";
  escapedPath.reserve(escapedPath.size() + 3 * quotes.size());
  for (size_t i = 0; i < quotes.size(); ++i) escapedPath += "%27";
  const JSON args = {{"id", quotes}, {"search", quotes}};
  AuditCall call;
  AuditRequest& r = call.requests.emplace_back();
  r.method = "GET";
  r.path = std::move(escapedPath);
  r.query = JSON{{"search", JSON::array({quotes})}};
  r.error = quotes;
  r.ifMatch = quotes;
  call.sent = 1;

  fileTrail trail(int64_t{64} << 20);
  trail.called(testing::Row("adm", "get_user"), args, call);
  trail.tick();
  trail.audit->CalledLocal("describe_toolset", args, ToolResult{"{}", false}, {});
  trail.audit->Ended("input closed");

  size_t calls = 0;
  for (const auto& [name, text] : trail.contents()) {
    for (const auto& line : loglib::testing::splitLines(text)) {
      EXPECT_LT(line.size(), size_t{1} << 20) << name;
      if (line.find("\"event\":\"call\"") != std::string::npos) ++calls;
    }
  }
  EXPECT_EQ(calls, 2u);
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
