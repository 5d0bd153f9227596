#include "mcp/internal/http.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "mcp/http_testing.h"
#include "mcp/internal/pool.h"

namespace torv::mcp::internal {
namespace {

using namespace testing;
using base::JSON;

std::string textOf(const JSON& answer) { return answer["result"]["content"][0]["text"].get<std::string>(); }

std::vector<std::string> toolNames(const JSON& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer["result"]["tools"]) out.push_back(t["name"].get<std::string>());
  return out;
}

class Front : public ::testing::Test {
 protected:
  Front() : srv_({"torv-test", "1"}, ServerOptions{"", true, true, {RecoverToolPanics()}, std::chrono::milliseconds(0)}) {
    const char* schema = R"({"type":"object"})";
    auto whoCalls = [] {
      const Client* c = CallingClient();
      return fmt::format("{}|{}", c && c->Caller() ? c->Caller()->Binding() : "-", c ? c->TraceParent() : "");
    };
    std::vector<std::pair<Tool, ToolHandler>> tools;
    tools.push_back({{"a", "", schema, {}}, [whoCalls](const base::Context& ctx, const JSON& args) {
                       if (args.contains("wait")) {
                         ctx.Wait();
                         return CallToolResult{"ended: " + ctx.Err().Text(), true};
                       }
                       return CallToolResult{"a:" + whoCalls()};
                     }});
    tools.push_back({{"b", "", schema, {}}, [](const base::Context&, const JSON&) { return CallToolResult{"b"}; }});
    tools.push_back({{"ask", "", schema, {}}, [](const base::Context& ctx, const JSON&) {
                       Client* c = CallingClient();
                       if (!c->CanElicit()) return CallToolResult{"cannot ask"};
                       auto got = c->Elicit(ctx, "sure?", R"({"type":"object","properties":{}})", std::chrono::seconds(10));
                       return CallToolResult{got ? "answer:" + got->action : "failed:" + got.error().Text()};
                     }});
    EXPECT_FALSE(srv_.AddTools(std::move(tools)));
    EXPECT_FALSE(srv_.AddResource({"x://who", "who", "", ""}, [whoCalls](const base::Context&, const std::string&) {
      return base::Result<ReadResourceResult>(ReadResourceResult{{{"", "", whoCalls()}}});
    }));
  }

  HTTPOptions options() {
    HTTPOptions o;
    o.authenticate = authenticator();
    o.maxBody = 4096;
    o.allowedOrigins = {"https://agents.example"};
    o.maxSessions = 2;
    o.sessionIdle = std::chrono::minutes(1);
    o.metrics = true;
    o.metricsExtra = [] { return std::string("extra_metric 1\n"); };
    return o;
  }

  std::unique_ptr<HTTPFront> front(HTTPOptions o, std::function<Queued(size_t, Job)> submit = {}) {
    return std::make_unique<HTTPFront>(Access::state(srv_), o,
                                       FrontDeps{[this] { return now_; }, [this] { return fmt::format("s{}", ++ids_); },
                                                 std::move(submit)});
  }

  static std::shared_ptr<Recorder> serve(HTTPFront& f, HTTPRequest r) {
    auto rec = std::make_shared<Recorder>();
    f.Serve(std::move(r), rec);
    return rec;
  }

  // open initializes a legacy session for `token` and returns its id.
  std::string open(HTTPFront& f, std::string_view token, std::string_view caps = "{}") {
    auto r = serve(f, legacy(token, "", initializeBody(caps)));
    EXPECT_EQ(r->Status(), 200) << r->Body();
    return r->Header("Mcp-Session-Id");
  }

  Server srv_;
  std::chrono::steady_clock::time_point now_{};
  int ids_ = 0;
};

TEST_F(Front, RefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    HTTPRequest req;
    int status;
    const char* header;  // must be present, with this value
    const char* value;
  };
  auto with = [](HTTPRequest r, std::string k, std::string v) {
    for (auto& [hk, hv] : r.headers) {
      if (hk == k) {
        hv = v;
        return r;
      }
    }
    r.headers.emplace_back(std::move(k), std::move(v));
    return r;
  };
  const HTTPRequest list = modern("alice", "tools/list");
  const Case cases[] = {
      {"unknown path", HTTPRequest{"GET", "/other", {}, ""}, 404, nullptr, nullptr},
      {"wrong method", HTTPRequest{"PUT", "/mcp", {}, ""}, 405, "Allow", "GET, POST, DELETE"},
      {"wrong method on healthz", HTTPRequest{"POST", "/healthz", {}, ""}, 405, "Allow", "GET, HEAD"},
      {"no JSON", with(list, "Content-Type", "text/plain"), 415, nullptr, nullptr},
      {"JSON with charset", with(list, "Content-Type", "application/json; charset=utf-8"), 200, nullptr, nullptr},
      {"Accept without JSON", with(list, "Accept", "text/html"), 406, nullptr, nullptr},
      {"modern Accept without stream", with(list, "Accept", "application/json"), 406, nullptr, nullptr},
      {"Accept */*", with(list, "Accept", "*/*"), 200, nullptr, nullptr},
      {"declared body too large", with(list, "Content-Length", "5000"), 413, nullptr, nullptr},
      {"body too large", legacy("alice", "", std::string(5000, ' ')), 413, nullptr, nullptr},
      {"foreign Origin", with(list, "Origin", "https://evil.example"), 403, nullptr, nullptr},
      {"rebinding Origin", with(list, "Origin", "http://127.0.0.1.evil.example"), 403, nullptr, nullptr},
      {"rebinding Origin, localhost", with(list, "Origin", "http://localhost.evil.example:80"), 403, nullptr, nullptr},
      {"null Origin", with(list, "Origin", "null"), 403, nullptr, nullptr},
      {"loopback Origin", with(list, "Origin", "http://localhost:6274"), 200, nullptr, nullptr},
      {"loopback v6 Origin", with(list, "Origin", "http://[::1]:8080"), 200, nullptr, nullptr},
      {"listed Origin", with(list, "Origin", "https://agents.example"), 200, nullptr, nullptr},
      {"no token", modern("", "tools/list"), 401, "WWW-Authenticate", R"(Bearer realm="torv-mcp")"},
      {"refused token", modern("mallory", "tools/list"), 401, "WWW-Authenticate",
       R"(Bearer realm="torv-mcp", error="invalid_token")"},
      {"not JSON", legacy("alice", "", "{"), 400, nullptr, nullptr},
      {"legacy request without session", legacy("alice", "", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), 400,
       nullptr, nullptr},
      {"unknown session", legacy("alice", "nope", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"), 404, nullptr,
       nullptr},
      {"notification without session", legacy("alice", "", R"({"jsonrpc":"2.0","method":"notifications/x"})"), 202, nullptr,
       nullptr},
      {"stream without session", with(HTTPRequest{"GET", "/mcp", {{"Authorization", "Bearer alice"}}, ""}, "Accept",
                                      "text/event-stream"),
       405, "Allow", "POST"},
      {"stream not accepted", HTTPRequest{"GET", "/mcp", {{"Accept", "application/json"}}, ""}, 406, nullptr, nullptr},
      {"delete without session", HTTPRequest{"DELETE", "/mcp", {{"Authorization", "Bearer alice"}}, ""}, 400, nullptr,
       nullptr},
  };
  auto f = front(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve(*f, c.req);
    EXPECT_EQ(r->Status(), c.status) << r->Body();
    if (c.header) {
      EXPECT_EQ(r->Header(c.header), c.value);
    }
    // Nothing is listed to a request that was refused.
    if (c.status >= 400) {
      EXPECT_EQ(r->Body().find("\"tools\""), std::string::npos);
    }
  }
}

TEST_F(Front, ModernHeadersMustMirrorTheBody) {
  struct Case {
    const char* name;
    HTTPRequest req;
    int code;  // of the JSON-RPC error; 0: served
  };
  auto drop = [](HTTPRequest r, std::string_view k) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == k; });
    return r;
  };
  auto set = [](HTTPRequest r, std::string k, std::string v) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == k; });
    r.headers.emplace_back(std::move(k), std::move(v));
    return r;
  };
  const HTTPRequest call = modern("alice", "tools/call", R"("name":"a")", "a");
  const Case cases[] = {
      {"all mirrored", call, 0},
      {"name in base64", set(call, "Mcp-Name", "=?base64?YQ==?="), 0},
      {"no version header", drop(call, "MCP-Protocol-Version"), -32020},
      {"other version header", set(call, "MCP-Protocol-Version", "2025-11-25"), -32020},
      {"no method header", drop(call, "Mcp-Method"), -32020},
      {"other method header", set(call, "Mcp-Method", "tools/list"), -32020},
      {"no name header", drop(call, "Mcp-Name"), -32020},
      {"other name header", set(call, "Mcp-Name", "b"), -32020},
      {"broken base64", set(call, "Mcp-Name", "=?base64?!!?="), -32020},
      {"unsupported version",
       set(HTTPRequest{call.method, call.path, call.headers,
                       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","_meta":{)"
                       R"("io.modelcontextprotocol/protocolVersion":"2099-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})"},
           "MCP-Protocol-Version", "2099-01-01"),
       -32022},
  };
  auto f = front(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serve(*f, c.req);
    JSON body = r->JSON();
    if (c.code == 0) {
      EXPECT_EQ(r->Status(), 200);
      EXPECT_EQ(textOf(body), "a:A|") << r->Body();
      continue;
    }
    EXPECT_EQ(r->Status(), 400);
    EXPECT_EQ(body["error"]["code"], c.code) << r->Body();
    EXPECT_EQ(body["id"], 1);
  }
}

TEST_F(Front, ModernRequestsServeOnlyWhatTheTokenAllows) {
  auto f = front(options());
  EXPECT_EQ(toolNames(serve(*f, modern("alice", "tools/list"))->JSON()), (std::vector<std::string>{"a", "ask"}));
  EXPECT_EQ(toolNames(serve(*f, modern("bob", "tools/list"))->JSON()), (std::vector<std::string>{"b"}));

  // A tool the token may not call is exactly an unknown tool.
  JSON denied = serve(*f, modern("alice", "tools/call", R"("name":"b")", "b"))->JSON();
  JSON unknown = serve(*f, modern("alice", "tools/call", R"("name":"zz")", "zz"))->JSON();
  EXPECT_EQ(denied["error"]["code"], unknown["error"]["code"]);
  EXPECT_EQ(denied["error"]["message"], R"(unknown tool "b")");

  // The handler sees its caller and the request's trace context; a read sees its caller.
  const char* trace = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  auto call = modern("alice", "tools/call", R"("name":"a")", "a");
  call.body = fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"a","_meta":{{)"
                          R"("traceparent":"{}","io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                          R"("io.modelcontextprotocol/clientCapabilities":{{}}}}}}}})",
                          trace);
  auto r = serve(*f, call);
  EXPECT_EQ(textOf(r->JSON()), fmt::format("a:A|{}", trace)) << r->Body();
  r = serve(*f, modern("bob", "resources/read", R"("uri":"x://who")", "x://who"));
  EXPECT_EQ(r->JSON()["result"]["contents"][0]["text"], "B|") << r->Body();

  // A notification or an answer of 2026-07-28 is taken with nothing to say.
  auto note = modern("alice", "notifications/cancelled");
  note.body = R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})";
  EXPECT_EQ(serve(*f, note)->Status(), 202);
}

TEST_F(Front, TheRequestLimitEndsTheCall) {
  auto o = options();
  o.requestLimit = std::chrono::milliseconds(20);
  auto f = front(o);
  auto r = serve(*f, modern("alice", "tools/call", R"("name":"a","arguments":{"wait":true})", "a"));
  EXPECT_EQ(textOf(r->JSON()), "ended: context deadline exceeded") << r->Body();
  std::string sid = open(*f, "alice");
  r = serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{"wait":1}}})"));
  EXPECT_EQ(textOf(r->JSON()), "ended: context deadline exceeded") << r->Body();
}

TEST_F(Front, LegacySessionRoundTrip) {
  auto f = front(options());
  std::string sid = open(*f, "alice");
  ASSERT_EQ(sid, "s1");
  EXPECT_EQ(serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"))->Status(), 202);
  auto list = serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  EXPECT_EQ(list->Status(), 200);
  EXPECT_EQ(list->Header("Content-Type"), "application/json");
  EXPECT_EQ(toolNames(list->JSON()), (std::vector<std::string>{"a", "ask"}));
  auto call = serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})"));
  EXPECT_EQ(textOf(call->JSON()), "a:A|");

  // Another token never reaches the session: to it, the session does not exist.
  EXPECT_EQ(serve(*f, legacy("bob", sid, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"))->Status(), 404);
  HTTPRequest del{"DELETE", "/mcp", {{"Authorization", "Bearer bob"}, {"Mcp-Session-Id", sid}}, ""};
  EXPECT_EQ(serve(*f, del)->Status(), 404);

  // An unsupported version header is refused; a supported one is served.
  auto versioned = legacy("alice", sid, R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  versioned.headers.emplace_back("MCP-Protocol-Version", "1999-01-01");
  EXPECT_EQ(serve(*f, versioned)->Status(), 400);
  versioned.headers.back().second = "2025-11-25";
  EXPECT_EQ(serve(*f, versioned)->Status(), 200);

  del.headers[0].second = "Bearer alice";
  EXPECT_EQ(serve(*f, del)->Status(), 204);
  EXPECT_EQ(serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"))->Status(), 404);
  EXPECT_EQ(f->Sessions(), 0u);

  // An initialize that fails opens no session.
  auto bad = serve(*f, legacy("alice", "", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":[]})"));
  EXPECT_EQ(bad->Header("Mcp-Session-Id"), "");
  EXPECT_EQ(f->Sessions(), 0u);
}

TEST_F(Front, OneTokenCannotTakeEverySession) {
  HTTPOptions o = options();
  o.maxSessions = 10;
  o.maxSessionsPerCaller = 1;
  auto f = front(o);
  open(*f, "alice");
  auto again = serve(*f, legacy("alice", "", initializeBody()));
  EXPECT_EQ(again->Status(), 503);
  EXPECT_EQ(again->JSON()["error"]["message"].get<std::string>(),
            "too many sessions for this token: 1 are open; end one (DELETE /mcp) or use requests of 2026-07-28, which "
            "need none");
  EXPECT_NE(open(*f, "bob"), "");
}

TEST_F(Front, SessionsAreBoundedAndExpire) {
  auto f = front(options());  // two sessions, idle for a minute at most
  std::string first = open(*f, "alice");
  now_ += std::chrono::seconds(30);
  std::string second = open(*f, "bob");
  auto third = serve(*f, legacy("alice", "", initializeBody()));
  EXPECT_EQ(third->Status(), 503);
  EXPECT_NE(third->JSON()["error"]["message"].get<std::string>().find("too many sessions"), std::string::npos);
  EXPECT_EQ(third->Header("Mcp-Session-Id"), "");

  // The first expires; the second was used since and lives on.
  now_ += std::chrono::seconds(45);
  auto ping = [&](const std::string& token, const std::string& sid) {
    return serve(*f, legacy(token, sid, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"))->Status();
  };
  EXPECT_EQ(ping("alice", first), 404);
  EXPECT_EQ(ping("bob", second), 200);
  EXPECT_FALSE(open(*f, "alice").empty());
  EXPECT_EQ(f->Sessions(), 2u);
  now_ += std::chrono::minutes(2);
  f->Tick();
  EXPECT_EQ(f->Sessions(), 0u);
}

TEST_F(Front, ElicitationOverALegacyPostStream) {
  auto f = front(options());
  std::string sid = open(*f, "alice", R"({"elicitation":{}})");
  auto callBody = R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ask"}})";

  // A client that takes no stream cannot be asked.
  auto plain = serve(*f, legacy("alice", sid, callBody, "application/json"));
  EXPECT_EQ(textOf(plain->JSON()), "cannot ask");

  auto call = std::make_shared<Recorder>();
  std::thread caller([&] { f->Serve(legacy("alice", sid, callBody), call); });
  ASSERT_TRUE(call->WaitStreamed("elicitation/create"));
  EXPECT_TRUE(call->Streaming());
  EXPECT_EQ(call->Header("Content-Type"), "text/event-stream");
  // The question is one event; its id comes back with the user's answer in the next POST.
  std::string events = call->Streamed();
  ASSERT_TRUE(events.starts_with("event: message\ndata: ")) << events;
  auto question = base::ParseJSON(events.substr(21, events.find('\n', 21) - 21));
  ASSERT_TRUE(question) << events;
  std::string answer = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{"action":"accept","content":{{}}}}}})",
                                   (*question)["id"].dump());
  EXPECT_EQ(serve(*f, legacy("alice", sid, answer))->Status(), 202);
  caller.join();
  EXPECT_TRUE(call->Closed());
  EXPECT_NE(call->Streamed().find(R"("id":7,"result":{"content":[{"type":"text","text":"answer:accept"}])"),
            std::string::npos)
      << call->Streamed();
}

TEST_F(Front, StreamsCarryChangesUntilDrain) {
  auto o = options();
  o.maxStreams = 2;
  auto f = front(o);
  std::string sid = open(*f, "alice");
  serve(*f, legacy("alice", sid, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  HTTPRequest get{"GET", "/mcp", {{"Authorization", "Bearer alice"}, {"Accept", "text/event-stream"}, {"Mcp-Session-Id", sid}}, ""};
  auto legacyStream = serve(*f, get);
  EXPECT_TRUE(legacyStream->Streaming());
  EXPECT_EQ(serve(*f, get)->Status(), 409);  // one per session
  auto listen = serve(*f, modern("bob", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"));
  EXPECT_TRUE(listen->Streaming());
  EXPECT_TRUE(listen->WaitStreamed("notifications/subscriptions/acknowledged"));
  // Past maxStreams: refused at once.
  EXPECT_EQ(serve(*f, modern("bob", "subscriptions/listen", R"("notifications":{"toolsListChanged":true})"))->Status(), 503);
  EXPECT_EQ(f->OpenStreams(), 2u);

  ASSERT_FALSE(srv_.AddTools({{Tool{"c", "", R"({"type":"object"})", {}},
                               [](const base::Context&, const JSON&) { return CallToolResult{}; }}}));
  EXPECT_TRUE(legacyStream->WaitStreamed("notifications/tools/list_changed"));
  EXPECT_TRUE(listen->WaitStreamed(R"("method":"notifications/tools/list_changed","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":1}})"));

  f->Drain();
  EXPECT_TRUE(legacyStream->Closed());
  EXPECT_TRUE(listen->Closed());
  EXPECT_EQ(f->OpenStreams(), 0u);
  auto health = serve(*f, HTTPRequest{"GET", "/healthz", {}, ""});
  EXPECT_EQ(health->Status(), 503);
  EXPECT_EQ(health->Body(), "draining\n");
  EXPECT_EQ(serve(*f, modern("alice", "tools/list"))->Status(), 503);
}

TEST_F(Front, OverloadIsAnsweredAtOnce) {
  std::latch entered(1), release(1);
  auto o = options();
  o.authenticate = [&, inner = authenticator()](const base::Context& ctx, const HTTPHeader& h) {
    if (h("Authorization") == "Bearer slow") {
      entered.count_down();
      release.wait();
      return inner(ctx, [](std::string_view) { return std::string_view("Bearer alice"); });
    }
    return inner(ctx, h);
  };
  Pool pool(1, 1, size_t{1} << 20);
  auto f = front(o, [&](size_t bytes, Job job) { return pool.Submit(0, bytes, std::move(job)); });
  auto running = serve(*f, modern("slow", "tools/list"));
  entered.wait();
  auto waiting = serve(*f, modern("slow", "tools/list"));
  auto refused = serve(*f, modern("alice", "tools/list"));
  EXPECT_EQ(refused->Status(), 503);
  EXPECT_EQ(refused->Header("Retry-After"), "1");
  EXPECT_EQ(running->Status(), 0);
  release.count_down();
  EXPECT_EQ(running->WaitAnswered(), 200);
  EXPECT_EQ(waiting->WaitAnswered(), 200);
  EXPECT_NE(f->Metrics().find("torv_mcp_http_overload_total 1\n"), std::string::npos);
}

TEST_F(Front, MetricsNameNoClientText) {
  auto f = front(options());
  serve(*f, modern("alice", "tools/list"));
  serve(*f, modern("alice", "tools/call", R"("name":"a")", "a"));
  serve(*f, modern("alice", "tools/call", R"("name":"secret-tool")", "secret-tool"));
  serve(*f, modern("alice", "x-evil-label"));
  serve(*f, modern("mallory-token", "tools/list"));
  serve(*f, legacy("alice", "", "{", "text/html"));
  open(*f, "alice");
  auto r = serve(*f, HTTPRequest{"GET", "/metrics", {}, ""});
  EXPECT_EQ(r->Status(), 200);
  EXPECT_EQ(r->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::string text = r->Body();
  for (const char* line : {"torv_mcp_http_requests_total{method=\"tools/list\",outcome=\"ok\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"tools/list\",outcome=\"unauthorized\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"tools/call\",outcome=\"ok\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"tools/call\",outcome=\"error\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"other\",outcome=\"error\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"other\",outcome=\"refused\"} 1\n",
                           "torv_mcp_http_requests_total{method=\"initialize\",outcome=\"ok\"} 1\n",
                           "torv_mcp_legacy_sessions 1\n", "torv_mcp_http_open_streams 0\n", "extra_metric 1\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  for (const char* secret : {"secret", "evil", "mallory", "alice"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Off unless asked for.
  auto o = options();
  o.metrics = false;
  EXPECT_EQ(serve(*front(o), HTTPRequest{"GET", "/metrics", {}, ""})->Status(), 404);
}

TEST(TraceParent, OnlyAWellFormedOneReachesTheHandler) {
  Server srv({"s", "1"}, {});
  ASSERT_FALSE(srv.AddTools({{Tool{"t", "", R"({"type":"object"})", {}}, [](const base::Context&, const JSON&) {
                                return CallToolResult{std::string(CallingClient()->TraceParent())};
                              }}}));
  std::vector<std::string> out;
  Session s(Access::state(srv), base::Context::Background(), {[&](std::string l) { out.push_back(l); }, {}, {}, {}});
  s.HandleLine(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  struct Case {
    std::string value;
    bool kept;
  };
  const Case cases[] = {
      {good, true},
      {"01" + good.substr(2), false},                                        // another version
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},    // zero trace id
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},    // zero parent id
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},    // upper case
      {good + "-extra", false},
      {good.substr(0, 54), false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    out.clear();
    s.HandleLine(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"t","_meta":{{"traceparent":"{}"}}}}}})",
                             c.value));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(textOf(*base::ParseJSON(out[0])), c.kept ? c.value : "");
  }
}

}  // namespace
}  // namespace torv::mcp::internal
