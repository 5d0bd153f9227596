#include "client/client.h"

#include <cmath>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_server.h"

namespace torv::client {
namespace {

using namespace std::chrono_literals;
using testsupport::SharedPKI;
using testsupport::TestServer;

constexpr char token[] = "tok-3a1f9c2e-secret";
constexpr char userAgent[] = "torv-mcp/1.0.0";

std::shared_ptr<const Client> mustNew(const std::string& url, std::string caCert = SharedPKI().CAFile(),
                                      bool insecure = false, std::chrono::milliseconds timeout = 10s) {
  auto c = New(url, token, userAgent, std::move(caCert), insecure, timeout);
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? *c : nullptr;
}

void expectNoToken(const base::Error& err) {
  for (base::Error e = err; e; e = e.Unwrap()) {
    EXPECT_EQ(e.Text().find(token), std::string::npos) << e.Text();
  }
}

// expectTransportError checks a Do result that must carry no response and a TransportError
// whose text starts with "METHOD URL: ".
const TransportError* expectTransportError(const DoResult& r, const std::string& prefix) {
  EXPECT_FALSE(r.response.has_value());
  expectNoToken(r.err);
  EXPECT_TRUE(r.err.Text().starts_with(prefix)) << r.err.Text();
  const auto* te = base::As<TransportError>(r.err);
  EXPECT_NE(te, nullptr) << r.err.Text();
  EXPECT_EQ(AsAPIError(r.err), nullptr);
  return te;
}

RequestOptions withQuery(std::map<std::string, std::vector<std::string>> q) {
  RequestOptions o;
  o.Query = std::move(q);
  return o;
}

RequestOptions withBody(base::JSON body) {
  RequestOptions o;
  o.Body = std::move(body);
  return o;
}

TEST(ClientRequest, LineHeadersAndBody) {
  TestServer server;
  struct Case {
    const char* name;
    std::string base;  // appended to the server's URL
    std::string method;
    std::string path;
    RequestOptions options;
    std::string target;
    std::string body;
    std::set<std::string> headers;  // every header sent, besides Host
  };
  const std::set<std::string> plain = {"authorization", "accept", "user-agent"};
  const std::set<std::string> withJSON = {"authorization", "accept", "user-agent", "content-type", "content-length"};
  RequestOptions dry = withQuery({{"dryRun", {"false", "x"}}, {"a", {"1"}}});
  dry.DryRun = true;
  RequestOptions dryOnly;
  dryOnly.DryRun = true;
  RequestOptions anonymous;
  anonymous.Anonymous = true;
  RequestOptions conditional = withBody({{"name", "n"}});
  conditional.IfMatch = "\"v7\"";
  conditional.IdempotencyKey = "key-1";
  const Case cases[] = {
      {"plain GET", "", "GET", "/adm/users", {}, "/api/v1/adm/users", "", plain},
      {"names in byte order, values in order", "", "GET", "/adm/users",
       withQuery({{"limit", {"10"}}, {"filter", {"b a", "x&y"}}}), "/api/v1/adm/users?filter=b+a&filter=x%26y&limit=10",
       "", plain},
      {"empty query gives no ?", "", "GET", "/x", withQuery({{"a", {}}}), "/api/v1/x", "", plain},
      {"dryRun=true replaces dryRun", "", "POST", "/x", dry, "/api/v1/x?a=1&dryRun=true", "",
       {"authorization", "accept", "user-agent", "content-length"}},
      {"dryRun alone", "", "GET", "/x", dryOnly, "/api/v1/x?dryRun=true", "", plain},
      {"escaped path sent once", "", "GET", "/adm/users/a%20b%2Fc", {}, "/api/v1/adm/users/a%20b%2Fc", "", plain},
      {"dot segments kept", "", "GET", "/adm/../x/./y", {}, "/api/v1/adm/../x/./y", "", plain},
      {"base path and trailing slashes", "/prefix//", "GET", "/x", {}, "/prefix/api/v1/x", "", plain},
      {"compact JSON body", "", "POST", "/x", withBody({{"b", {true, nullptr}}, {"a", 1.5}, {"n", 2}}), "/api/v1/x",
       R"({"a":1.5,"b":[true,null],"n":2})", withJSON},
      {"null body is a body", "", "PUT", "/x", withBody(nullptr), "/api/v1/x", "null", withJSON},
      {"PATCH with body", "", "PATCH", "/x", withBody(base::JSON::array()), "/api/v1/x", "[]", withJSON},
      {"DELETE with body", "", "DELETE", "/x", withBody("s"), "/api/v1/x", R"("s")", withJSON},
      {"DELETE without body", "", "DELETE", "/x", {}, "/api/v1/x", "", plain},
      {"POST without body", "", "POST", "/x", {}, "/api/v1/x", "",
       {"authorization", "accept", "user-agent", "content-length"}},
      {"anonymous", "", "GET", "/openapi.json", anonymous, "/api/v1/openapi.json", "", {"accept", "user-agent"}},
      {"If-Match and Idempotency-Key", "", "PUT", "/x", conditional, "/api/v1/x", R"({"name":"n"})",
       {"authorization", "accept", "user-agent", "content-type", "content-length", "if-match", "idempotency-key"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustNew(server.URL() + c.base);
    ASSERT_NE(client, nullptr);
    DoResult r = client->Do(base::Context::Background(), c.method, c.path, c.options);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto got = server.Last();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    std::set<std::string> names;
    for (const auto& [name, value] : got.headers) {
      std::string lower;
      for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower != "host" && !lower.starts_with("remote_") && !lower.starts_with("local_")) names.insert(lower);
    }
    EXPECT_EQ(names, c.headers);
    const std::map<std::string, std::string> values = {
        {"authorization", std::string("Bearer ") + token}, {"accept", "application/json"},
        {"user-agent", userAgent}, {"content-type", "application/json"},
        {"content-length", std::to_string(c.body.size())}, {"if-match", "\"v7\""}, {"idempotency-key", "key-1"}};
    for (const auto& n : c.headers) EXPECT_EQ(got.Header(n), values.at(n)) << n;
  }
}

TEST(ClientRequest, RefusedBeforeSending) {
  TestServer server;
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  RequestOptions badIfMatch;
  badIfMatch.IfMatch = "v1\r\nX-Injected: yes";
  RequestOptions badKey;
  badKey.IdempotencyKey = std::string("k\0", 2);
  struct Case {
    const char* name;
    std::string method, path;
    RequestOptions options;
    std::string text;
  };
  const Case cases[] = {
      {"body that cannot be encoded", "POST", "/x", withBody(std::nan("")),
       "encoding the request body: NaN cannot be encoded"},
      {"method with a blank", "GE T", "/x", {}, "invalid method \"GE T\""},
      {"empty method", "", "/x", {}, "invalid method \"\""},
      {"header injection in If-Match", "PUT", "/x", badIfMatch, "invalid header field value for \"If-Match\""},
      {"NUL in Idempotency-Key", "PUT", "/x", badKey, "invalid header field value for \"Idempotency-Key\""},
      {"unescaped blank in path", "GET", "/a b", {}, "the request path \"/a b\" holds a character that must be escaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DoResult r = client->Do(base::Context::Background(), c.method, c.path, c.options);
    EXPECT_FALSE(r.response.has_value());
    if (std::string(c.name) == "body that cannot be encoded") {
      EXPECT_TRUE(r.err.Text().starts_with("encoding the request body: ")) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.text);
    }
    EXPECT_EQ(base::As<TransportError>(r.err), nullptr);
  }
  EXPECT_TRUE(server.Requests().empty());

  auto tokenWithNewline = New(server.URL(), "abc\r\nX: y", userAgent, "", true, 5s);
  ASSERT_TRUE(tokenWithNewline);
  DoResult r = (*tokenWithNewline)->Do(base::Context::Background(), "GET", "/x", {});
  EXPECT_EQ(r.err.Text(), "the automation token holds a character not allowed in a header");
}

// A listening server calls with each caller's token: the wrapper's token replaces the
// client's own on every request, a refused token never reaches an error text, and a write
// that fails names the URL only.
TEST(ClientRequest, CallerTokenAndTraceParent) {
  TestServer server;
  auto base = mustNew(server.URL());
  ASSERT_NE(base, nullptr);
  const std::string trace = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  auto caller = WithToken(base, "caller-7f3e-secret", trace);
  ASSERT_FALSE(caller->Do(base::Context::Background(), "GET", "/adm/users", {}).err);
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer caller-7f3e-secret");
  EXPECT_EQ(server.Last().Header("traceparent"), trace);

  // The client's own requests are untouched, and a wrapper without a trace sends none.
  ASSERT_FALSE(base->Do(base::Context::Background(), "GET", "/x", {}).err);
  EXPECT_EQ(server.Last().Header("Authorization"), std::string("Bearer ") + token);
  EXPECT_FALSE(server.Last().HasHeader("traceparent"));
  ASSERT_FALSE(WithToken(base, "other", "")->Do(base::Context::Background(), "GET", "/x", {}).err);
  EXPECT_EQ(server.Last().Header("Authorization"), "Bearer other");
  EXPECT_FALSE(server.Last().HasHeader("traceparent"));

  const size_t sent = server.Requests().size();
  const std::string badToken = "bad\r\nX-Injected: caller-secret";
  DoResult r = WithToken(base, badToken, "")->Do(base::Context::Background(), "GET", "/x", {});
  EXPECT_EQ(r.err.Text(), "the automation token holds a character not allowed in a header");
  r = WithToken(base, "good", "00-x\r\nX: y")->Do(base::Context::Background(), "GET", "/x", {});
  EXPECT_EQ(r.err.Text(), "invalid header field value for \"traceparent\"");
  EXPECT_EQ(server.Requests().size(), sent);

  server.SetHandler([](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"message":"token refused"})", "application/json");
  });
  r = caller->Do(base::Context::Background(), "POST", "/adm/users", {});
  ASSERT_TRUE(r.err);
  for (base::Error e = r.err; e; e = e.Unwrap()) EXPECT_EQ(e.Text().find("caller-7f3e"), std::string::npos) << e.Text();
  auto dead = WithToken(mustNew("https://127.0.0.1:" + std::to_string(testsupport::DeadPort())), "caller-7f3e-secret", "");
  r = dead->Do(base::Context::Background(), "GET", "/x", {});
  ASSERT_TRUE(r.err);
  for (base::Error e = r.err; e; e = e.Unwrap()) EXPECT_EQ(e.Text().find("caller-7f3e"), std::string::npos) << e.Text();
}

TEST(ClientAnswer, StatusesHeadersAndBodies) {
  TestServer server;
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  const std::string html = "<html>" + std::string(2000, 'h') + "</html>";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string errText;  // "" for no error
    std::pair<int64_t, bool> total;
    std::optional<base::JSON> json;  // checked for successes
  };
  const Case cases[] = {
      {"200 with count and ETag", 200, R"({"items":[1]})", {{"X-Total-Count", "17"}, {"ETag", "\"e1\""}}, "",
       {17, true}, base::JSON{{"items", {1.0}}}},
      {"bad count", 200, "[]", {{"X-Total-Count", "abc"}}, "", {0, false}, base::JSON::array()},
      {"204 empty", 204, "", {}, "", {0, false}, std::nullopt},
      {"not JSON", 200, "plain words", {}, "", {0, false}, base::JSON("plain words")},
      {"302 returned, not followed", 302, "", {{"Location", "/api/v1/elsewhere"}}, "", {0, false}, std::nullopt},
      {"404 empty", 404, "", {}, "HTTP 404", {0, false}, std::nullopt},
      {"422 refusal", 422,
       R"({"message":"bad input","messageCode":"A","errors":[{"data":"name","code":"B","humanReadable":"is required"}]})",
       {}, "HTTP 422 A: bad input; name: B is required", {0, false}, std::nullopt},
      {"502 page", 502, html, {}, "HTTP 502: " + html.substr(0, 500), {0, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetHandler([&c](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      for (const auto& [n, v] : c.headers) res.set_header(n.c_str(), v);
      res.headers.emplace("Set-Cookie", "a=1");
      res.headers.emplace("set-cookie", "b=2");
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    size_t before = server.Requests().size();
    DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
    EXPECT_EQ(server.Requests().size(), before + 1);
    ASSERT_TRUE(r.response.has_value());
    const Response& resp = *r.response;
    EXPECT_EQ(resp.Status, c.status);
    EXPECT_EQ(resp.Body, c.body);
    EXPECT_EQ(r.err.Text(), c.errText);
    if (!c.errText.empty()) {
      const APIError* api = AsAPIError(r.err);
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status, c.status);
    }
    EXPECT_EQ(resp.Total(), c.total);
    if (c.errText.empty()) {
      EXPECT_EQ(resp.JSON(), c.json);
    }
    EXPECT_EQ(resp.Headers.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
    for (const auto& [n, v] : c.headers) EXPECT_EQ(resp.Headers.Get(n), v);
  }
}

TEST(ClientAnswer, SizeLimit) {
  TestServer server;
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  for (size_t size : {MaxAnswerBytes, MaxAnswerBytes + 1}) {
    SCOPED_TRACE(size);
    server.SetHandler([size](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(size, 'a'), "text/plain");
    });
    DoResult r = client->Do(base::Context::Background(), "GET", "/big", {});
    if (size == MaxAnswerBytes) {
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_TRUE(r.response.has_value());
      EXPECT_EQ(r.response->Body.size(), MaxAnswerBytes);
    } else {
      expectTransportError(r, "");
      EXPECT_EQ(r.err.Text(), "GET " + server.URL() + "/api/v1/big: the answer is larger than the adapter accepts");
    }
  }
}

TEST(ClientTLS, TrustChoices) {
  TestServer server;
  testsupport::TestPKI otherAuthority;
  struct Case {
    const char* name;
    std::string caCert;
    bool insecure;
    bool ok;
  };
  const Case cases[] = {
      {"signing authority given", SharedPKI().CAFile(), false, true},
      {"system roots only", "", false, false},
      {"another authority", otherAuthority.CAFile(), false, false},
      {"insecure", "", true, true},
      {"insecure with another authority", otherAuthority.CAFile(), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustNew(server.URL(), c.caCert, c.insecure);
    ASSERT_NE(client, nullptr);
    DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
    if (c.ok) {
      EXPECT_FALSE(r.err) << r.err.Text();
    } else {
      expectTransportError(r, "GET " + server.URL() + "/api/v1/x: ");
    }
  }
}

TEST(ClientNew, BadInput) {
  testsupport::TestPKI pki;
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = pki.Dir() + "/" + name;
    std::ofstream(path) << text;
    return path;
  };
  std::string key;
  {
    std::ifstream in(pki.KeyFile());
    key.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string ca;
  {
    std::ifstream in(pki.CAFile());
    ca.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string server;
    std::string caCert;
    std::string text;  // "" when New succeeds; a text ending in "..." is a prefix
  };
  const Case cases[] = {
      {"unparseable URL", "https://exa mple", "", "server URL: parse \"https://exa mple\": ..."},
      {"empty URL", "", "", "server URL: parse \"\": ..."},
      {"missing CA file", "https://h", "/nonexistent/ca.pem",
       "reading the CA certificate: open /nonexistent/ca.pem: no such file or directory"},
      {"CA path is a folder", "https://h", pki.Dir(), "reading the CA certificate: read " + pki.Dir() + ": is a directory"},
      {"endless CA file", "https://h", "/dev/zero", "reading the CA certificate: read /dev/zero: file too large"},
      {"empty CA file", "https://h", write("empty.pem", ""), "the CA certificate file holds no PEM certificate"},
      {"CA file not PEM", "https://h", write("junk.pem", "not a certificate\n"),
       "the CA certificate file holds no PEM certificate"},
      {"CA file with only a key", "https://h", write("key.pem", key), "the CA certificate file holds no PEM certificate"},
      {"broken certificate block", "https://h",
       write("broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       "the CA certificate file holds no PEM certificate"},
      {"key then certificate", "https://h", write("mixed.pem", key + ca), ""},
      {"https URL with path", "https://h:8443/base/", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = New(c.server, token, userAgent, c.caCert, false, 1s);
    if (c.text.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got);
    const std::string& text = got.error().Text();
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 3))) << text;
      EXPECT_GT(text.size(), c.text.size() - 3);
    } else {
      EXPECT_EQ(text, c.text);
    }
  }
}

TEST(ClientTransport, ProxyVariablesIgnored) {
  TestServer server;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::DeadPort());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* n : names) setenv(n, dead.c_str(), 1);
  setenv("NO_PROXY", "example.invalid", 1);
  setenv("no_proxy", "example.invalid", 1);
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
  for (const char* n : names) unsetenv(n);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(ClientTransport, KeepAliveAcrossRequestsAndThreads) {
  TestServer server;
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 10; ++i) {
    DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  EXPECT_EQ(server.Connections(), 1u);

  constexpr int threads = 8, perThread = 15;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) {
          // Reads: each write takes a connection of its own.
          RequestOptions o = withQuery({{"t", {std::to_string(t)}}, {"i", {std::to_string(i)}}});
          DoResult r = client->Do(base::Context::Background(), "GET", "/c", o);
          if (r.err || !r.response || r.response->Body != "{}") failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server.Requests().size(), 10u + threads * perThread);
  EXPECT_LE(server.Connections(), 1u + threads);
}

// Fresh clients whose first handshakes all start at once: the trusted roots and any TLS
// state are then first touched by several threads together. Under the race detector this
// shows whether such state is shared between transfers without a lock it can see.
TEST(ClientTransport, FirstHandshakesOnManyThreadsAtOnce) {
  {
    // The HTTP library fills its own function-local tables on its first request, which the
    // race detector cannot see it do safely; one request on a server that is then joined
    // keeps that out of the report when this test runs first.
    TestServer warm;
    auto c = mustNew(warm.URL());
    ASSERT_NE(c, nullptr);
    c->Do(base::Context::Background(), "GET", "/x", {});
  }
  TestServer server;
  constexpr int rounds = 4, threads = 8;
  std::atomic<int> failures{0};
  for (int round = 0; round < rounds; ++round) {
    auto client = mustNew(server.URL());
    ASSERT_NE(client, nullptr);
    if (round % 2 == 1) {
      // One finished handshake first, so later ones could resume its session.
      DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
      ASSERT_FALSE(r.err) << r.err.Text();
    }
    std::latch start(threads);
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        start.arrive_and_wait();
        for (int i = 0; i < 3; ++i) {
          DoResult r = client->Do(base::Context::Background(), "GET", "/x", {});
          if (r.err || !r.response || r.response->Status != 200) failures++;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

// trickle answers with one byte every 20 ms for up to 5 s.
void trickle(const TestServer& server, httplib::Response& res) {
  auto end = std::chrono::steady_clock::now() + 5s;
  res.set_chunked_content_provider("text/plain", [&server, end](size_t, httplib::DataSink& sink) {
    if (server.Stopping() || std::chrono::steady_clock::now() > end) {
      sink.done();
      return true;
    }
    std::this_thread::sleep_for(20ms);
    return sink.write("x", 1);
  });
}

TEST(ClientTransport, TimeLimitCoversTheWholeAnswer) {
  TestServer server;
  server.SetHandler([&server](const httplib::Request&, httplib::Response& res) { trickle(server, res); });
  // Well below the five seconds the trickle lasts, with room for a slow handshake.
  auto client = mustNew(server.URL(), SharedPKI().CAFile(), false, 1s);
  ASSERT_NE(client, nullptr);
  DoResult r = client->Do(base::Context::Background(), "GET", "/slow", {});
  expectTransportError(r, "GET " + server.URL() + "/api/v1/slow: ");
  EXPECT_FALSE(base::Is(r.err, base::Canceled()));
}

TEST(ClientTransport, ContextEndsTransferAtOnce) {
  TestServer server;
  server.SetHandler([&server](const httplib::Request&, httplib::Response& res) { trickle(server, res); });
  testsupport::SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    bool deadline;
  };
  const Case cases[] = {
      {"cancel while the server never answers", silent.URL(), false},
      {"deadline while the server never answers", silent.URL(), true},
      {"cancel while reading a trickle", server.URL(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = mustNew(c.url, SharedPKI().CAFile(), false, 30s);
    ASSERT_NE(client, nullptr);
    auto [ctx, cancel] = c.deadline ? base::WithTimeout(base::Context::Background(), 50ms)
                                    : base::WithCancel(base::Context::Background());
    std::atomic<std::chrono::steady_clock::time_point> endedAt{};
    std::jthread canceller([&, cancel = cancel] {
      if (c.deadline) return;
      std::this_thread::sleep_for(50ms);
      endedAt = std::chrono::steady_clock::now();
      cancel();
    });
    DoResult r = client->Do(ctx, "GET", "/hang", {});
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    expectTransportError(r, "GET " + c.url + "/api/v1/hang: ");
    const base::Error& want = c.deadline ? base::DeadlineExceeded() : base::Canceled();
    EXPECT_TRUE(base::Is(r.err, want)) << r.err.Text();
    EXPECT_EQ(r.err.Text(), "GET " + c.url + "/api/v1/hang: " + want.Text());
    if (!c.deadline) {
      // Without the wake-up the transfer would notice only at its next one-second poll,
      // about 950 ms after the cancel.
      EXPECT_LT(returned - endedAt.load(), 600ms);
    }
  }

  auto client = mustNew(server.URL());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  size_t before = server.Requests().size();
  DoResult r = client->Do(ctx, "GET", "/never", {});
  expectTransportError(r, "GET " + server.URL() + "/api/v1/never: context canceled");
  EXPECT_EQ(server.Requests().size(), before);
}

// A server that reads the first copy of a request on a kept-alive connection and closes it
// without a byte of answer; later copies are answered. libcurl sends a request again when
// that happens, which must never happen to a write: the first copy may have been applied.
TEST(ClientTransport, AWriteClosedUnansweredIsSentOnce) {
  TestServer server;
  std::mutex mu;
  std::map<std::string, int> copies;
  server.SetHandler([&](const httplib::Request& req, httplib::Response& res) {
    int n;
    {
      std::lock_guard lk(mu);
      n = ++copies[req.method + " " + req.path];
    }
    if (req.path.starts_with("/api/v1/w/") && n == 1) testsupport::CloseUnanswered(req);
    res.set_content("{}", "application/json");
  });
  RequestOptions acts;
  acts.Acts = true;
  RequestOptions dryRun = withBody({{"a", 1}});
  dryRun.DryRun = true;
  struct Case {
    const char* name;
    std::string method;
    RequestOptions options;
    int copies;            // of the request that the server saw
    bool outcomeUnknown;   // else the read was answered
  };
  const Case cases[] = {
      {"PATCH", "PATCH", {}, 1, true},
      {"POST with body", "POST", withBody({{"ip", "10.0.0.1"}}), 1, true},
      {"PUT", "PUT", withBody(nullptr), 1, true},
      {"DELETE", "DELETE", {}, 1, true},
      {"GET that acts", "GET", acts, 1, true},
      {"dry run, still not replayed", "POST", dryRun, 1, false},
      // The fixture does provoke libcurl's replay: a read may be sent again and answered.
      {"plain read replayed", "GET", {}, 2, false},
  };
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Several reads first, so that the request finds a kept-alive connection.
    for (int k = 0; k < 3; ++k) ASSERT_FALSE(client->Do(base::Context::Background(), "GET", "/warm", {}).err);
    std::string path = "/w/" + std::to_string(i);
    DoResult r = client->Do(base::Context::Background(), c.method, path, c.options);
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(copies[c.method + " /api/v1" + path], c.copies);
    }
    if (c.copies == 2) {
      EXPECT_FALSE(r.err) << r.err.Text();
      continue;
    }
    const TransportError* te = expectTransportError(r, c.method + " " + server.URL() + "/api/v1" + path);
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->OutcomeUnknown, c.outcomeUnknown);
  }
  // The connection of the reads survives the writes.
  ASSERT_FALSE(client->Do(base::Context::Background(), "GET", "/warm", {}).err);
}

// A write that never reached the server says so: nothing was written.
TEST(ClientTransport, AWriteThatFailsBeforeSendingIsKnownUnsent) {
  testsupport::SilentListener silent;
  TestServer server;
  const std::pair<const char*, std::shared_ptr<const Client>> clients[] = {
      {"connection refused", mustNew("https://127.0.0.1:" + std::to_string(testsupport::DeadPort()))},
      {"no handshake before the time limit", mustNew(silent.URL(), SharedPKI().CAFile(), false, 200ms)},
      {"untrusted certificate", mustNew(server.URL(), "", false)},
  };
  for (const auto& [name, client] : clients) {
    SCOPED_TRACE(name);
    ASSERT_NE(client, nullptr);
    DoResult r = client->Do(base::Context::Background(), "DELETE", "/adm/users/7", {});
    const TransportError* te = expectTransportError(r, "DELETE ");
    ASSERT_NE(te, nullptr);
    EXPECT_FALSE(te->OutcomeUnknown);
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

// RawServer is a plain HTTP server on loopback that answers every request with the bytes
// given to Answer and then closes the connection: it can end an answer anywhere, which a
// server library cannot be made to do, and takes a request line of any length.
class RawServer {
 public:
  RawServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw server: no listening socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept of the serving thread
    thread_.join();
    ::close(fd_);
  }
  void Answer(std::string bytes) {
    std::lock_guard lk(mu_);
    answer_ = std::move(bytes);
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(conn)) {
      std::string in;
      char buf[4096];
      size_t end = std::string::npos;
      for (ssize_t n; (end = in.find("\r\n\r\n")) == std::string::npos && (n = ::read(conn, buf, sizeof buf)) > 0;) {
        in.append(buf, size_t(n));
      }
      if (end == std::string::npos) continue;
      // The requests of these tests carry at most a small body, announced by Content-Length.
      size_t want = 0;
      if (size_t cl = in.find("Content-Length: "); cl != std::string::npos) want = std::stoul(in.substr(cl + 16));
      for (ssize_t n; in.size() < end + 4 + want && (n = ::read(conn, buf, sizeof buf)) > 0;) in.append(buf, size_t(n));
      std::string answer;
      {
        std::lock_guard lk(mu_);
        ++requests_;
        answer = answer_;
      }
      (void)::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(conn, SHUT_WR);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
  int requests_ = 0;
  std::jthread thread_;
};

// An answer that ends before its headers do is no answer: libcurl would hand over the
// status line alone as a whole answer, and a write would look applied with nothing known.
TEST(ClientTransport, AnAnswerCutShortIsNoAnswer) {
  RawServer server;
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    bool whole;  // else a TransportError, with the outcome unknown for the write
  };
  const Case cases[] = {
      {"status line only", "POST", "HTTP/1.1 200 OK\r\n", false},
      {"headers cut between lines", "PUT", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nETag: \"1\"\r\n",
       false},
      {"headers cut within a line", "DELETE", "HTTP/1.1 204 No Content\r\nContent-Ty", false},
      {"interim answer, then the status line only", "POST", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n",
       false},
      {"body short of its length", "POST", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", false},
      {"read with the status line only", "GET", "HTTP/1.1 200 OK\r\n", false},
      {"whole answer, body ended by the close", "POST", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}",
       true},
      {"whole answer without body", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Answer(c.answer);
    const int before = server.Requests();
    RequestOptions o = c.method == "GET" ? RequestOptions{} : withBody({{"ip", "10.0.0.1"}});
    DoResult r = client->Do(base::Context::Background(), c.method, "/adm/shield/bans", o);
    EXPECT_EQ(server.Requests() - before, 1);
    if (c.whole) {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_TRUE(r.response->Status == 200 || r.response->Status == 204);
      continue;
    }
    const TransportError* te = expectTransportError(r, c.method + " " + server.URL() + "/api/v1/adm/shield/bans: ");
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->OutcomeUnknown, c.method != "GET");
  }
}

// A URL longer than the bound is refused before anything is sent, with a text of its own:
// libcurl's failures on one read like an unreachable server.
TEST(ClientRequest, OverlongURLIsRefused) {
  RawServer server;
  server.Answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto client = mustNew(server.URL());
  ASSERT_NE(client, nullptr);
  const size_t fixed = server.URL().size() + std::string("/api/v1/x?q=").size();
  for (size_t length : {MaxURLBytes, MaxURLBytes + 1, size_t(9) << 20}) {
    SCOPED_TRACE(length);
    DoResult r =
        client->Do(base::Context::Background(), "GET", "/x", withQuery({{"q", {std::string(length - fixed, 'a')}}}));
    if (length <= MaxURLBytes) {
      EXPECT_FALSE(r.err) << r.err.Text().substr(0, 200);
      continue;
    }
    EXPECT_EQ(r.err.Text().substr(0, 200),
              fmt::format("the request URL would be {} bytes, more than the 65536 the adapter sends", length));
    EXPECT_EQ(base::As<TransportError>(r.err), nullptr);
  }
  EXPECT_EQ(server.Requests(), 1);
}

TEST(ClientTransport, FailuresNameTheURLWithoutPassword) {
  int port = testsupport::DeadPort();
  auto client = mustNew("https://admin:pa55word@127.0.0.1:" + std::to_string(port));
  ASSERT_NE(client, nullptr);
  DoResult r = client->Do(base::Context::Background(), "DELETE", "/adm/x", {});
  expectTransportError(r, "DELETE https://admin:xxxxx@127.0.0.1:" + std::to_string(port) + "/api/v1/adm/x: ");
  EXPECT_EQ(r.err.Text().find("pa55word"), std::string::npos);
}

}  // namespace
}  // namespace torv::client
