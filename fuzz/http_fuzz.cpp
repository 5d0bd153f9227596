// Fuzzes the HTTP front without sockets: the input is a run of requests separated by a line
// "===", each "METHOD PATH", header lines "Name: value", a blank line, then the body. They
// are served in order by one front whose calls run inline, with a clock that moves a minute
// per request, so sessions open, expire and are reused.
// Checks: no crash; every request is answered exactly once, with a status a server sends;
// a JSON answer is one JSON value; a 401 says how to authenticate; the refused token never
// appears in any answer or event.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/internal/http.h"
#include "mcp/server.h"

namespace {

using namespace torv;
using mcp::internal::HTTPResponse;

constexpr std::string_view refusedToken = "Bearer s3cr3t-token";

class Person : public mcp::Principal {
 public:
  explicit Person(std::string who) : who_(std::move(who)) {}
  bool Lists(std::string_view name) const override { return name != "fail" || who_ == "a"; }
  bool Admits(std::string_view name) const override { return Lists(name); }
  std::string Binding() const override { return who_; }

 private:
  std::string who_;
};

mcp::Server& server() {
  static mcp::Server* srv = [] {
    auto* s = new mcp::Server({"fuzz", "1"}, {"", true, true, {mcp::RecoverToolPanics()}, std::chrono::milliseconds(0)});
    const char* schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
    std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> tools;
    tools.push_back({{"echo", "", schema, {}}, [](const base::Context&, const base::JSON& a) {
                       return mcp::CallToolResult{base::EncodeJSON(a).value_or("")};
                     }});
    tools.push_back({{"fail", "", schema, {}}, [](const base::Context&, const base::JSON&) -> mcp::CallToolResult {
                       throw std::runtime_error("boom");
                     }});
    if (s->AddTools(std::move(tools))) std::abort();
    auto read = [](const base::Context&, const std::string& uri) -> base::Result<mcp::ReadResourceResult> {
      return mcp::ReadResourceResult{{{"", "text/plain", uri}}};
    };
    if (s->AddResource({"x://a", "a", "", ""}, read)) std::abort();
    return s;
  }();
  return *srv;
}

class Recorder : public mcp::internal::Exchange {
 public:
  void Respond(HTTPResponse r) override { set(std::move(r), false); }
  void Open(HTTPResponse head) override { set(std::move(head), true); }
  // echoes: the request itself carries the token's text outside its Authorization header,
  // so an answer may quote it back.
  explicit Recorder(bool echoes) : echoes_(echoes) {}
  bool Send(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (!echoes_ && bytes.find(refusedToken.substr(7)) != std::string_view::npos) std::abort();
    return true;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  void Check() {
    std::lock_guard lk(mu_);
    if (answers_ != 1) std::abort();
    const HTTPResponse& r = *head_;
    if (r.status < 200 || r.status > 599) std::abort();
    if (!echoes_ && r.body.find(refusedToken.substr(7)) != std::string::npos) std::abort();
    bool json = false, challenge = false;
    for (const auto& [k, v] : r.headers) {
      if (k == "Content-Type" && v == "application/json") json = true;
      if (k == "WWW-Authenticate" && !v.empty()) challenge = true;
      if (!echoes_ && v.find(refusedToken.substr(7)) != std::string::npos) std::abort();
    }
    if (r.status == 401 && !challenge) std::abort();
    if (json && !stream_ && !base::ParseJSON(r.body)) std::abort();
  }

 private:
  void set(HTTPResponse r, bool stream) {
    std::lock_guard lk(mu_);
    if (++answers_ > 1) return;
    head_ = std::move(r);
    stream_ = stream;
  }
  const bool echoes_;
  std::mutex mu_;
  int answers_ = 0;
  bool stream_ = false;
  bool closed_ = false;
  std::optional<HTTPResponse> head_;
};

mcp::internal::HTTPRequest parse(std::string_view text) {
  mcp::internal::HTTPRequest req;
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  size_t sp = line.find(' ');
  req.method = std::string(line.substr(0, sp));
  req.path = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
  while (!text.empty()) {
    nl = text.find('\n');
    line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  req.body = std::string(text);
  return req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  mcp::HTTPOptions opts;
  opts.maxBody = 64 << 10;
  opts.maxSessions = 4;
  opts.maxStreams = 4;
  opts.sessionIdle = std::chrono::minutes(3);
  opts.metrics = true;
  opts.allowedOrigins = {"https://ok.example"};
  opts.authenticate = [](const base::Context&, const mcp::HTTPHeader& header)
      -> std::variant<std::shared_ptr<const mcp::Principal>, mcp::AuthRefusal> {
    std::string_view auth = header("Authorization");
    if (auth == "Bearer a" || auth == "Bearer b") return std::make_shared<Person>(std::string(auth.substr(7)));
    if (auth.empty()) return mcp::AuthRefusal{401, R"(Bearer realm="torv-mcp")", "a bearer token is required"};
    return mcp::AuthRefusal{401, R"(Bearer realm="torv-mcp", error="invalid_token")", "the token was refused"};
  };
  auto now = std::chrono::steady_clock::time_point{};
  int ids = 0;
  mcp::internal::HTTPFront front(mcp::internal::Access::state(server()), opts,
                                 {[&now] { return now; }, [&ids] { return "s" + std::to_string(++ids); }, {}});
  std::vector<std::shared_ptr<Recorder>> all;
  while (!input.empty()) {
    size_t sep = input.find("\n===\n");
    std::string_view one = input.substr(0, sep);
    input.remove_prefix(sep == std::string_view::npos ? input.size() : sep + 5);
    auto req = parse(one);
    std::string_view secret = refusedToken.substr(7);
    bool echoes = req.body.find(secret) != std::string::npos || req.path.find(secret) != std::string::npos ||
                  req.method.find(secret) != std::string::npos;
    for (const auto& [k, v] : req.headers) {
      if (k != "Authorization" && (k.find(secret) != std::string::npos || v.find(secret) != std::string::npos)) echoes = true;
    }
    auto rec = std::make_shared<Recorder>(echoes);
    front.Serve(std::move(req), rec);
    rec->Check();
    all.push_back(rec);
    now += std::chrono::minutes(1);
    front.Tick();
  }
  front.Drain();
  return 0;
}
