// torv-mcp serving over HTTP against hostile clients: tokens that are missing, malformed,
// expired, unknown or of the other plane, forged Origins, bodies past the limit, clients
// that stall halfway, a flood of legacy sessions, confirmations and questions carried to
// another caller, and a stop while a call is running. Each gets its clear answer, nothing
// is written for it, no token is echoed anywhere, and a well-behaved request is served
// after it. The requests are written by hand on plain sockets, so that what is sent is
// exactly what the case says.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "base/json.h"
#include "e2e/harness.h"

namespace torv::e2e {
namespace {

using base::JSON;
using Clock = std::chrono::steady_clock;

constexpr const char* modern = "2026-07-28";
constexpr const char* legacy = "2025-11-25";
constexpr const char* realm = R"(Bearer realm="torv-mcp")";
constexpr const char* invalidToken = R"(Bearer realm="torv-mcp", error="invalid_token")";

// Reply is one HTTP answer as read off the socket; status 0 when the connection ended
// before a whole status line and headers came.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// Socket is one loopback connection; reads and writes give up after a few seconds, so a
// server that never answers fails the test instead of hanging it.
class Socket {
 public:
  explicit Socket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return connected_; }

  // Send writes all of `bytes`; false once the server has closed the connection.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Read reads until the server closes the connection (every request here says
  // Connection: close) and parses the answer.
  Reply Read() {
    std::string in;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    return parse(std::move(in));
  }

 private:
  static Reply parse(std::string in) {
    Reply r;
    r.raw = in;
    size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos || !in.starts_with("HTTP/1.1 ")) return r;
    r.status = std::atoi(in.c_str() + 9);
    size_t at = in.find("\r\n") + 2;
    while (at < end) {
      size_t nl = in.find("\r\n", at);
      std::string line = in.substr(at, nl - at);
      at = nl + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[name] = value;
    }
    std::string body = in.substr(end + 4);
    if (r.Header("transfer-encoding") != "chunked") {
      r.body = std::move(body);
      return r;
    }
    for (size_t pos = 0; pos < body.size();) {
      size_t nl = body.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t len = std::strtoul(body.c_str() + pos, nullptr, 16);
      if (len == 0) break;
      r.body += body.substr(nl + 2, len);
      pos = nl + 2 + len + 2;
    }
    return r;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Request is one HTTP request; Text writes it with Host, Connection: close and, for a
// body, its Content-Length.
struct Request {
  std::string method = "POST";
  std::string path = "/mcp";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Text() const {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    if (method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return out + "\r\n" + body;
  }
};

Reply roundTrip(int port, const std::string& text) {
  Socket s(port);
  if (!s.Connected() || !s.Send(text)) return {};
  return s.Read();
}

Reply exchange(int port, const Request& r) { return roundTrip(port, r.Text()); }

// message is the JSON-RPC answer of a reply: its JSON body, or the last message with an
// id on its event stream. Null when there is none.
JSON message(const Reply& r) {
  if (r.Header("content-type").starts_with("text/event-stream")) {
    JSON found;
    std::istringstream in(r.body);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("data:")) continue;
      auto m = base::ParseJSON(line.substr(5));
      if (m && m->is_object() && m->contains("id") && !m->contains("method")) found = *m;
    }
    return found;
  }
  auto m = base::ParseJSON(r.body);
  return m ? *m : JSON();
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

JSON modernMeta(const JSON& capabilities = JSON::object()) {
  return {{"io.modelcontextprotocol/protocolVersion", modern},
          {"io.modelcontextprotocol/clientCapabilities", capabilities},
          {"io.modelcontextprotocol/clientInfo", {{"name", "e2e-http-faults"}, {"version", "1.0.0"}}}};
}

// modernRequest is a request of 2026-07-28 with the headers that mirror it; `auth` is the
// Authorization value (none when empty).
Request modernRequest(int id, const std::string& method, JSON params, const std::string& auth,
                      const JSON& capabilities = JSON::object()) {
  params["_meta"] = modernMeta(capabilities);
  Request r;
  r.headers = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"MCP-Protocol-Version", modern},
               {"Mcp-Method", method}};
  if (params.contains("name")) r.headers.emplace_back("Mcp-Name", params["name"].get<std::string>());
  if (!auth.empty()) r.headers.emplace_back("Authorization", auth);
  r.body = base::EncodeJSON(JSON{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).value();
  return r;
}

Request toolCall(int id, const std::string& token, const std::string& tool, const JSON& args,
                 const JSON& capabilities = JSON::object()) {
  return modernRequest(id, "tools/call", {{"name", tool}, {"arguments", args}}, bearer(token), capabilities);
}

// legacyRequest is a request of a legacy session `sid` (none for initialize).
Request legacyRequest(int id, const std::string& method, const JSON& params, const std::string& token,
                      const std::string& sid) {
  Request r;
  r.headers = {{"Content-Type", "application/json"},
               {"Accept", "application/json, text/event-stream"},
               {"Authorization", bearer(token)}};
  if (!sid.empty()) {
    r.headers.emplace_back("Mcp-Session-Id", sid);
    r.headers.emplace_back("MCP-Protocol-Version", legacy);
  }
  r.body = base::EncodeJSON(JSON{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}).value();
  return r;
}

Request initialize(const std::string& token) {
  return legacyRequest(1, "initialize",
                       {{"protocolVersion", legacy},
                        {"capabilities", JSON::object()},
                        {"clientInfo", {{"name", "e2e-http-legacy"}, {"version", "1.0.0"}}}},
                       token, "");
}

// toolText is the text of a tool result's first content item, with whether it is an error.
std::pair<std::string, bool> toolText(const JSON& answer) {
  if (!answer.is_object() || !answer.contains("result")) return {answer.dump(), true};
  const JSON& r = answer["result"];
  if (!r.contains("content") || r["content"].empty()) return {r.dump(), r.value("isError", false)};
  return {r["content"][0].value("text", ""), r.value("isError", false)};
}

// served reports whether a reply carries a tool result the server answered with 200.
bool served(const Reply& r) {
  auto [text, isError] = toolText(message(r));
  return r.status == 200 && !isError && text.starts_with(R"({"status":200,)");
}

// Listening is one torv-mcp --listen run and the port it serves on.
struct Listening {
  std::unique_ptr<Process> proc;
  int port = 0;
};

// peakKB is the child's peak resident size (VmHWM) in kB, 0 when it cannot be read: a
// body held for a moment and freed shows there, where the current size has forgotten it.
size_t peakKB(pid_t pid) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

class HTTPFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    sb_ = new Sandbox();
    tmp_ = new TempDir();
    mintTokens();
    keyFile_ = tmp_->Path() + "/audit.key";
    WriteFileAtomic(keyFile_, std::string(64, 'k'));
    ::chmod(keyFile_.c_str(), 0600);
    shared_ = new Listening(start("shared"));
  }
  static void TearDownTestSuite() {
    // After all of it the run still drains and ends well (under a sanitizer, with no
    // report either).
    if (shared_->proc && ::kill(shared_->proc->Pid(), SIGTERM) == 0) {
      EXPECT_EQ(shared_->proc->Wait(60s), 0) << shared_->proc->Err();
    }
    delete shared_;
    delete tmp_;
    delete sb_;
    shared_ = nullptr;
    tmp_ = nullptr;
    sb_ = nullptr;
  }
  // TearDown also looks through everything the runs have written so far, their logs and
  // audit trails: no token of the sandbox nor any a test sent may be in it.
  void TearDown() override {
    sb_->ClearFaults();
    std::string written;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_->Path())) {
      if (e.is_regular_file() && e.path() != keyFile_) written += ReadFile(e.path().string());
    }
    for (const auto& [name, value] : tokens_) EXPECT_EQ(written.find(value), std::string::npos) << name << " was written";
    for (const auto& value : sent_) EXPECT_EQ(written.find(value), std::string::npos) << "a token a test sent was written";
  }

  // mintTokens adds two tokens of adm-full's site to the sandbox: adm-users-edit may read
  // and edit users only (a narrower caller that still has update_user), adm-expired
  // expired long ago.
  static void mintTokens() {
    std::string path = sb_->Dir() + "/state/tokens.json";
    JSON doc = base::ParseJSON(ReadFile(path)).value();
    JSON full = sb_->Entry("adm-full");
    JSON edit = full;
    edit["name"] = "adm-users-edit";
    edit["token"] = "tvat_" + std::string(30, 'E') + "usersedit";
    edit["tokenId"] = "tok_e2e0000000000001";
    edit["owner"] = "useradmin";
    edit["view"] = JSON::array({"Users"});
    edit["edit"] = JSON::array({"Users"});
    edit["serviceActions"] = false;
    JSON expired = full;
    expired["name"] = "adm-expired";
    expired["token"] = "tvat_" + std::string(30, 'X') + "expiredxx";
    expired["tokenId"] = "tok_e2e0000000000002";
    expired["expiresAt"] = "2024-01-01T00:00:00Z";
    doc["tokens"].push_back(edit);
    doc["tokens"].push_back(expired);
    for (const auto& t : doc["tokens"]) tokens_[t["name"].get<std::string>()] = t["token"].get<std::string>();
    tokens_.erase("");
    WriteFileAtomic(path, doc.dump());
    ::chmod(path.c_str(), 0600);
  }

  // start runs torv-mcp --listen on a free loopback port, with an audit trail in a
  // directory of its own, and waits for the line that names its URL.
  static Listening start(const std::string& name) {
    std::string audit = tmp_->Path() + "/audit-" + name;
    Env env = {{"PATH", "/usr/bin:/bin"},
               {"TORV_MCP_SERVER", sb_->URL()},
               {"TORV_MCP_PLANE", "adm"},
               {"TORV_MCP_CA_CERT", sb_->CA()}};
    Listening l;
    l.proc = StartAdapter({"--listen", "127.0.0.1:0", "--confirm-with-user", "--audit-dir", audit, "--audit-key-file",
                           keyFile_},
                          env, tmp_->Path() + "/" + name + ".err");
    static const std::regex url(R"re(url="http://127\.0\.0\.1:(\d+)/mcp")re");
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::smatch m;
      std::string err = l.proc->Err();
      if (std::regex_search(err, m, url)) {
        l.port = std::stoi(m[1]);
        return l;
      }
    }
    ADD_FAILURE() << "torv-mcp did not start serving: " << l.proc->Err();
    return l;
  }

  // sandboxLines counts the lines of the sandbox's request log that hold `what` and end
  // with `end`.
  static size_t sandboxLines(const std::string& what, const std::string& end = "") {
    std::istringstream in(sb_->Log());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(what) != std::string::npos && line.ends_with(end);
    return n;
  }

  // expectServed checks that a well-behaved request is answered in full by `l`.
  static void expectServed(const Listening& l, const std::string& after) {
    SCOPED_TRACE("a well-behaved request after " + after);
    Reply r = exchange(l.port, toolCall(900, tokens_["adm-full"], "list_users", {{"limit", 1}}));
    EXPECT_TRUE(served(r)) << r.raw.substr(0, 500);
  }

  // firstUser is the id and description of the first user of adm-full's site.
  static std::pair<std::string, std::string> firstUser() {
    auto [text, isError] = toolText(message(exchange(shared_->port, toolCall(901, tokens_["adm-full"], "list_users", {{"limit", 1}}))));
    auto body = base::ParseJSON(text);
    if (isError || !body) return {};
    const JSON& u = (*body)["body"][0];
    return {u.value("id", ""), u.value("description", "")};
  }

  static std::string description(const std::string& id) {
    auto [text, isError] = toolText(message(exchange(shared_->port, toolCall(902, tokens_["adm-full"], "get_user", {{"id", id}}))));
    auto body = base::ParseJSON(text);
    return body && !isError ? (*body)["body"].value("description", "") : "unreadable: " + text;
  }

  static inline Sandbox* sb_ = nullptr;
  static inline TempDir* tmp_ = nullptr;
  static inline std::string keyFile_;
  static inline std::map<std::string, std::string> tokens_;  // by name: the sandbox's and those minted
  static inline std::vector<std::string> sent_;                // tokens made up by the tests
  static inline Listening* shared_ = nullptr;
};

// Every request without a usable token gets 401 with its challenge and no tool list, and
// the token it carried is written nowhere: not in the answer, the log or the audit trail.
TEST_F(HTTPFaults, UnusableTokensGet401AndAreEchoedNowhere) {
  const std::string unknown = "tvat_" + std::string(35, 'u') + "nknown";
  const std::string huge = "tvat_" + std::string(5000, 'h');
  const std::string control = "tvat_abc\x01" "def\x7f" "ghijklmnopqrstuvwxyz0123";
  struct Case {
    std::string name;
    std::optional<std::string> auth;  // the Authorization value; none: no header
    const char* challenge;
    std::string secret;  // what must appear nowhere
  };
  const std::vector<Case> cases = {
      {"no Authorization header", std::nullopt, realm, ""},
      {"Basic credentials", "Basic " + tokens_["adm-full"], realm, tokens_["adm-full"]},
      // The blank after Bearer does not survive the parsing of the header: a Bearer
      // credential that is empty, so refused as a token.
      {"Bearer without a token", "Bearer ", invalidToken, ""},
      {"a token with control bytes", bearer(control), invalidToken, control},
      {"a token over 4 KiB", bearer(huge), invalidToken, huge},
      {"a token the server does not know", bearer(unknown), invalidToken, unknown},
      {"an expired token", bearer(tokens_["adm-expired"]), invalidToken, tokens_["adm-expired"]},
      // The server refuses it every route of this plane, its own scope included.
      {"a token of the other plane", bearer(sb_->Token("sa-full")), invalidToken, sb_->Token("sa-full")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = modernRequest(10, "tools/list", JSON::object(), "");
    if (c.auth) r.headers.emplace_back("Authorization", *c.auth);
    Reply got = exchange(shared_->port, r);
    EXPECT_EQ(got.status, 401) << got.raw.substr(0, 500);
    EXPECT_EQ(got.Header("www-authenticate"), c.challenge);
    EXPECT_EQ(got.body.find("list_users"), std::string::npos) << "a tool list for an unusable token";
    JSON m = message(got);
    EXPECT_TRUE(m.contains("error") && m["error"]["message"].is_string() && !m["error"]["message"].get<std::string>().empty())
        << got.body;
    if (!c.secret.empty()) {
      EXPECT_EQ(got.raw.find(c.secret), std::string::npos) << "the answer echoes the token";
    }
  }
  expectServed(*shared_, "the refused tokens");

  // TearDown looks for them in the logs and the audit trail.
  sent_.insert(sent_.end(), {unknown, huge, control});
}

// A browser page of another site is refused before anything else; a page of the local
// machine is served.
TEST_F(HTTPFaults, AForgedOriginIsRefusedAndALoopbackOneServed) {
  struct Case {
    std::string origin;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"https://attacker.example", 403},
                                         {"http://127.0.0.1.attacker.example", 403},
                                         {"null", 403},
                                         {"http://localhost:5173", 200},
                                         {"http://127.0.0.1:8080", 200}}) {
    SCOPED_TRACE(c.origin);
    Request r = toolCall(11, tokens_["adm-full"], "list_users", {{"limit", 1}});
    r.headers.emplace_back("Origin", c.origin);
    Reply got = exchange(shared_->port, r);
    EXPECT_EQ(got.status, c.status) << got.raw.substr(0, 500);
    EXPECT_EQ(served(got), c.status == 200) << got.body.substr(0, 300);
  }
  expectServed(*shared_, "the forged Origins");
}

// Bodies past the 4 MiB limit: a declared one is refused before it is sent; one in chunks
// is refused or its connection dropped once it passes the limit. Neither grows the process
// by what was sent. A JSON body that is no JSON-RPC message gets a JSON-RPC error.
TEST_F(HTTPFaults, BodiesPastTheLimitAndBodiesThatAreNoJSONRPC) {
  const std::string token = tokens_["adm-full"];
  const std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
                           "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " + token + "\r\n";
  const size_t before = peakKB(shared_->proc->Pid());
  {
    SCOPED_TRACE("declared length past the limit");
    Socket s(shared_->port);
    // Nothing of the body is sent: the answer comes from the headers alone.
    ASSERT_TRUE(s.Send(head + "Content-Length: " + std::to_string((size_t{4} << 20) + 1) + "\r\n\r\n"));
    Reply got = s.Read();
    EXPECT_EQ(got.status, 413) << got.raw.substr(0, 500);
    EXPECT_EQ(message(got)["error"]["code"], -32600) << got.body;
  }
  {
    SCOPED_TRACE("chunked past the limit");
    Socket s(shared_->port);
    ASSERT_TRUE(s.Send(head + "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 64 << 10, std::string(64 << 10, ' '));
    // Up to 64 MiB, more than the bound on the growth below: a server that kept what it
    // read would pass it. It may stop reading (and the send fail) well before that.
    for (int i = 0; i < 1024 && s.Send(chunk); ++i) {
    }
    s.Send("0\r\n\r\n");
    Reply got = s.Read();
    EXPECT_TRUE(got.status == 413 || got.status == 0) << got.raw.substr(0, 500);
  }
  const size_t after = peakKB(shared_->proc->Pid());
  EXPECT_LT(after, before + 32 * 1024) << "peak resident size " << before << " kB before the bodies, " << after << " kB after";

  struct Case {
    std::string body;
    int status;
    int code;  // of the JSON-RPC error
  };
  for (const Case& c : std::vector<Case>{{R"({"jsonrpc":"2.0","id":1,"method":)", 400, -32700},
                                         {"[]", 400, -32600},
                                         {R"("tools/list")", 400, -32600},
                                         {R"({"hello":"world"})", 400, -32600},
                                         {R"({"jsonrpc":"2.0","id":1})", 400, -32600}}) {
    SCOPED_TRACE(c.body);
    Request r;
    r.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"},
                 {"Authorization", bearer(token)}};
    r.body = c.body;
    Reply got = exchange(shared_->port, r);
    EXPECT_EQ(got.status, c.status) << got.raw.substr(0, 500);
    EXPECT_EQ(message(got)["error"]["code"], c.code) << got.body;
  }
  expectServed(*shared_, "the bodies");
}

// Clients that open connections, send half a request and stall hold no worker: a
// well-behaved request is served while they wait.
TEST_F(HTTPFaults, ClientsThatStallHalfwayDoNotStopOthers) {
  const std::string token = tokens_["adm-full"];
  std::vector<std::unique_ptr<Socket>> stalled;
  for (int i = 0; i < 300; ++i) {
    auto s = std::make_unique<Socket>(shared_->port);
    ASSERT_TRUE(s->Connected());
    // Half of them stop in the headers, half in a body they announced.
    if (i % 2 == 0) {
      ASSERT_TRUE(s->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl"));
    } else {
      ASSERT_TRUE(s->Send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Accept: application/json, text/event-stream\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Length: 1000\r\n\r\n{\"jsonrpc\":\"2.0\","));
    }
    stalled.push_back(std::move(s));
  }
  expectServed(*shared_, "300 stalled clients");
  Reply health = exchange(shared_->port, Request{"GET", "/healthz", {}, ""});
  EXPECT_EQ(health.status, 200) << health.raw;
}

// Legacy sessions: an unknown id and one opened under another token get 404 and reach no
// session; past the cap, initialize gets 503 at once while the sessions open and modern
// requests are served on. (An expired session needs 30 idle minutes: not tested here.)
TEST_F(HTTPFaults, SessionsUnknownOfAnotherTokenAndPastTheCap) {
  const std::string full = tokens_["adm-full"], edit = tokens_["adm-users-edit"];
  Reply opened = exchange(shared_->port, initialize(full));
  ASSERT_EQ(opened.status, 200) << opened.raw.substr(0, 500);
  const std::string sid = opened.Header("mcp-session-id");
  ASSERT_FALSE(sid.empty()) << opened.raw.substr(0, 500);
  const JSON list = {{"name", "list_users"}, {"arguments", {{"limit", 1}}}};
  struct Case {
    std::string name, token, sid;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"an unknown id", full, std::string(32, 'f'), 404},
                                         {"an id of another token", edit, sid, 404},
                                         {"an id past any length", full, std::string(3000, 'a'), 404},
                                         {"its own token", full, sid, 200}}) {
    SCOPED_TRACE(c.name);
    Reply got = exchange(shared_->port, legacyRequest(2, "tools/call", list, c.token, c.sid));
    EXPECT_EQ(got.status, c.status) << got.raw.substr(0, 500);
    EXPECT_EQ(served(got), c.status == 200) << got.body.substr(0, 300);
  }

  // The flood, on a run of its own so that the shared one keeps room for sessions: one
  // token takes its share and no more, and another still opens one.
  Listening own = start("sessions");
  ASSERT_NE(own.port, 0);
  std::string first;
  int refusedAt = -1;
  Reply refusal;
  for (int i = 0; i < 200 && refusedAt < 0; ++i) {
    Reply got = exchange(own.port, initialize(full));
    if (got.status == 200) {
      if (first.empty()) first = got.Header("mcp-session-id");
      continue;
    }
    refusedAt = i;
    refusal = got;
  }
  ASSERT_EQ(refusedAt, 100) << "sessions opened before the first refusal";
  EXPECT_EQ(refusal.status, 503) << refusal.raw.substr(0, 500);
  EXPECT_FALSE(refusal.Header("retry-after").empty());
  EXPECT_TRUE(message(refusal)["error"]["message"].get<std::string>().starts_with("too many sessions for this token"));
  expectServed(own, "the flood of sessions");
  EXPECT_EQ(exchange(own.port, initialize(edit)).status, 200) << "another token shut out";
  Reply old = exchange(own.port, legacyRequest(3, "tools/call", list, full, first));
  EXPECT_EQ(old.status, 200) << old.raw.substr(0, 500);
  EXPECT_TRUE(served(old)) << old.body.substr(0, 300);
  // The sessions end with the run.
  ASSERT_EQ(::kill(own.proc->Pid(), SIGTERM), 0);
  EXPECT_EQ(own.proc->Wait(60s), 0) << own.proc->Err();
}

// A confirm token and a requestState minted for adm-full, brought by adm-users-edit (which
// may edit users too): refused, nothing written. The confirmation is still good for its
// own caller afterwards, which shows that no write changed the user's ETag meanwhile.
TEST_F(HTTPFaults, ConfirmationsAndAnswersMintedForAnotherTokenAreRefused) {
  const std::string full = tokens_["adm-full"], edit = tokens_["adm-users-edit"];
  auto [id, before] = firstUser();
  ASSERT_FALSE(id.empty());
  const JSON args = {{"id", id}, {"body", {{"description", "confirmed by its own caller"}}}};

  auto [previewText, previewError] = toolText(message(exchange(shared_->port, toolCall(20, full, "update_user", args))));
  auto preview = base::ParseJSON(previewText);
  ASSERT_TRUE(!previewError && preview && preview->contains("confirmToken")) << previewText;
  JSON confirmed = args;
  confirmed["confirm"] = (*preview)["confirmToken"];

  auto [stolenText, stolenError] = toolText(message(exchange(shared_->port, toolCall(21, edit, "update_user", confirmed))));
  EXPECT_TRUE(stolenError) << stolenText;
  EXPECT_EQ(description(id), before) << "the other caller's confirmation wrote";

  // A question to adm-full's user, answered by adm-users-edit with adm-full's requestState.
  const JSON asking = {{"elicitation", {{"form", JSON::object()}}}};
  const JSON questionArgs = {{"id", id}, {"body", {{"description", "approved by its own caller"}}}};
  JSON asked = message(exchange(shared_->port, toolCall(22, full, "update_user", questionArgs, asking)));
  ASSERT_EQ(asked["result"].value("resultType", ""), "input_required") << asked.dump();
  const std::string key = asked["result"]["inputRequests"].begin().key();
  auto retry = [&](int rid, const std::string& token) {
    Request r = modernRequest(rid, "tools/call",
                              {{"name", "update_user"},
                               {"arguments", questionArgs},
                               {"inputResponses", {{key, {{"action", "accept"}, {"content", {{"confirm", true}}}}}}},
                               {"requestState", asked["result"]["requestState"]}},
                              bearer(token), asking);
    return message(exchange(shared_->port, r));
  };
  JSON other = retry(23, edit);
  EXPECT_TRUE(other.contains("error") || other["result"].value("isError", false)) << other.dump();
  EXPECT_EQ(description(id), before) << "the other caller's answer wrote";
  // Neither reached the server as a write, nor even as a dry run.
  EXPECT_EQ(sandboxLines(" PATCH /api/v1/adm/users/" + id + " ", " token=adm-users-edit"), 0u) << sb_->Log();

  // Their own callers: the confirmation writes, then the answer does.
  auto [ownText, ownError] = toolText(message(exchange(shared_->port, toolCall(24, full, "update_user", confirmed))));
  EXPECT_FALSE(ownError) << ownText;
  EXPECT_EQ(description(id), "confirmed by its own caller");
}

// SIGTERM while a call waits on a slow server: the call is answered in full, /healthz
// says 503 meanwhile, a new request is refused, and the process exits 0.
TEST_F(HTTPFaults, SIGTERMLetsTheCallInFlightFinishAndExitsZero) {
  Listening own = start("drain");
  ASSERT_NE(own.port, 0);
  auto [id, before] = firstUser();
  ASSERT_FALSE(id.empty());
  // The preview reads the user, then asks the server for a dry run, which is slow: once
  // the read is in the sandbox's log, the call is in flight.
  auto reads = [&] { return sandboxLines(" GET /api/v1/adm/users/" + id + " "); };
  const size_t readsBefore = reads();
  sb_->SetFaults(fmt::format(R"({{"PATCH /adm/users/{}":{{"delayMs":1500}}}})", id));
  Socket call(own.port);
  ASSERT_TRUE(call.Send(
      toolCall(30, tokens_["adm-full"], "update_user", {{"id", id}, {"body", {{"description", "in flight"}}}}).Text()));
  for (auto until = Clock::now() + 20s; reads() == readsBefore && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  ASSERT_GT(reads(), readsBefore) << "the call did not reach the server";

  ASSERT_EQ(::kill(own.proc->Pid(), SIGTERM), 0);
  Reply health;
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    health = exchange(own.port, Request{"GET", "/healthz", {}, ""});
    if (health.status != 200) break;
  }
  // Once draining, the health check says so, or the listening socket is already closed.
  EXPECT_TRUE(health.status == 503 || health.status == 0) << health.raw;

  Reply got = call.Read();
  ASSERT_EQ(got.status, 200) << got.raw.substr(0, 500);
  auto [text, isError] = toolText(message(got));
  EXPECT_FALSE(isError) << text;
  EXPECT_NE(text.find("confirmationRequired"), std::string::npos) << text;
  EXPECT_EQ(own.proc->Wait(60s), 0) << own.proc->Err();
  EXPECT_EQ(description(id), before);
}

}  // namespace
}  // namespace torv::e2e
