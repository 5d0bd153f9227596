#include "tools/resources.h"

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "client/client.h"
#include "mcp/pipe_testing.h"
#include "spec/load.h"
#include "support/test_server.h"
#include "tools/callers.h"

namespace torv::tools {
namespace {

// forbiddenMember is the first "$ref", "example", "nullable" or "x-" member anywhere in
// `v`, or "".
std::string forbiddenMember(const base::JSON& v) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (k == "$ref" || k == "example" || k == "nullable" || k.starts_with("x-")) return k;
      if (auto f = forbiddenMember(child); !f.empty()) return f;
    }
  } else if (v.is_array()) {
    for (const auto& child : v) {
      if (auto f = forbiddenMember(child); !f.empty()) return f;
    }
  }
  return "";
}

// Routes answers the test server's requests by path; a path without an entry gets 404.
struct Route {
  int status;
  std::string body;
};

class ResourcesTest : public ::testing::Test {
 protected:
  void start(const std::string& plane, std::map<std::string, Route> routes, ResourceOptions ropts = {}) {
    server_.SetHandler([routes](const httplib::Request& req, httplib::Response& res) {
      auto it = routes.find(req.path);
      res.status = it == routes.end() ? 404 : it->second.status;
      res.set_content(it == routes.end() ? R"({"status":404})" : it->second.body, "application/json");
    });
    auto c = client::New(server_.URL(), "tok-secret", "torv-mcp-test", testsupport::SharedPKI().CAFile(), false,
                         std::chrono::seconds(10));
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    api_ = *c;
    auto doc = spec::Load();
    ASSERT_TRUE(doc.has_value());
    doc_ = *doc;
    mcp_ = std::make_unique<mcp::Server>(mcp::Implementation{"torv-mcp", "1.0.0"}, mcp::ServerOptions{});
    ASSERT_FALSE(RegisterResources(*mcp_, api_, plane, spec::Load, std::move(ropts)));
    pipe_ = std::make_unique<mcp::testing::PipeClient>(*mcp_);
    pipe_->Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    ASSERT_TRUE(pipe_->ReadLine());
    pipe_->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // request sends one request and gives the whole answer line.
  std::string request(const std::string& method, const base::JSON& params = base::JSON::object()) {
    base::JSON msg = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    pipe_->Send(base::EncodeJSON(msg).value_or(""));
    return pipe_->ReadLine().value_or("");
  }

  // read gives the answer to resources/read of `uri`, parsed.
  base::JSON read(const std::string& uri) {
    auto line = request("resources/read", {{"uri", uri}});
    auto v = base::ParseJSON(line);
    EXPECT_TRUE(v.has_value()) << line;
    return v ? *v : base::JSON();
  }

  testsupport::TestServer server_;
  std::shared_ptr<const client::Client> api_;
  std::shared_ptr<const spec::Document> doc_;
  std::unique_ptr<mcp::Server> mcp_;
  std::unique_ptr<mcp::testing::PipeClient> pipe_;
  int id_ = 0;
};

TEST_F(ResourcesTest, Listings) {
  start("adm", {});
  EXPECT_EQ(request("resources/list"),
            R"({"jsonrpc":"2.0","id":1,"result":{"resources":[)"
            R"({"uri":"torvandel://openapi","name":"OpenAPI specification","description":"The OpenAPI 3.0 )"
            R"(specification of the management API: the one the server serves when it is enabled, otherwise the )"
            R"(copy this adapter was built with","mimeType":"application/json"},)"
            R"({"uri":"torvandel://events","name":"Log event catalog","description":"The registry of log event )"
            R"(IDs with their blocks, levels, fields and sources, as the server reports it",)"
            R"("mimeType":"application/json"},)"
            R"({"uri":"torvandel://reason-codes","name":"Reason codes","description":"Every stable reason code a )"
            R"(refusal of the management API can carry, with its default text and parameters",)"
            R"("mimeType":"text/markdown"},)"
            R"({"uri":"torvandel://manual","name":"Manual index","description":"Where the manual documents the )"
            R"(management API, tokens, safe writes, webhooks and this adapter","mimeType":"text/markdown"}]}})");
  EXPECT_EQ(request("resources/templates/list"),
            R"({"jsonrpc":"2.0","id":2,"result":{"resourceTemplates":[)"
            R"({"uriTemplate":"torvandel://schema/{name}","name":"Object schema","description":"The full JSON )"
            R"(schema of one object of the management API, such as torvandel://schema/User; the tool input )"
            R"(schemas name it where they summarize a nested object","mimeType":"application/json"}]}})");
}

TEST_F(ResourcesTest, OpenAPI) {
  const std::string published = "{\"openapi\": \"3.0.3\",\n \"info\": {\"version\": \"9.1.0\"}}\n";
  struct Case {
    const char* name;
    std::map<std::string, Route> routes;
    std::string want;
  };
  const Case cases[] = {
      {"publishing off", {}, std::string(spec::Embedded())},
      {"refused", {{"/api/v1/openapi.json", {401, "{}"}}}, std::string(spec::Embedded())},
      {"published, bytes as sent", {{"/api/v1/openapi.json", {200, published}}}, published},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipe_.reset();
    start("sa", c.routes);
    auto got = read("torvandel://openapi");
    ASSERT_TRUE(got.contains("result")) << got.dump();
    EXPECT_EQ(got["result"]["contents"],
              (base::JSON::array({{{"uri", "torvandel://openapi"}, {"mimeType", "application/json"}, {"text", c.want}}})));
    EXPECT_FALSE(server_.Last().HasHeader("Authorization"));
  }
}

TEST_F(ResourcesTest, EventsPassTheClientsErrorThrough) {
  const std::string catalog = R"({"events": [{"id": 1001, "level": "info"}]})";
  start("sa", {{"/api/v1/sa/events/catalog", {200, catalog}}});
  auto got = read("torvandel://events");
  EXPECT_EQ(got["result"]["contents"],
            (base::JSON::array({{{"uri", "torvandel://events"}, {"mimeType", "application/json"}, {"text", catalog}}})));
  auto req = server_.Last();
  EXPECT_EQ(req.target, "/api/v1/sa/events/catalog");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-secret");

  pipe_.reset();
  const std::string refusal = R"({"status":403,"messageCode":"webrest.token.routeForbidden","message":"not allowed"})";
  start("adm", {{"/api/v1/adm/events/catalog", {403, refusal}}});
  auto want = api_->Do(base::Context::Background(), "GET", "/adm/events/catalog", {}).err;
  ASSERT_TRUE(want);
  got = read("torvandel://events");
  EXPECT_EQ(got["error"]["message"], want.Text());
  EXPECT_EQ(server_.Last().target, "/api/v1/adm/events/catalog");
  // A failed read leaves the others working.
  EXPECT_EQ(read("torvandel://reason-codes")["result"]["contents"][0]["text"], std::string(spec::ReasonCodes()));
}

// httpReader is the MCP client of an HTTP request with a caller.
struct httpReader : mcp::Client {
  std::shared_ptr<const mcp::Principal> principal;
  bool CanElicit() const override { return false; }
  base::Result<mcp::ElicitResult> Elicit(const base::Context&, std::string_view, std::string_view,
                                         std::chrono::milliseconds) override {
    return base::Fail("no");
  }
  const mcp::Principal* Caller() const override { return principal.get(); }
  std::string_view TraceParent() const override { return "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"; }
};

// A listening server reads for its caller with the caller's token, and never with its own.
TEST_F(ResourcesTest, ReadsOfAListeningServerGoWithTheCallersToken) {
  const std::string catalog = R"({"events": []})";
  httpReader reader;
  ResourceOptions ropts;
  ropts.listening = true;
  ropts.callingClient = [&reader]() -> mcp::Client* { return &reader; };
  start("adm", {{"/api/v1/adm/events/catalog", {200, catalog}}}, ropts);

  auto grant = std::make_shared<CallerGrant>();
  grant->scope = std::make_shared<const Scope>();
  reader.principal = std::make_shared<const Caller>("caller-token", "caller-key", grant, std::vector<bool>{}, false);
  auto got = read("torvandel://events");
  EXPECT_EQ(got["result"]["contents"][0]["text"], catalog) << got.dump();
  EXPECT_EQ(server_.Last().Header("Authorization"), "Bearer caller-token");
  EXPECT_EQ(server_.Last().Header("traceparent"), reader.TraceParent());

  reader.principal.reset();
  const size_t sent = server_.Requests().size();
  got = read("torvandel://events");
  EXPECT_EQ(got["error"]["message"], "this read came without an authenticated caller") << got.dump();
  EXPECT_EQ(server_.Requests().size(), sent);
}

TEST_F(ResourcesTest, EmbeddedTexts) {
  start("adm", {});
  EXPECT_EQ(read("torvandel://reason-codes")["result"]["contents"],
            (base::JSON::array({{{"uri", "torvandel://reason-codes"},
                                 {"mimeType", "text/markdown"},
                                 {"text", std::string(spec::ReasonCodes())}}})));
  EXPECT_EQ(read("torvandel://manual")["result"]["contents"],
            (base::JSON::array(
                {{{"uri", "torvandel://manual"}, {"mimeType", "text/markdown"}, {"text", manualIndex()}}})));
}

TEST_F(ResourcesTest, Schemas) {
  start("adm", {});
  for (const char* name : {"User", "LdapConfig"}) {
    SCOPED_TRACE(name);
    std::string uri = std::string("torvandel://schema/") + name;
    auto got = read(uri);
    ASSERT_TRUE(got.contains("result")) << got.dump();
    const auto& item = got["result"]["contents"][0];
    EXPECT_EQ(got["result"]["contents"].size(), 1u);
    EXPECT_EQ(item["uri"], uri);
    EXPECT_EQ(item["mimeType"], "application/json");
    auto text = item["text"].get<std::string>();
    EXPECT_TRUE(text.starts_with("{\n  \"")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("\n}")) << "no trailing newline";
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
    auto schema = base::ParseJSON(text);
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(forbiddenMember(*schema), "");
    EXPECT_EQ((*schema)["type"], "object");
  }
  // The LDAP filter defaults hold '&': it comes back escaped, not dropped.
  auto ldap = read("torvandel://schema/LdapConfig")["result"]["contents"][0]["text"].get<std::string>();
  EXPECT_NE(ldap.find("(\\u0026(objectClass=person)"), std::string::npos);
}

TEST_F(ResourcesTest, UnknownSchemaListsEveryName) {
  start("adm", {});
  auto names = doc_->SchemaNames();
  ASSERT_EQ(names.size(), 271u);
  std::string known;
  for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
  struct Case {
    const char* uri;
    const char* quoted;
  };
  const Case cases[] = {
      {"torvandel://schema/Nope", R"("Nope")"},
      {"torvandel://schema/a\"b\tc", R"("a\"b\tc")"},
      {"torvandel://schema/user", R"("user")"},
      {"torvandel://schema/", R"("")"},  // the expansion of an empty name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto got = read(c.uri);
    EXPECT_EQ(got["error"]["message"], std::string("no schema named ") + c.quoted + "; known schemas: " + known);
    EXPECT_EQ(got["error"]["code"], -32002);
    EXPECT_EQ(got["error"]["data"], base::JSON({{"uri", c.uri}}));
  }
}

TEST(ManualIndexTest, Text) {
  std::string base = DocsBaseURL;
  ASSERT_TRUE(base.ends_with("/v8/docs/"));
  const std::string want =
      "# Torvandel Server manual, pages for agents\n"
      "\n"
      "- [Automation and AI agents](" + base + "automation/): the chapter: the three verbs, the planes, the security model\n"
      "- [Automation tokens](" + base + "automation/automation-tokens.html): the credential this adapter runs with: "
      "scopes, policy, refusals\n"
      "- [Safe writes](" + base + "automation/safe-writes.html): dry runs, idempotent creates and optimistic "
      "concurrency, which the confirm flow of this adapter uses\n"
      "- [The served specification](" + base + "automation/openapi.html): where the server publishes its OpenAPI "
      "document\n"
      "- [Reason codes](" + base + "automation/reason-codes.html): every stable code a refusal carries\n"
      "- [Webhooks](" + base + "automation/webhooks.html): signed deliveries of log events to a receiver\n"
      "- [The live event stream](" + base + "automation/events-stream.html): log events over server sent events\n"
      "- [The MCP adapter](" + base + "automation/mcp.html): this adapter: installation, configuration, the confirm "
      "flow, troubleshooting\n"
      "- [Administration via REST API](" + base + "adminrest/): the REST chapter of the manual\n"
      "- [Log events](" + base + "general/logevents.html): the numeric log event registry with every field\n";
  EXPECT_EQ(manualIndex(), want);
  std::vector<std::string> lines;
  std::istringstream in(manualIndex());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), 12u);
  EXPECT_TRUE(manualIndex().ends_with("field\n"));
}

}  // namespace
}  // namespace torv::tools
