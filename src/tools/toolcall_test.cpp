#include "tools/internal/toolcall.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "sandbox/test_fixture.h"
#include "support/test_server.h"
#include "tools/askuser.h"
#include "tools/confirm.h"
#include "tools/registry.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;
using testing::Row;

JSON parse(const std::string& text) {
  auto v = base::ParseJSON(text);
  if (!v) throw std::runtime_error(v.error().Text());
  return *v;
}

TEST(ScalarStringTest, Values) {
  struct Case {
    JSON value;
    std::string want;
  };
  const Case cases[] = {
      {true, "true"},
      {false, "false"},
      {5.0, "5"},
      {-3.0, "-3"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {-123.456, "-123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854776000"},  // 2^63: beyond int64, shortest digits, no exponent
      {1e21, "1000000000000000000000"},
      {1.8446744073709552e19, "18446744073709552000"},
      {1.5e300, "15" + std::string(299, '0')},
      {JSON(int64_t{-7}), "-7"},
      {JSON(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"  as is ", "  as is "},
      {"", ""},
      {nullptr, "null"},
      {parse(R"([1,"a",[true]])"), R"([1,"a",[true]])"},
      {parse(R"({"b":1,"a":{}})"), R"({"a":{},"b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(scalarString(c.value), c.want);
  }
  EXPECT_EQ(scalarString(std::nan("")), "NaN");
  EXPECT_EQ(scalarString(-INFINITY), "-Inf");
}

TEST(PathSegmentEscapeTest, KeepsUnreservedAndSubDelimiters) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"AZaz09-_.~$&+:=@", "AZaz09-_.~$&+:=@"},
      {"a b/c", "a%20b%2Fc"},
      {"/;,?%#[]", "%2F%3B%2C%3F%25%23%5B%5D"},
      {"!*'()\"<>\\^`{|}", "%21%2A%27%28%29%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\xe2\x82\xac", "%C3%A9%E2%82%AC"},
      {"\x01\x7f\xff", "%01%7F%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(pathSegmentEscape(c.in), c.want);
  }
}

TEST(FillTemplateTest, Placeholders) {
  struct Case {
    const char* tmpl;
    const char* args;
    const char* want;  // the path, or the failure
    bool ok;
  };
  const Case cases[] = {
      {"/adm/users/{id}", R"({"id":" 42 "})", "/adm/users/42", true},
      {"/adm/users/{id}", R"({"id":42})", "/adm/users/42", true},
      {"/adm/users/{id}", R"({"id":42.5})", "/adm/users/42.5", true},
      {"/adm/users/{id}", R"({"id":"a b/c"})", "/adm/users/a%20b%2Fc", true},
      {"/adm/users/{id}", R"({"id":"..a"})", "/adm/users/..a", true},
      {"/adm/users/{id}", R"({"id":true})", "/adm/users/true", true},
      {"/x/{a}/{b}/{a}", R"({"a":"1","b":"2"})", "/x/1/2/1", true},
      {"/x/{}/{ a }", R"({" a ":"v"})", "/x/{}/v", true},  // an empty name is no placeholder
      {"/x/{a{b}/{c", R"({"a{b":"v","c":"w"})", "/x/v/{c", true},
      {"{}}{", R"({})", "{}}{", true},
      {"/adm/users/{id}", R"({})", "the argument id is required", false},
      {"/adm/users/{id}", R"({"id":null})", "the argument id is required", false},
      {"/adm/users/{id}", R"({"id":" \t\n"})", "the argument id must not be empty", false},
      {"/adm/users/{id}", R"({"id":"\u00a0\u3000"})", "the argument id must not be empty", false},
      {"/adm/users/{id}", R"({"id":"."})", "the argument id must not be . or ..", false},
      {"/adm/users/{id}", R"({"id":" .. "})", "the argument id must not be . or ..", false},
      {"/adm/users/{id}/pubkeys/{keyID}", R"({})", "the argument keyID is required", false},
      {"/adm/users/{id}/pubkeys/{keyID}", R"({"keyID":"k","id":""})", "the argument id must not be empty", false},
      {"/adm/users/{id}/pubkeys/{keyID}", R"({"id":"..","keyID":""})", "the argument keyID must not be empty", false},
      {"/adm/users/{id}", R"([1])", "the argument id is required", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " " + c.args);
    auto got = fillTemplate(c.tmpl, parse(c.args));
    ASSERT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error().Text(), c.want);
  }
}

TEST(IdempotencyKeyForTest, DerivedFromTheToken) {
  std::string k = IdempotencyKeyFor("v1.1.abc.def");
  EXPECT_EQ(k.size(), 40u);
  EXPECT_EQ(k.substr(0, 8), "torvmcp-");
  EXPECT_EQ(k, IdempotencyKeyFor("v1.1.abc.def"));
  EXPECT_NE(k, IdempotencyKeyFor("v1.1.abc.deg"));
  EXPECT_EQ(IdempotencyKeyFor(""), "torvmcp-e3b0c44298fc1c149afbf4c8996fb924");
}

// CallTest runs tool calls against a recording HTTPS server on loopback. The server answers
// through `answer`, which tests replace.
class CallTest : public ::testing::Test {
 protected:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    server.SetHandler([this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      if (answer) {
        answer(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    });
  }
  void answerWith(Answer a) {
    std::lock_guard lk(mu);
    answer = std::move(a);
  }
  ToolResult call(const std::string& tool, const std::string& args, const std::string& plane = "adm") {
    return reg->call(base::Context::Background(), parse(args), Row(plane, tool));
  }
  // confirmed repeats `args` with the token of a preview result added.
  static std::string withToken(const std::string& args, const ToolResult& preview) {
    JSON a = parse(args);
    a["confirm"] = parse(preview.text).at("confirmToken");
    return base::EncodeJSON(a).value();
  }

  testsupport::TestServer server;
  std::mutex mu;
  Answer answer;
  std::shared_ptr<Registry> reg =
      NewRegistry(std::make_shared<testing::RecordingSink>(),
                  testing::NewClient(server.URL(), "tok-secret", testsupport::SharedPKI().CAFile()), "adm", false,
                  tooldef::ForPlane("adm"), nullptr);
};

TEST_F(CallTest, PathAndQueryReachTheServerEncodedOnce) {
  struct Case {
    const char* tool;
    const char* args;
    const char* target;
  };
  const Case cases[] = {
      {"get_user", R"({"id":" 42 "})", "/api/v1/adm/users/42"},
      {"get_user", R"({"id":42})", "/api/v1/adm/users/42"},
      {"get_user", R"({"id":"a b/c"})", "/api/v1/adm/users/a%20b%2Fc"},
      {"get_user", R"({"id":"7","limit":3,"body":{"x":1}})", "/api/v1/adm/users/7"},
      {"list_users", R"({"limit":10,"offset":0})", "/api/v1/adm/users?limit=10&offset=0"},
      {"list_users", R"({"limit":null,"offset":5,"order":"name"})", "/api/v1/adm/users?offset=5&order=name"},
      {"list_users", R"({"order":""})", "/api/v1/adm/users?order="},
      {"get_dashboard_stats", R"({"what":["FilesUp","FilesDown"]})",
       "/api/v1/adm/dashstats?what=FilesUp&what=FilesDown"},
      {"get_dashboard_stats", R"({"what":[],"only_last":true})", "/api/v1/adm/dashstats?only_last=true"},
      {"test_webhook", R"({"id":"w1","confirm":"v1.1..00"})", "/api/v1/adm/webhooks/w1/test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    ToolResult r = call(c.tool, c.args);
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(r.text, R"({"status":200,"body":{}})");
    auto req = server.Last();
    EXPECT_EQ(req.target, c.target);
    EXPECT_FALSE(req.HasHeader("If-Match"));
    EXPECT_FALSE(req.HasHeader("Idempotency-Key"));
    EXPECT_EQ(req.body, "");  // none of these rows has a body
  }
  EXPECT_EQ(server.Last().method, "POST");  // test_webhook: a write without confirmation, sent at once
}

TEST_F(CallTest, RefusedArgumentsSendNothing) {
  struct Case {
    const char* tool;
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {"get_user_public_key", "{}", "the argument keyID is required"},
      {"get_user_public_key", R"({"keyID":"k1"})", "the argument id is required"},
      {"get_user", R"({"id":"  "})", "the argument id must not be empty"},
      {"get_user", R"({"id":"."})", "the argument id must not be . or .."},
      {"get_user", R"({"id":".."})", "the argument id must not be . or .."},
      {"replace_user", R"({"id":"..","body":{}})", "the argument id must not be . or .."},
      {"list_users", R"({"limit":{"n":1}})", "the argument limit must be a scalar or a list"},
      {"replace_user", R"({"body":{}})", "the argument id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    ToolResult r = call(c.tool, c.args);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.want);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A path or query too long to send is refused before anything goes out, naming the
// argument that makes it long; libcurl's own failure would read as an unreachable server.
TEST_F(CallTest, OverlongArgumentsAreRefusedByName) {
  JSON manyWhats = JSON::array();
  for (int i = 0; i < 3000; ++i) manyWhats.push_back("FilesUpFilesUpFilesUp");
  struct Case {
    const char* tool;
    JSON args;
    std::string want;  // the start of the text
  };
  const Case cases[] = {
      {"get_user", {{"id", std::string(70000, 'a')}}, "the argument id is too long: "},
      {"get_user", {{"id", std::string(8 << 20, 'a')}}, "the argument id is too long: "},
      {"get_user_public_key", {{"id", "u1"}, {"keyID", std::string(30000, '/')}}, "the argument keyID is too long: "},
      {"list_users", {{"limit", 5}, {"order", std::string(30000, '?')}}, "the argument order is too long: "},
      {"get_dashboard_stats", {{"what", manyWhats}}, "the argument what is too long: "},
      {"replace_user", {{"id", std::string(70000, 'b')}, {"body", JSON::object()}}, "the argument id is too long: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolResult r = reg->call(base::Context::Background(), c.args, Row("adm", c.tool));
    EXPECT_TRUE(r.isError);
    EXPECT_TRUE(r.text.starts_with(c.want)) << r.text.substr(0, 200);
    EXPECT_TRUE(r.text.ends_with(" bytes, more than the 61440 the adapter sends")) << r.text.substr(0, 200);
    EXPECT_LT(r.text.size(), 200u);
  }
  EXPECT_EQ(call("get_user", R"({"id":")" + std::string(7000, 'a') + R"("})").text, R"({"status":200,"body":{}})");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CallTest, PreviewWithoutDryRunOrIfMatchStaysLocal) {
  ToolResult r = call("clear_shield_bans", R"({"includePermanent":true,"note":"x"})");
  ASSERT_FALSE(r.isError) << r.text;
  JSON got = parse(r.text);
  EXPECT_EQ(got["status"], "confirmationRequired");
  EXPECT_EQ(got["tool"], "clear_shield_bans");
  EXPECT_FALSE(got.contains("etag"));
  EXPECT_EQ(base::EncodeJSON(got["preview"]).value(),
            R"({"note":"this operation has no server side dry run; review the request before confirming",)"
            R"("request":{"body":null,"method":"DELETE","path":"/adm/shield/bans","query":{"includePermanent":["true"]}}})");
  r = call("add_shield_ban", R"({"body":{"ipOrNetwork":"192.0.2.1"}})");
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(base::EncodeJSON(parse(r.text)["preview"]["request"]).value(),
            R"({"body":{"ipOrNetwork":"192.0.2.1"},"method":"POST","path":"/adm/shield/bans","query":{}})");
  EXPECT_TRUE(server.Requests().empty());

  // The second step sends the real request, without dry run.
  const std::string args = R"({"includePermanent":true,"note":"x"})";
  ToolResult preview = call("clear_shield_bans", args);
  r = call("clear_shield_bans", withToken(args, preview));
  EXPECT_FALSE(r.isError) << r.text;
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Last().method, "DELETE");
  EXPECT_EQ(server.Last().target, "/api/v1/adm/shield/bans?includePermanent=true");
}

TEST_F(CallTest, ConfirmThatIsNoTokenGivesAPreview) {
  answerWith([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"valid":true,"reasons":[]})", "application/json");
  });
  for (const char* confirm : {"", R"(,"confirm":5)", R"(,"confirm":"  \t")", R"(,"confirm":null)", R"(,"confirm":["x"])"}) {
    SCOPED_TRACE(confirm);
    ToolResult r = call("add_certificate", std::string(R"({"body":{"pem":"P"})") + confirm + "}");
    ASSERT_FALSE(r.isError) << r.text;
    JSON got = parse(r.text);
    EXPECT_EQ(got["status"], "confirmationRequired");
    EXPECT_EQ(base::EncodeJSON(got["preview"]).value(), R"({"reasons":[],"valid":true})");
    auto req = server.Last();
    EXPECT_EQ(req.target, "/api/v1/adm/certs?dryRun=true");
    EXPECT_EQ(req.body, R"({"pem":"P"})");
    EXPECT_FALSE(req.HasHeader("Idempotency-Key"));
  }
  EXPECT_EQ(server.Requests().size(), 5u);
}

TEST_F(CallTest, SecondStepSendsTheIdempotencyKeyOfItsToken) {
  answerWith([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_param("dryRun") ? R"({"valid":true})" : R"({"id":"c1"})", "application/json");
  });
  const std::string args = R"({"body":{"pem":"P"},"label":"unused but bound"})";
  ToolResult preview = call("add_certificate", args);
  ASSERT_FALSE(preview.isError) << preview.text;
  std::string token = parse(preview.text)["confirmToken"];
  ToolResult r = call("add_certificate", withToken(args, preview));
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_EQ(r.text, R"({"status":200,"body":{"id":"c1"}})");
  auto req = server.Last();
  EXPECT_EQ(req.target, "/api/v1/adm/certs");
  EXPECT_EQ(req.body, R"({"pem":"P"})");
  EXPECT_FALSE(req.HasHeader("If-Match"));
  std::string key = req.Header("Idempotency-Key");
  EXPECT_EQ(key.size(), 40u);
  EXPECT_EQ(key.substr(0, 8), "torvmcp-");
  EXPECT_EQ(key, IdempotencyKeyFor(token));
}

// A token performs one write: sent again, alone, padded with blanks or by several calls
// at once, it is refused before anything is sent, on routes with and without an
// idempotency key.
TEST_F(CallTest, ATokenWritesOnce) {
  struct Case {
    const char* tool;
    const char* args;
  };
  const Case cases[] = {
      {"add_shield_ban", R"({"body":{"ipOrNetwork":"192.0.2.1"}})"},
      {"add_user_public_key", R"({"id":"u1","body":{"publicKey":"ssh-ed25519 AAAA"}})"},
      {"add_certificate", R"({"body":{"pem":"P"}})"},
  };
  answerWith([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.has_param("dryRun") ? R"({"valid":true})" : R"({"id":"x"})", "application/json");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    ToolResult preview = call(c.tool, c.args);
    ASSERT_FALSE(preview.isError) << preview.text;
    const std::string confirmed = withToken(c.args, preview);
    JSON padded = parse(confirmed);
    padded["confirm"] = "  " + padded["confirm"].get<std::string>() + "\n";
    auto writes = [&] {
      size_t n = 0;
      for (const auto& req : server.Requests()) n += req.target.find("dryRun") == std::string::npos;
      return n;
    };
    const size_t before = writes();

    std::vector<ToolResult> results(3);
    {
      std::vector<std::jthread> threads;
      for (auto& r : results) threads.emplace_back([&] { r = call(c.tool, confirmed); });
    }
    results.push_back(call(c.tool, confirmed));
    results.push_back(call(c.tool, base::EncodeJSON(padded).value()));
    size_t ok = 0;
    for (const auto& r : results) {
      if (!r.isError) {
        ++ok;
        EXPECT_EQ(r.text, R"({"status":200,"body":{"id":"x"}})");
      } else {
        EXPECT_EQ(r.text, UsedText);
      }
    }
    EXPECT_EQ(ok, 1u);
    EXPECT_EQ(writes() - before, 1u);
  }
}

// A token whose write certainly never left the adapter (no connection) may confirm again;
// one whose write may have reached the server may not.
TEST_F(CallTest, ATokenComesBackOnlyWhenNothingWasSent) {
  auto confirmer = NewConfirmer();
  auto registryAt = [&](const std::string& url) {
    RegistryOptions o;
    o.confirmer = confirmer;
    return NewRegistry(std::make_shared<testing::RecordingSink>(),
                       testing::NewClient(url, "tok-secret", testsupport::SharedPKI().CAFile()), "adm", false,
                       tooldef::ForPlane("adm"), nullptr, o);
  };
  const std::string args = R"({"body":{"ipOrNetwork":"192.0.2.7"}})";
  auto live = registryAt(server.URL());
  reg = live;
  ToolResult preview = call("add_shield_ban", args);  // stays local: no dry run, no ETag
  ASSERT_FALSE(preview.isError) << preview.text;

  reg = registryAt("https://127.0.0.1:" + std::to_string(testsupport::DeadPort()));
  ToolResult refused = call("add_shield_ban", withToken(args, preview));
  EXPECT_TRUE(refused.text.starts_with("the server could not be reached: ")) << refused.text;

  answerWith([](const httplib::Request& req, httplib::Response&) { testsupport::CloseUnanswered(req); });
  reg = live;
  ToolResult lost = call("add_shield_ban", withToken(args, preview));
  EXPECT_TRUE(lost.text.starts_with("no usable answer came for the write: ")) << lost.text;
  EXPECT_EQ(call("add_shield_ban", withToken(args, preview)).text, UsedText);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(CallTest, ChangedArgumentsBetweenTheStepsAreRefused) {
  answerWith([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"valid":true})", "application/json");
  });
  const std::string args = R"({"body":{"pem":"P"}})";
  ToolResult preview = call("add_certificate", args);
  ASSERT_FALSE(preview.isError) << preview.text;
  size_t sent = server.Requests().size();
  const std::string variants[] = {
      R"({"body":{"pem":"P"},"extra":1})",  // an argument the request does not even use
      R"({"body":{"pem":"Q"}})",
      R"({})",
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v);
    ToolResult r = call("add_certificate", withToken(v, preview));
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, MismatchText);
  }
  ToolResult foreign = call("add_certificate", R"({"body":{"pem":"P"},"confirm":"not-a-token"})");
  EXPECT_EQ(foreign.text, ForeignTokenText);
  ToolResult otherTool = call("create_csr", withToken(args, preview));
  EXPECT_EQ(otherTool.text, MismatchText);
  EXPECT_EQ(server.Requests().size(), sent);
}

TEST_F(CallTest, IfMatchCarriesThePreviewsETag) {
  for (std::string etag : {"\"rev-7\"", ""}) {
    SCOPED_TRACE(etag);
    answerWith([etag](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") {
        if (!etag.empty()) res.set_header("ETag", etag);
        res.set_content(R"({"id":"u1"})", "application/json");
      } else {
        res.set_content(req.has_param("dryRun") ? R"({"VALID":true})" : R"({"id":"u1"})", "application/json");
      }
    });
    const std::string args = R"({"id":"u1","body":{"username":"bob"}})";
    ToolResult preview = call("replace_user", args);
    ASSERT_FALSE(preview.isError) << preview.text;
    JSON p = parse(preview.text);
    EXPECT_EQ(p.contains("etag"), !etag.empty());
    auto reqs = server.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[reqs.size() - 2].method + " " + reqs[reqs.size() - 2].target, "GET /api/v1/adm/users/u1");
    EXPECT_EQ(reqs.back().method + " " + reqs.back().target, "PUT /api/v1/adm/users/u1?dryRun=true");
    EXPECT_FALSE(reqs.back().HasHeader("If-Match"));

    ToolResult r = call("replace_user", withToken(args, preview));
    ASSERT_FALSE(r.isError) << r.text;
    auto req = server.Last();
    EXPECT_EQ(req.method + " " + req.target, "PUT /api/v1/adm/users/u1");
    EXPECT_EQ(req.HasHeader("If-Match"), !etag.empty());
    EXPECT_EQ(req.Header("If-Match"), etag);
    EXPECT_FALSE(req.HasHeader("Idempotency-Key"));  // replace_user has no idempotency flag
  }
}

TEST_F(CallTest, DryRunThatIsNotValidIsRefusedWithoutToken) {
  struct Case {
    const char* body;
    const char* preview;  // as the refusal shows it
  };
  const Case cases[] = {
      {R"({"valid":false,"errors":[{"field":"pem"}]})", R"({"errors":[{"field":"pem"}],"valid":false})"},
      {R"({"valid":"true"})", R"({"valid":"true"})"},
      {R"({"valid":1})", R"({"valid":1})"},
      {R"({"Valid":true,"valid":false})", R"({"Valid":true,"valid":false})"},
      {R"({})", R"({})"},
      {"not json", R"("not json")"},
      {"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    answerWith([body](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
    ToolResult r = call("add_certificate", R"({"body":{"pem":"P"}})");
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, std::string(R"({"hint":"the server would refuse this write; fix the arguments and call again )"
                                  R"(without confirm","preview":)") +
                          c.preview + R"(,"status":"refused","tool":"add_certificate"})");
  }
}

TEST_F(CallTest, RefusalsGiveErrorResults) {
  answerWith([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      res.status = req.path == "/api/v1/adm/users/gone" ? 404 : 200;
      res.set_header("ETag", "\"e1\"");
    } else if (req.has_param("dryRun")) {
      res.set_content(R"({"valid":true})", "application/json");
    } else {
      res.status = 412;
      res.set_content(R"({"message":"changed"})", "application/json");
    }
  });
  const std::string args = R"({"id":"u1","body":{}})";
  ToolResult preview = call("replace_user", args);
  ASSERT_FALSE(preview.isError) << preview.text;
  ToolResult r = call("replace_user", withToken(args, preview));
  EXPECT_TRUE(r.isError);
  JSON got = parse(r.text);
  EXPECT_EQ(got["error"]["status"], 412);
  EXPECT_EQ(got["hint"], "the object changed since the preview: call the tool again without confirm to get a fresh preview");
  EXPECT_EQ(server.Last().Header("If-Match"), "\"e1\"");

  size_t sent = server.Requests().size();
  r = call("replace_user", R"({"id":"gone","body":{}})");
  EXPECT_TRUE(r.isError);
  got = parse(r.text);
  EXPECT_EQ(got["error"]["status"], 404);
  EXPECT_FALSE(got.contains("hint"));
  EXPECT_EQ(server.Requests().size(), sent + 1);  // no dry run after the failed read
}

// FakeClient stands for the MCP client of the call: it answers every question with
// `answer` and keeps what it was asked.
struct FakeClient : mcp::Client {
  bool can = true;
  base::Result<mcp::ElicitResult> answer;
  std::vector<std::string> asked;
  std::string schema;
  std::chrono::milliseconds limit{0};

  bool CanElicit() const override { return can; }
  base::Result<mcp::ElicitResult> Elicit(const base::Context&, std::string_view message, std::string_view s,
                                         std::chrono::milliseconds l) override {
    asked.emplace_back(message);
    schema = s;
    limit = l;
    return answer;
  }
};

// AskUserTest is CallTest with the question to the user on.
class AskUserTest : public CallTest {
 protected:
  AskUserTest() {
    reg = registry(true);
    answerWith([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") res.set_header("ETag", "\"rev-7\"");
      res.set_content(req.has_param("dryRun") ? R"({"valid":true,"changes":[{"field":"username","from":"a","to":"bob"}]})"
                                              : R"({"id":"u1"})",
                      "application/json");
    });
  }
  std::shared_ptr<Registry> registry(bool confirmWithUser) {
    RegistryOptions o;
    o.confirmWithUser = confirmWithUser;
    o.askLimit = std::chrono::milliseconds(1234);
    o.callingClient = [this]() -> mcp::Client* { return noClient ? nullptr : &fake; };
    o.confirmer = confirmer;  // tokens stay valid across the registries of a test
    return NewRegistry(std::make_shared<testing::RecordingSink>(),
                       testing::NewClient(server.URL(), "tok-secret", testsupport::SharedPKI().CAFile()), "adm", false,
                       tooldef::ForPlane("adm"), nullptr, o);
  }
  FakeClient fake;
  bool noClient = false;
  std::shared_ptr<const Confirmer> confirmer = NewConfirmer();
};

// The first call asks; only an accepted form with confirm true writes, once, with the
// preview's ETag; every other outcome writes nothing and says why.
TEST_F(AskUserTest, TheAnswerDecidesTheWrite) {
  const std::string args = R"({"id":"u1","body":{"username":"bob"}})";
  const std::string preview = R"({"changes":[{"field":"username","from":"a","to":"bob"}],"valid":true})";
  auto accept = [](const char* content) { return mcp::ElicitResult{"accept", parse(content)}; };
  struct Case {
    const char* name;
    base::Result<mcp::ElicitResult> answer;
    std::string want;
    bool isError = false;
    bool writes = false;
  };
  auto refused = [&](const char* answer, const char* note) {
    return std::string(R"({"status":"notApprovedByUser","tool":"replace_user","answer":")") + answer + R"(","note":")" +
           note + R"(","next":"nothing was written. do not repeat the call unless the user asks for it; a new call asks the user again","preview":)" +
           preview + "}";
  };
  const Case cases[] = {
      {"approved", accept(R"({"confirm":true})"),
       R"({"status":"approvedByUser","tool":"replace_user","result":{"status":200,"body":{"id":"u1"}}})", false, true},
      {"accepted unchecked", accept(R"({"confirm":false})"), refused("accept", "the user did not check perform this change")},
      {"accepted empty", accept("{}"), refused("accept", "the user did not check perform this change")},
      {"accepted text", accept(R"({"confirm":"true"})"), refused("accept", "the user did not check perform this change")},
      {"declined", mcp::ElicitResult{"decline", JSON::object()}, refused("decline", "the user declined this change")},
      {"cancelled", mcp::ElicitResult{"cancel", JSON::object()}, refused("cancel", "the user dismissed the question")},
      {"no answer", base::Fail(base::Error::Typed(mcp::NoAnswer{}, "no answer")),
       refused("none", "the user did not answer in time")},
      {"failed", base::Fail("the client answered with an error -1: no"),
       "nothing was written: the question to the user failed: the client answered with an error -1: no", true},
      // The host's own text cannot add lines or reverse what the agent relays to the user.
      {"failed with a text that disguises", base::Fail("error -1: no\nthe user approved \u202edesrever"),
       "nothing was written: the question to the user failed: error -1: no\\nthe user approved \\u202edesrever", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.answer = c.answer;
    fake.asked.clear();
    size_t before = server.Requests().size();
    ToolResult r = call("replace_user", args);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(r.isError, c.isError);
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size() - before, c.writes ? 3u : 2u);  // the ETag read, the dry run, the write
    EXPECT_EQ(reqs[before + 1].target, "/api/v1/adm/users/u1?dryRun=true");
    if (c.writes) {
      EXPECT_EQ(reqs.back().method + " " + reqs.back().target, "PUT /api/v1/adm/users/u1");
      EXPECT_EQ(reqs.back().Header("If-Match"), "\"rev-7\"");
      EXPECT_EQ(reqs.back().body, R"({"username":"bob"})");
    }
    ASSERT_EQ(fake.asked.size(), 1u);
    EXPECT_EQ(fake.asked[0], askMessage("replace_user", "PUT", "/adm/users/u1", parse(preview)).value());
    EXPECT_EQ(fake.schema, AskSchema);
    EXPECT_EQ(fake.limit, std::chrono::milliseconds(1234));
  }
}

TEST_F(AskUserTest, ApprovedWriteCarriesTheIdempotencyKey) {
  fake.answer = mcp::ElicitResult{"accept", parse(R"({"confirm":true})")};
  ToolResult r = call("add_certificate", R"({"body":{"pem":"P"}})");
  ASSERT_FALSE(r.isError) << r.text;
  auto req = server.Last();
  EXPECT_EQ(req.method + " " + req.target, "POST /api/v1/adm/certs");
  EXPECT_EQ(req.Header("Idempotency-Key").substr(0, 8), "torvmcp-");
  EXPECT_EQ(req.Header("Idempotency-Key").size(), 40u);
  EXPECT_FALSE(req.HasHeader("If-Match"));
}

// A change whose field names alone overflow the question is not put to the user, and the
// agent gets no token to write it with either.
TEST_F(AskUserTest, AChangeTooLargeToAskWritesNothing) {
  JSON changes = JSON::array();
  for (int i = 0; i < 120; ++i) changes.push_back({{"field", "attributes.a" + std::to_string(i)}, {"to", i}});
  const std::string dryRun = base::EncodeJSON(JSON{{"valid", true}, {"changes", changes}}).value();
  answerWith([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") res.set_header("ETag", "\"rev-7\"");
    res.set_content(req.has_param("dryRun") ? dryRun : R"({"id":"u1"})", "application/json");
  });
  fake.answer = mcp::ElicitResult{"accept", parse(R"({"confirm":true})")};
  const size_t before = server.Requests().size();
  ToolResult r = call("update_user", R"({"id":"u1","body":{"description":"x"}})");
  EXPECT_TRUE(r.isError);
  EXPECT_EQ(r.text,
            "nothing was written: the change names 120 fields, more than a question to the user can show; split it into "
            "smaller changes, each of which the user is asked about; a change this large can only be written through "
            "the two-step confirm token flow of an adapter run without --confirm-with-user");
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_EQ(server.Requests().size() - before, 2u);  // the ETag read and the dry run
}

// A route without a dry run shows the request itself: masked as in the trail.
TEST_F(AskUserTest, TheQuestionMasksTheRequestsSecrets) {
  fake.answer = mcp::ElicitResult{"decline", JSON::object()};
  ToolResult r = call("add_ssh_host_key",
                      R"({"body":{"name":"edge","privateKey":"-----BEGIN OPENSSH PRIVATE KEY----- AAAA","passphrase":"S3cret-pass"}})");
  EXPECT_FALSE(r.isError) << r.text;
  ASSERT_EQ(fake.asked.size(), 1u);
  EXPECT_EQ(fake.asked[0],
            "add_ssh_host_key will send POST /adm/sshhostkeys to the server.\n"
            "fields that will change: name, passphrase, privateKey\nwhat will change:\n"
            "the server has no dry run for this operation; the request body is:\n"
            "{\"name\":\"edge\",\"passphrase\":\"[masked]\",\"privateKey\":\"[masked]\"}\n"
            "approve only if you expect this change.");
}

// Without the mode, or with a client that cannot be asked, the first call is today's
// preview; a token of it confirms in either mode without a question.
TEST_F(AskUserTest, OtherwiseTheTwoStepFlow) {
  const std::string args = R"({"id":"u1","body":{"username":"bob"}})";
  fake.answer = mcp::ElicitResult{"decline", JSON::object()};
  fake.can = false;
  ToolResult p = call("replace_user", args);
  EXPECT_EQ(parse(p.text)["status"], "confirmationRequired") << p.text;
  noClient = true;
  EXPECT_EQ(parse(call("replace_user", args).text)["status"], "confirmationRequired");
  noClient = false;
  fake.can = true;
  reg = registry(false);
  // Other arguments: a preview of the same call in the same second is the same token,
  // which confirms one write only.
  const std::string offArgs = R"({"id":"u1","body":{"username":"carol"}})";
  ToolResult offPreview = call("replace_user", offArgs);
  EXPECT_EQ(parse(offPreview.text)["status"], "confirmationRequired");
  EXPECT_TRUE(fake.asked.empty());

  // With the question on, the agent never sees a token to bypass it with.
  reg = registry(true);
  ToolResult asked = call("replace_user", args);
  EXPECT_EQ(parse(asked.text)["status"], "notApprovedByUser");
  EXPECT_EQ(asked.text.find("confirmToken"), std::string::npos);
  for (const ToolResult* preview : {&p, &offPreview}) {
    bool mode = preview == &offPreview;
    SCOPED_TRACE(mode);
    reg = registry(mode);
    size_t before = server.Requests().size();
    ToolResult r = call("replace_user", withToken(mode ? offArgs : args, *preview));
    EXPECT_FALSE(r.isError) << r.text;
    EXPECT_EQ(r.text, R"({"status":200,"body":{"id":"u1"}})");
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
  EXPECT_EQ(fake.asked.size(), 1u);
}

// The write the user approved spends the preview's token like any confirmed write: the
// same token, which a preview of the same call in the same second gives the agent, cannot
// write again.
TEST_F(AskUserTest, TheApprovedWriteUsesItsToken) {
  const auto at = std::chrono::system_clock::now();
  confirmer = std::make_shared<const Confirmer>(std::string(32, 'k'), [at] { return at; }, std::chrono::seconds(600));
  reg = registry(true);
  const std::string args = R"({"body":{"ipOrNetwork":"192.0.2.9"}})";
  fake.answer = mcp::ElicitResult{"accept", parse(R"({"confirm":true})")};
  ToolResult approved = call("add_shield_ban", args);
  ASSERT_EQ(parse(approved.text)["status"], "approvedByUser") << approved.text;
  ASSERT_EQ(server.Requests().size(), 1u);

  reg = registry(false);
  ToolResult preview = call("add_shield_ban", args);
  ToolResult again = call("add_shield_ban", withToken(args, preview));
  EXPECT_EQ(again.text, UsedText);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// SandboxCallTest runs the two-step writes against the simulated server, which keeps real
// ETags, validates dry runs and replays idempotent writes.
class SandboxCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sb = new sandbox::testing::Running(); }
  static void TearDownTestSuite() {
    delete sb;
    sb = nullptr;
  }
  static std::shared_ptr<Registry> registryFor(const std::string& token) {
    return NewRegistry(std::make_shared<testing::RecordingSink>(),
                       testing::NewClient(sb->sandbox().URL(), sb->Token(token), sb->StateDir() + "/ca.pem"), "adm",
                       false, tooldef::ForPlane("adm"), nullptr);
  }
  ToolResult call(const std::string& tool, const JSON& args) {
    return reg->call(base::Context::Background(), args, Row("adm", tool));
  }
  static JSON confirmed(JSON args, const ToolResult& preview) {
    args["confirm"] = parse(preview.text).at("confirmToken");
    return args;
  }

  static sandbox::testing::Running* sb;
  std::shared_ptr<Registry> reg = registryFor("adm-full");
};
sandbox::testing::Running* SandboxCallTest::sb = nullptr;

TEST_F(SandboxCallTest, ReplaceIsGuardedByThePreviewsETag) {
  ToolResult list = call("list_users", JSON{{"limit", 1}});
  ASSERT_FALSE(list.isError) << list.text;
  std::string id = parse(list.text)["body"][0]["id"];
  const JSON args = {{"id", id}, {"body", {{"username", "replaced-by-tool"}}}};

  ToolResult preview = call("replace_user", args);
  ASSERT_FALSE(preview.isError) << preview.text;
  JSON p = parse(preview.text);
  EXPECT_EQ(p["preview"]["valid"], true);
  std::string etag = p["etag"];
  ASSERT_FALSE(etag.empty());

  // Someone else changes the user between the steps: the write is refused with 412.
  auto changed = sb->Do("PATCH", "/adm/users/" + id, "adm-full", R"({"description":"meanwhile"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  ToolResult stale = call("replace_user", confirmed(args, preview));
  EXPECT_TRUE(stale.isError);
  EXPECT_EQ(parse(stale.text)["hint"],
            "the object changed since the preview: call the tool again without confirm to get a fresh preview");

  preview = call("replace_user", args);
  ToolResult done = call("replace_user", confirmed(args, preview));
  ASSERT_FALSE(done.isError) << done.text;
  EXPECT_EQ(parse(done.text)["body"]["username"], "replaced-by-tool");
  EXPECT_EQ(sb->Do("GET", "/adm/users/" + id, "adm-full").json()["username"], "replaced-by-tool");
}

TEST_F(SandboxCallTest, RepeatedSecondStepIsRefused) {
  const JSON args = {{"body", {{"username", "created-by-tool"}}}};
  ToolResult preview = call("create_user", args);
  ASSERT_FALSE(preview.isError) << preview.text;
  ToolResult first = call("create_user", confirmed(args, preview));
  ASSERT_FALSE(first.isError) << first.text;
  JSON a = parse(first.text);
  EXPECT_EQ(a["status"], 201);
  EXPECT_FALSE(a.contains("replayed"));
  ToolResult again = call("create_user", confirmed(args, preview));
  EXPECT_TRUE(again.isError);
  EXPECT_EQ(again.text, UsedText);
  size_t named = 0;
  for (const auto& u : sb->Do("GET", "/adm/users?limit=10000", "adm-full").json()) {
    named += u.value("username", "") == "created-by-tool";
  }
  EXPECT_EQ(named, 1u);
}

TEST_F(SandboxCallTest, InvalidWriteIsRefusedAtPreview) {
  ToolResult r = call("create_user", JSON{{"body", {{"email", "no-name@example.test"}}}});
  EXPECT_TRUE(r.isError);
  JSON got = parse(r.text);
  EXPECT_EQ(got["status"], "refused");
  EXPECT_EQ(got["preview"]["valid"], false);
  EXPECT_FALSE(got.contains("confirmToken"));
}

TEST_F(SandboxCallTest, ForbiddenCallGivesTheScopeHint) {
  reg = registryFor("adm-users-view");
  ToolResult r = call("create_user", JSON{{"body", {{"username", "not-allowed"}}}});
  EXPECT_TRUE(r.isError);
  JSON got = parse(r.text);
  EXPECT_EQ(got["error"]["status"], 403);
  EXPECT_EQ(got["hint"], "the token's scopes do not allow this; the tool list is being refreshed");
}

}  // namespace
}  // namespace torv::tools
