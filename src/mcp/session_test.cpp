#include "mcp/internal/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "base/json.h"

namespace torv::mcp::internal {
namespace {

TEST(RequestID, FromMessageText) {
  struct Case {
    const char* msg;
    bool ok;
    const char* json;  // echoed text
    const char* key;
  };
  const Case cases[] = {
      {R"({"id":0})", true, "0", "n0"},
      {R"({"id":7})", true, "7", "n7"},
      {R"({ "id" : 7.0 })", true, "7.0", "n7"},
      {R"({"id":7e0})", true, "7e0", "n7"},
      {R"({"id":-3})", true, "-3", "n-3"},
      {R"({"id":9007199254740993})", true, "9007199254740993", "n9007199254740993"},
      {R"({"id":12345678901234567890123})", true, "12345678901234567890123", "n12345678901234567890123"},
      {R"({"id":"abc"})", true, R"("abc")", "sabc"},
      {R"({"id":"a\"b"})", true, R"("a\"b")", "sa\"b"},
      {R"({"x":{"id":1},"\u0069d":2})", true, "2", "n2"},
      {R"({"id":1,"id":2})", true, "2", "n2"},
      {R"({"id":1.5})", false, "", ""},
      {R"({"id":null})", false, "", ""},
      {R"({"id":true})", false, "", ""},
      {R"({"id":[1]})", false, "", ""},
      {R"({"id":{}})", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    auto msg = base::ParseJSON(c.msg);
    ASSERT_TRUE(msg);
    auto raw = rawMember(c.msg, "id");
    ASSERT_TRUE(raw);
    auto id = parseRequestID(*raw, msg->at("id"));
    ASSERT_EQ(id.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(id->json, c.json);
    EXPECT_EQ(id->key, c.key);
  }
}

TEST(URITemplate, Matching) {
  struct Case {
    const char* tmpl;
    const char* uri;
    bool match;
  };
  const Case cases[] = {
      {"torvandel://schema/{name}", "torvandel://schema/User", true},
      {"torvandel://schema/{name}", "torvandel://schema/", true},  // the expansion of ""
      {"torvandel://schema/{name}", "torvandel://schema/a/b", false},
      {"torvandel://schema/{name}", "torvandel://schema", false},
      {"torvandel://schema/{name}", "torvandel://other/User", false},
      {"torvandel://schema/{name}", "torvandel://schema/User%20X", true},
      {"x://{a}/{b}.json", "x://1/2.json", true},
      {"x://{a}/{b}.json", "x://1/2.json.json", true},
      {"x://{a}/{b}.json", "x://1/.json", true},
      {"x://{a}/{b}.json", "x://1/2/.json", false},
      {"x://{a}{b}", "x://ab", true},
      {"x://{a}{b}", "x://a", true},
      {"x://{a}{b}", "x://a/", false},
      {"x://fixed", "x://fixed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tmpl) + " " + c.uri);
    auto t = URITemplate::Parse(c.tmpl);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->Matches(c.uri), c.match);
  }
}

TEST(URITemplate, ParseErrors) {
  struct Case {
    const char* tmpl;
    const char* err;
  };
  const Case cases[] = {
      {"x://{+path}", R"(uri template "x://{+path}": only simple {name} expressions are supported)"},
      {"x://{a,b}", R"(uri template "x://{a,b}": only simple {name} expressions are supported)"},
      {"x://{}", R"(uri template "x://{}": empty expression)"},
      {"x://{a", R"(uri template "x://{a": unclosed '{')"},
      {"x://a}", R"(uri template "x://a}": '}' without '{')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto t = URITemplate::Parse(c.tmpl);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), c.err);
  }
}

TEST(Server, AddToolsChecksTheWholeBatch) {
  auto ok = [](const base::Context&, const base::JSON&) { return CallToolResult{"ok"}; };
  struct Case {
    const char* name;
    const char* schema;
    const char* err;
  };
  const Case cases[] = {
      {"", R"({"type":"object"})", R"(adding tool "": invalid name)"},
      {"bad name", R"({"type":"object"})", R"(adding tool "bad name": invalid name)"},
      {"x", R"({"type":"string"})", R"(adding tool "x": input schema: the root must have "type":"object")"},
      {"x", R"([1])", R"(adding tool "x": input schema: the root must have "type":"object")"},
      {"x", R"({"type":"object","properties":{"a":true}})", R"(adding tool "x": input schema: property "a" must be an object)"},
      {"x", R"({"type":"object")", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    Server srv({"s", "1"}, {});
    std::vector<std::pair<Tool, ToolHandler>> batch;
    batch.push_back({Tool{"good", "", R"({"type":"object"})", {}}, ok});
    batch.push_back({Tool{c.name, "", c.schema, {}}, ok});
    base::Error err = srv.AddTools(batch);
    ASSERT_TRUE(err);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
    }
    EXPECT_TRUE(srv.ToolNames().empty());
  }
}

TEST(Server, SchemaGoesOutCompact) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"t", "", "{ \"type\" :\n \"object\", \"properties\": {\"b\":{}, \"a\":{}} }", {}},
                               [](const base::Context&, const base::JSON&) { return CallToolResult{}; }}}));
  std::vector<std::string> out;
  Session s(Access::state(srv), base::Context::Background(), {[&](std::string l) { out.push_back(l); }, {}, {}, {}});
  s.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  s.HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1],
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"t","inputSchema":{"type":"object","properties":{"b":{},"a":{}}},)"
            R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}}]}})");
}

TEST(Server, ThrowingHandlerWithoutMiddlewareIsAnInternalError) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"t", "", R"({"type":"object"})", {}},
                               [](const base::Context&, const base::JSON&) -> CallToolResult { throw 42; }}}));
  std::vector<std::string> out;
  Session s(Access::state(srv), base::Context::Background(), {[&](std::string l) { out.push_back(l); }, {}, {}, {}});
  s.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  s.HandleLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t"}})");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32603,"message":"internal error: unknown exception"}})");
}

// inlineSession is a session over `srv` that runs every call inline and keeps its output.
struct inlineSession {
  explicit inlineSession(Server& srv)
      : s(Access::state(srv), base::Context::Background(), {[this](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}}) {
    s.HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    out.clear();
  }
  // answer sends one line and gives the one line it caused.
  std::string answer(std::string_view line) {
    out.clear();
    s.HandleLine(line);
    EXPECT_EQ(out.size(), 1u) << line;
    return out.empty() ? "" : out.front();
  }
  std::vector<std::string> out;
  Session s;
};

TEST(Session, ArgumentsThatAreNotAnObjectReachTheToolAsNone) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"echo", "", R"({"type":"object"})", {}}, [](const base::Context&, const base::JSON& args) {
                                return CallToolResult{base::EncodeJSON(args).value_or("?"), !args.is_object()};
                              }}}));
  inlineSession c(srv);
  struct Case {
    const char* params;
    const char* text;  // the echoed arguments
  };
  const Case cases[] = {
      {R"({"name":"echo"})", "{}"},
      {R"({"name":"echo","arguments":null})", "{}"},
      {R"({"name":"echo","arguments":[1,{"id":"x"}]})", "{}"},
      {R"({"name":"echo","arguments":[]})", "{}"},
      {R"({"name":"echo","arguments":"{\"id\":\"x\"}"})", "{}"},
      {R"({"name":"echo","arguments":7})", "{}"},
      {R"({"name":"echo","arguments":false})", "{}"},
      {R"({"name":"echo","arguments":{"id":"x"}})", R"({\"id\":\"x\"})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params);
    EXPECT_EQ(c.answer(std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + k.params + "}"),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")") + k.text +
                  R"("}],"isError":false}})");
  }
  // Without a tool name there is nothing to call: that stays a protocol error.
  for (const char* params : {R"({})", R"({"name":7,"arguments":{}})", R"({"name":null})"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(c.answer(std::string(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)") + params + "}"),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"invalid params: missing tool name"}})");
  }
}

TEST(Session, TemplateHandlerDecidesWhatDoesNotExist) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddResourceTemplate(
      {"x://item/{name}", "Item", "", ""}, [](const base::Context&, const std::string& uri) -> base::Result<ReadResourceResult> {
        std::string name = uri.substr(9);
        if (name == "down") return base::Fail("backend unavailable");
        if (name != "known") return base::Fail(NotFound("no item named \"" + name + "\"; known items: known"));
        return ReadResourceResult{{ResourceContents{"", "text/plain", "here"}}};
      }));
  inlineSession c(srv);
  auto read = [&](std::string_view uri) {
    return c.answer(std::string(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":")") + std::string(uri) +
                    "\"}}");
  };
  struct Case {
    const char* uri;
    const char* want;
  };
  const Case cases[] = {
      {"x://item/known", R"({"jsonrpc":"2.0","id":3,"result":{"contents":[{"uri":"x://item/known","mimeType":"text/plain","text":"here"}]}})"},
      // The empty name is an expansion of the template: the handler answers for it.
      {"x://item/", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"no item named \"\"; known items: known","data":{"uri":"x://item/"}}})"},
      {"x://item/nope", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"no item named \"nope\"; known items: known","data":{"uri":"x://item/nope"}}})"},
      {"x://item/down", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"backend unavailable"}})"},
      {"x://item/a/b", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"resource not found","data":{"uri":"x://item/a/b"}}})"},
      {"x://item", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32002,"message":"resource not found","data":{"uri":"x://item"}}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.uri);
    EXPECT_EQ(read(k.uri), k.want);
  }
}

constexpr std::string_view modernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}})";

// A stateless request has no session to carry a request of ours: its handler sees a client
// of its own, which says what the request declared, cannot be sent anything, and carries
// what a retry brought back; a handler that asks answers input_required instead.
TEST(Session, StatelessCallsAskThroughTheirAnswer) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"ask", "", R"({"type":"object"})", {}}, [](const base::Context& ctx, const base::JSON&) {
                                Client* c = CallingClient();
                                if (!c->Stateless()) return CallToolResult{c->CanElicit() ? "legacy, can ask" : "legacy"};
                                if (c->Elicit(ctx, "m", "{}", std::chrono::seconds(1))) return CallToolResult{"sent", true};
                                if (!c->CanElicit()) return CallToolResult{"cannot ask"};
                                const RetryInput* retry = c->Retry();
                                if (!retry) {
                                  return CallToolResult{"", false, InputRequired{"go", {"proceed?", R"({ "type": "object" })"}, "st"}};
                                }
                                auto a = retry->Answer("go");
                                return CallToolResult{retry->requestState + " " + (a ? a->action : a.error().Text())};
                              }}}));
  std::vector<std::string> out;
  Session s(Access::state(srv), base::Context::Background(), {[&](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}});
  s.HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}}}})");
  const std::string info = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"s","version":"1"}})";
  auto text = [&](std::string_view t) {
    return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + std::string(t) +
           R"("}],"isError":false,"resultType":"complete",)" + info + "}}";
  };
  const std::string noAsk =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Case {
    std::string params;
    std::string want;
  };
  const Case cases[] = {
      {"", R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"legacy, can ask"}],"isError":false}})"},
      {"," + noAsk, text("cannot ask")},
      {"," + std::string(modernMeta),
       R"({"jsonrpc":"2.0","id":1,"result":{"resultType":"input_required","inputRequests":{"go":{"method":"elicitation/create",)"
       R"("params":{"mode":"form","message":"proceed?","requestedSchema":{"type":"object"}}}},"requestState":"st",)" + info + "}}"},
      {R"(,"inputResponses":{"go":{"action":"decline"}},"requestState":"st",)" + std::string(modernMeta), text("st decline")},
      {R"(,"inputResponses":{"go":{"action":"maybe"}},)" + std::string(modernMeta),
       text(R"( the client's answer is not an elicitation result: unknown action \"maybe\")")},
      {R"(,"inputResponses":{},"requestState":"st",)" + std::string(modernMeta),
       text(R"(st the client brought no answer to the question \"go\")")},
      {R"(,"inputResponses":[],)" + std::string(modernMeta),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: inputResponses must be an object"}})"},
      {R"(,"requestState":7,)" + std::string(modernMeta),
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"invalid params: requestState must be a string"}})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.params);
    out.clear();
    s.HandleLine(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask")" + k.params + "}}");
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], k.want);
  }
}

// Open subscription streams are bounded; a cancelled one makes room and hears no more.
TEST(Session, SubscriptionsAreBounded) {
  Server srv({"s", "1"}, {});
  std::vector<std::string> out;
  Session s(Access::state(srv), base::Context::Background(), {[&](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}});
  auto listen = [&](int id) {
    s.HandleLine(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"subscriptions/listen","params":{"notifications":{"toolsListChanged":true},)" +
                 std::string(modernMeta) + "}}");
  };
  for (size_t id = 1; id <= MaxSubscriptions + 1; ++id) listen(static_cast<int>(id));
  ASSERT_EQ(out.size(), MaxSubscriptions + 1);
  EXPECT_EQ(out.back(), R"({"jsonrpc":"2.0","id":17,"error":{"code":-32603,"message":"too many subscriptions: 16 are open; cancel one first"}})");
  s.HandleLine(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  listen(17);
  out.clear();
  ASSERT_FALSE(srv.AddTools({{Tool{"t", "", R"({"type":"object"})", {}},
                               [](const base::Context&, const base::JSON&) { return CallToolResult{}; }}}));
  ASSERT_EQ(out.size(), MaxSubscriptions);
  std::set<std::string> tagged;
  for (const auto& l : out) tagged.insert(l.substr(l.find("subscriptionId")));
  EXPECT_EQ(tagged.size(), MaxSubscriptions);
  EXPECT_FALSE(tagged.contains(R"(subscriptionId":1}}})"));
  EXPECT_TRUE(tagged.contains(R"(subscriptionId":17}}})"));
}

}  // namespace
}  // namespace torv::mcp::internal
