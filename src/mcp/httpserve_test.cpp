// RunHTTP on real loopback sockets: what only the transport can get wrong (suspending and
// resuming connections, streams, TLS, draining, start-up errors).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "mcp/http_testing.h"
#include "support/pki.h"

namespace torv::mcp {
namespace {

using internal::testing::authenticator;
using internal::testing::initializeBody;
using internal::testing::modernMeta;

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

httplib::Headers modernHeaders(const std::string& method) {
  return {{"Authorization", "Bearer alice"}, {"Accept", "application/json, text/event-stream"},
          {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", method}};
}

class Serving : public ::testing::Test {
 protected:
  Serving() : srv_({"torv-test", "1"}, {}) {
    const char* schema = R"({"type":"object"})";
    EXPECT_FALSE(srv_.AddTools({{Tool{"a", "", schema, {}}, [this](const base::Context& ctx, const base::JSON& args) {
                                   if (args.contains("wait")) {
                                     ctx.Wait();
                                     waited_.set_value(ctx.Err().Text());
                                   }
                                   return CallToolResult{"a"};
                                 }},
                                {Tool{"ask", "", schema, {}}, [this](const base::Context&, const base::JSON&) {
                                   entered_.count_down();
                                   release_.wait();
                                   return CallToolResult{"held"};
                                 }}}));
  }

  ~Serving() override { stop(); }

  // start serves with `o` (authentication and the port filled in) and returns the port.
  uint16_t start(HTTPOptions o = {}) {
    o.authenticate = authenticator();
    o.maxBody = 4096;
    std::promise<uint16_t> listening;
    o.onListening = [&](uint16_t p) { listening.set_value(p); };
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    runner_ = std::thread([this, o] { result_.set_value(srv_.RunHTTP(ctx_, o)); });
    return listening.get_future().get();
  }

  base::Error stop() {
    if (!runner_.joinable()) return {};
    release_.count_down();
    cancel_();
    runner_.join();
    return done_.get();
  }

  Server srv_;
  std::latch entered_{1}, release_{1};
  std::promise<std::string> waited_;  // how a waiting call of "a" ended
  base::Context ctx_ = base::Context::Background();
  base::CancelFunc cancel_;
  std::thread runner_;
  std::promise<base::Error> result_;
  std::future<base::Error> done_ = result_.get_future();
};

TEST_F(Serving, BothErasOverLoopback) {
  uint16_t port = start();
  httplib::Client cli("127.0.0.1", port);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  auto list = cli.Post("/mcp", modernHeaders("tools/list"),
                       fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{{{}}}}})", modernMeta),
                       "application/json");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find(R"("name":"a")"), std::string::npos) << list->body;

  // A legacy session's own stream carries what no request waits for.
  httplib::Headers auth{{"Authorization", "Bearer alice"}, {"Accept", "application/json, text/event-stream"}};
  auto init = cli.Post("/mcp", auth, initializeBody(), "application/json");
  ASSERT_TRUE(init);
  std::string sid = init->get_header_value("Mcp-Session-Id");
  ASSERT_EQ(sid.size(), 32u);
  auth.emplace("Mcp-Session-Id", sid);
  auto note = cli.Post("/mcp", auth, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);

  std::promise<void> opened;
  std::string seen;
  std::thread reader([&] {
    httplib::Client s("127.0.0.1", port);
    bool first = true;
    s.Get("/mcp", auth, [&](const char* data, size_t n) {
      if (first) {
        first = false;
        opened.set_value();
      }
      seen.append(data, n);
      return seen.find("list_changed") == std::string::npos;
    });
  });
  opened.get_future().wait();
  EXPECT_FALSE(srv_.AddTools({{Tool{"new", "", R"({"type":"object"})", {}},
                               [](const base::Context&, const base::JSON&) { return CallToolResult{}; }}}));
  reader.join();
  EXPECT_NE(seen.find("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}"),
            std::string::npos)
      << seen;

  // A body past the limit is refused from its declared length, before it is read.
  auto big = cli.Post("/mcp", auth, std::string(5000, ' '), "application/json");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // Without a declared length, it is refused once it ends, nothing of it kept.
  httplib::Client chunks("127.0.0.1", port);
  size_t sent = 0;
  auto chunked = chunks.Post("/mcp", auth,
                             [&](size_t, httplib::DataSink& sink) {
                               if (sent >= 6 * 1024) {
                                 sink.done();
                                 return true;
                               }
                               std::string piece(1024, ' ');
                               sent += piece.size();
                               return sink.write(piece.data(), piece.size());
                             },
                             "application/json");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);
}

TEST_F(Serving, DrainFinishesWhatRunsAndRefusesTheRest) {
  uint16_t port = start();
  std::promise<std::string> held;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30);
    auto headers = modernHeaders("tools/call");
    headers.emplace("Mcp-Name", "ask");
    auto r = c.Post("/mcp", headers,
                    fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"ask",{}}}}})",
                                modernMeta),
                    "application/json");
    held.set_value(r ? fmt::format("{} {}", r->status, r->body) : "no answer");
  });
  entered_.wait();
  cancel_();
  // Once draining, the port takes no new connection; the call in progress goes on.
  for (int i = 0; i < 100000; ++i) {
    httplib::Client fresh("127.0.0.1", port);
    if (!fresh.Get("/healthz")) break;
  }
  httplib::Client late("127.0.0.1", port);
  EXPECT_FALSE(late.Get("/healthz"));
  release_.count_down();
  std::string answer = held.get_future().get();
  EXPECT_TRUE(answer.starts_with("200 ")) << answer;
  EXPECT_NE(answer.find("held"), std::string::npos) << answer;
  caller.join();
  runner_.join();
  base::Error err = done_.get();
  EXPECT_EQ(err.Text(), "context canceled");
}

int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Serving, ASlowClientIsDroppedAndOthersAreServed) {
  HTTPOptions o;
  o.idleLimit = std::chrono::seconds(1);
  uint16_t port = start(o);
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string part = "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-";
  ASSERT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  httplib::Client other("127.0.0.1", port);
  auto r = other.Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The idle limit closes the connection that stopped halfway; a guard against a hang.
  timeval guard{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char buf[256];
  EXPECT_EQ(read(fd, buf, sizeof buf), 0);
  close(fd);
}

TEST_F(Serving, AClientThatLeavesEndsItsCall) {
  uint16_t port = start();
  int fd = connectTo(port);
  ASSERT_GE(fd, 0);
  std::string body = fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{{"name":"a","arguments":{{"wait":true}},{}}}}})", modernMeta);
  std::string req = fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer alice\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nMCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\n"
      "Mcp-Name: a\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  close(fd);
  // Not the request limit (a minute): the client's departure ends the call.
  EXPECT_EQ(waited_.get_future().get(), "context canceled");
}

TEST_F(Serving, HTTPS) {
  const auto& pki = testsupport::SharedPKI();
  HTTPOptions o;
  o.tlsCertPEM = fileText(pki.CertFile());
  o.tlsKeyPEM = fileText(pki.KeyFile());
  uint16_t port = start(o);
  httplib::SSLClient cli("127.0.0.1", port);
  cli.set_ca_cert_path(pki.CAFile());
  auto r = cli.Post("/mcp", modernHeaders("tools/list"),
                    fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{{{}}}}})", modernMeta),
                    "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
}

TEST(RunHTTP, StartErrorsSayWhy) {
  Server srv({"s", "1"}, {});
  // A port that is taken.
  httplib::Server taken;
  int busyPort = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(busyPort, 0);
  const auto& pki = testsupport::SharedPKI();
  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string cert, key;
    std::string want;
  };
  const Case cases[] = {
      {"port taken", "127.0.0.1", static_cast<uint16_t>(busyPort), "", "",
       fmt::format("listening on 127.0.0.1:{}: address already in use", busyPort)},
      {"unknown host", "no-such-host.invalid", 0, "", "", "listening on no-such-host.invalid:0: "},
      {"certificate without key", "127.0.0.1", 0, "x", "", "serving over HTTPS: both a TLS certificate and its key are needed"},
      {"garbage certificate", "127.0.0.1", 0, "not a certificate", "not a key",
       "the TLS certificate or key is unusable"},
      {"key of another kind", "127.0.0.1", 0, fileText(pki.KeyFile()), fileText(pki.CertFile()),
       "the TLS certificate or key is unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPOptions o;
    o.authenticate = authenticator();
    o.host = c.host;
    o.port = c.port;
    o.tlsCertPEM = c.cert;
    o.tlsKeyPEM = c.key;
    bool listened = false;
    o.onListening = [&](uint16_t) { listened = true; };
    base::Error err = srv.RunHTTP(base::Context::Background(), o);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_FALSE(listened);
  }
}

}  // namespace
}  // namespace torv::mcp
