// The HTTP front: which requests are served how. A request of 2026-07-28 is served by a
// session made for it alone; a legacy client's requests go to the session its initialize
// opened, kept here by id. Messages leave through a Sink: one JSON body, or events.

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/internal/era.h"
#include "mcp/internal/httpparts.h"

namespace torv::mcp::internal {

using base::JSON;
using Clock = std::chrono::steady_clock;

namespace {

// codeHeaderMismatch: the headers that mirror a request of 2026-07-28 disagree with it.
constexpr int codeHeaderMismatch = -32020;
constexpr auto sweepEvery = std::chrono::seconds(1);
// Often enough for proxies that end silent responses, and to notice a departed client.
constexpr auto greetEvery = std::chrono::seconds(15);

constexpr const auto& labels = methodLabels;
constexpr std::array<std::string_view, 5> outcomeNames = {"ok", "error", "unauthorized", "refused", "overload"};

size_t labelOf(std::string_view body) {
  auto raw = rawMember(body, "method");
  if (!raw) return rawMember(body, "result") || rawMember(body, "error") ? labels.size() - 2 : otherLabel;
  auto m = base::ParseJSON(*raw);
  if (!m || !m->is_string()) return otherLabel;
  const auto& name = m->get_ref<const std::string&>();
  if (name.starts_with("notifications/")) return labels.size() - 3;
  for (size_t i = 0; i < labels.size() - 3; ++i) {
    if (labels[i] == name) return i;
  }
  return otherLabel;
}

}  // namespace

HTTPFront::HTTPFront(std::shared_ptr<State> st, const HTTPOptions& opts, FrontDeps deps)
    : st_(std::move(st)), opts_(opts), deps_(std::move(deps)), requests_(labels.size()) {
  if (!deps_.now) deps_.now = [] { return Clock::now(); };
}

HTTPFront::~HTTPFront() {
  Drain();
  std::map<std::string, std::shared_ptr<LegacySession>, std::less<>> gone;
  {
    std::lock_guard lk(sessionsMu_);
    gone.swap(sessions_);
  }
}

void HTTPFront::count(size_t label, Outcome o) { requests_[label][o].fetch_add(1, std::memory_order_relaxed); }

void HTTPFront::answer(Exchange& ex, size_t label, HTTPResponse r) {
  Outcome o = ok;
  if (r.status == 401) {
    o = unauthorized;
  } else if (r.status == 503) {
    o = overload;
  } else if (r.status >= 500) {
    o = error;
  } else if (r.status >= 400) {
    o = refused;
  } else if (rawMember(r.body, "error")) {
    o = error;
  }
  count(label, o);
  ex.Respond(std::move(r));
}

std::optional<HTTPResponse> HTTPFront::Head(std::string_view method, std::string_view path, const HTTPHeader& header) {
  if (path == "/healthz") {
    if (method != "GET" && method != "HEAD") return HTTPResponse{405, {{"Allow", "GET, HEAD"}}, ""};
    if (draining_.load()) return HTTPResponse{503, {{"Content-Type", "text/plain"}}, "draining\n"};
    return HTTPResponse{200, {{"Content-Type", "text/plain"}}, "ok\n"};
  }
  if (path == "/metrics" && opts_.metrics) {
    if (method != "GET") return HTTPResponse{405, {{"Allow", "GET"}}, ""};
    return HTTPResponse{200, {{"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}, Metrics()};
  }
  if (path != "/mcp") return failure(404, "not found: MCP is served at /mcp");
  if (method != "POST" && method != "GET" && method != "DELETE") {
    return failure(405, fmt::format("method {} is not served at /mcp", method.substr(0, 16)), nullptr,
                   codeInvalidRequest, {{"Allow", "GET, POST, DELETE"}});
  }
  if (draining_.load()) return failure(503, "the server is shutting down", nullptr, codeInternal, {{"Connection", "close"}});
  if (auto origin = header("Origin"); !origin.empty() && !loopbackOrigin(origin) &&
                                      std::ranges::find(opts_.allowedOrigins, origin) == opts_.allowedOrigins.end()) {
    return failure(403, "forbidden: the request's Origin is not allowed");
  }
  if (method == "GET") {
    if (!acceptable(header("Accept"), streamType)) return failure(406, "not acceptable: GET /mcp answers text/event-stream");
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  std::string_view type = header("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  if (type.size() != jsonType.size() || !acceptable(jsonType, type)) {
    return failure(415, "unsupported media type: POST /mcp takes Content-Type application/json");
  }
  if (!acceptable(header("Accept"), jsonType)) {
    return failure(406, "not acceptable: the Accept header must admit application/json and text/event-stream");
  }
  if (std::string_view len = header("Content-Length"); !len.empty()) {
    bool digits = std::ranges::all_of(len, [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || len.size() > 15 || std::stoull(std::string(len)) > opts_.maxBody) return TooLarge();
  }
  return std::nullopt;
}

HTTPResponse HTTPFront::TooLarge() const {
  return failure(413, fmt::format("the request body is larger than {} bytes", opts_.maxBody), nullptr, codeInvalidRequest,
                 {{"Connection", "close"}});
}

HTTPResponse HTTPFront::Overloaded() {
  overloads_.fetch_add(1, std::memory_order_relaxed);
  return busyAnswer("the adapter is busy: too many request bodies are arriving at once; try again shortly");
}

void HTTPFront::Refuse(std::string_view path, HTTPResponse r, Exchange& ex) {
  if (path == "/mcp") {
    answer(ex, otherLabel, std::move(r));
  } else {
    ex.Respond(std::move(r));
  }
}

void HTTPFront::Serve(HTTPRequest req, std::shared_ptr<Exchange> ex) {
  auto header = [&req](std::string_view n) { return req.Header(n); };
  if (auto r = Head(req.method, req.path, header)) {
    Refuse(req.path, std::move(*r), *ex);
    return;
  }
  if (req.body.size() > opts_.maxBody) {
    answer(*ex, otherLabel, TooLarge());
    return;
  }
  size_t label = req.method == "POST" ? labelOf(req.body) : otherLabel;
  size_t bytes = req.body.size();
  Job job = [this, req = std::move(req), ex, label](bool run) {
    if (!run) {
      answer(*ex, label, busyAnswer("the server is shutting down: the request was not started"));
      return;
    }
    work(req, *ex, ex);
  };
  if (!deps_.submit) {
    job(true);
    return;
  }
  Queued q = deps_.submit(bytes, std::move(job));
  if (q == Queued::yes) return;
  if (q == Queued::busy) overloads_.fetch_add(1, std::memory_order_relaxed);
  answer(*ex, label,
         busyAnswer(q == Queued::busy ? "the adapter is busy: every worker is taken; try again shortly"
                                      : "the server is shutting down"));
}

void HTTPFront::work(const HTTPRequest& req, Exchange& ex, const std::shared_ptr<Exchange>& exp) {
  auto [ctx, cancel] = base::WithTimeout(ex.Gone(), opts_.requestLimit);
  // However the request ends: a context left to its deadline holds its memory until then.
  struct End {
    base::CancelFunc& cancel;
    ~End() { cancel(); }
  } end{cancel};
  size_t label = req.method == "POST" ? labelOf(req.body) : otherLabel;
  HTTPHeader header = [&req](std::string_view n) { return req.Header(n); };
  std::shared_ptr<const Principal> who;
  try {
    auto got = opts_.authenticate(ctx, header);
    if (auto* refusal = std::get_if<AuthRefusal>(&got)) {
      HeaderList h;
      if (!refusal->wwwAuthenticate.empty()) h.emplace_back("WWW-Authenticate", refusal->wwwAuthenticate);
      std::string_view text = refusal->message;
      if (text.empty()) text = "unauthorized";
      answer(ex, label, failure(refusal->status, text, nullptr, codeInvalidRequest, std::move(h)));
      return;
    }
    who = std::get<std::shared_ptr<const Principal>>(std::move(got));
  } catch (const std::exception& e) {
    if (opts_.errorLogger) opts_.errorLogger(fmt::format("authenticating a request: {}", e.what()));
  } catch (...) {
    if (opts_.errorLogger) opts_.errorLogger("authenticating a request: unknown exception");
  }
  if (!who) {
    answer(ex, label, failure(500, "internal error: the request could not be authenticated", nullptr, codeInternal));
    return;
  }
  if (req.method == "GET") {
    openSessionStream(req, exp, *who);
  } else if (req.method == "DELETE") {
    endSession(req, ex, *who);
  } else {
    post(req, exp, std::move(who), ctx);
  }
}

void HTTPFront::post(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, std::shared_ptr<const Principal> who,
                     const base::Context& ctx) {
  size_t label = labelOf(req.body);
  auto parsed = base::ParseJSON(req.body);
  if (!parsed) {
    answer(*ex, label, failure(400, "parse error: " + parsed.error().Text(), nullptr, codeParse));
    return;
  }
  JSON& msg = *parsed;
  std::string method;
  bool hasID = false;
  if (msg.is_object()) {
    if (auto m = msg.find("method"); m != msg.end() && m->is_string()) method = m->get<std::string>();
    hasID = msg.contains("id");
  }
  auto in = std::make_shared<Incoming>(Incoming{std::move(who), true, ctx});
  if (!method.empty() && method != "initialize") {
    auto p = msg.find("params");
    if (p != msg.end() && !std::holds_alternative<std::monostate>(readModernMeta(*p))) {
      postModern(req, ex, msg, std::move(in), label);
      return;
    }
  }
  std::string_view sid = req.Header(sessionHeader);
  if (method == "initialize" && hasID && sid.empty()) {
    std::string_view full;
    auto ls = newSession(*in->principal, full);
    if (!ls) {
      answer(*ex, label,
             busyAnswer(full == "caller"
                            ? fmt::format("too many sessions for this token: {} are open; end one (DELETE /mcp) or use "
                                          "requests of 2026-07-28, which need none",
                                          opts_.maxSessionsPerCaller)
                            : fmt::format("too many sessions: {} are open; end one (DELETE /mcp) or use requests of "
                                          "2026-07-28, which need none",
                                          opts_.maxSessions)));
      return;
    }
    postLegacy(req, ex, std::move(ls), std::move(in), label, true);
    return;
  }
  if (!sid.empty()) {
    auto ls = findSession(sid, *in->principal);
    if (!ls) {
      answer(*ex, label, failure(404, "session not found: it expired or was ended; initialize again"));
      return;
    }
    postLegacy(req, ex, std::move(ls), std::move(in), label, false);
    return;
  }
  if (!msg.is_object()) {
    answer(*ex, label, failure(400, "invalid request: a batch needs a session (Mcp-Session-Id)"));
    return;
  }
  if (hasID && !method.empty()) {
    answer(*ex, label,
           failure(400, "bad request: no Mcp-Session-Id header; send initialize first, or the _meta of 2026-07-28"));
    return;
  }
  // A notification or an answer outside any session: nothing waits for it. Anything else
  // is no JSON-RPC message, and accepting it would tell its sender that it was taken.
  auto v = msg.find("jsonrpc");
  const bool versioned = v != msg.end() && v->is_string() && v->get_ref<const std::string&>() == "2.0";
  const bool notification = !method.empty() && !hasID;
  const bool reply = msg.find("method") == msg.end() && hasID && (msg.contains("result") != msg.contains("error"));
  if (!versioned || !(notification || reply)) {
    answer(*ex, label, failure(400, "invalid request: the body is no JSON-RPC 2.0 request, notification or answer"));
    return;
  }
  answer(*ex, label, HTTPResponse{202, {}, ""});
}

namespace {

// headerMismatch is why the headers of a request of 2026-07-28 do not mirror its body, or
// empty when they do.
std::string headerMismatch(const HTTPRequest& req, const std::string& method, const JSON& params) {
  const JSON& meta = params.at("_meta");
  if (auto v = meta.find(metaVersion); v != meta.end() && v->is_string()) {
    std::string_view h = req.Header(versionHeader);
    if (h.empty()) return "the MCP-Protocol-Version header is missing";
    if (h != v->get_ref<const std::string&>()) return "the MCP-Protocol-Version header does not match _meta";
  }
  std::string_view hm = req.Header("Mcp-Method");
  if (hm.empty()) return "the Mcp-Method header is missing";
  if (hm != method) return "the Mcp-Method header does not match the method";
  std::string_view field = method == "resources/read" ? "uri" : (method == "tools/call" || method == "prompts/get") ? "name" : "";
  if (field.empty()) return {};
  auto f = params.find(field);
  if (f == params.end() || !f->is_string()) return {};
  std::string_view hn = req.Header("Mcp-Name");
  if (hn.empty()) return "the Mcp-Name header is missing";
  auto decoded = decodeHeaderValue(hn);
  if (!decoded) return "the Mcp-Name header is not valid base64";
  if (*decoded != f->get_ref<const std::string&>()) return fmt::format("the Mcp-Name header does not match params.{}", field);
  return {};
}

}  // namespace

void HTTPFront::postModern(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, JSON& msg,
                           std::shared_ptr<const Incoming> in, size_t label) {
  const std::string method = msg.at("method").get<std::string>();
  auto idIt = msg.find("id");
  if (idIt == msg.end()) {
    answer(*ex, label, HTTPResponse{202, {}, ""});
    return;
  }
  auto id = parseRequestID(rawMember(req.body, "id").value_or(""), *idIt);
  if (!id) {
    answer(*ex, label, failure(400, "invalid request: id must be a string or an integer"));
    return;
  }
  const JSON& params = msg.at("params");
  if (std::string why = headerMismatch(req, method, params); !why.empty()) {
    answer(*ex, label, failure(400, "header mismatch: " + why, &*id, codeHeaderMismatch));
    return;
  }
  auto era = readModernMeta(params);
  if (auto* e = std::get_if<MetaError>(&era)) {
    answer(*ex, label, jsonAnswer(400, errorLine(&*id, e->code, e->message, e->data)));
    return;
  }
  std::string_view accept = req.Header("Accept");
  if (!acceptable(accept, jsonType) || !acceptable(accept, streamType)) {
    answer(*ex, label, failure(406, "not acceptable: the Accept header must admit application/json and text/event-stream", &*id));
    return;
  }
  const bool listen = method == "subscriptions/listen";
  if (listen && !takeStream()) {
    answer(*ex, label, busyAnswer(fmt::format("too many open streams: {} are open", opts_.maxStreams)));
    return;
  }
  auto sink = std::make_shared<Sink>(ex, true);
  // A subscription outlives its request's time limit; any other request ends with it.
  base::Context ctx = listen ? base::Context::Background() : *in->ctx;
  SessionIO io{[sink](std::string m) { sink->Write(std::move(m)); },
               [owner = sink.get()](uint64_t, size_t, Job job) { return deferOrRun(owner, std::move(job)); },
               opts_.errorLogger, {}, 0, nullptr};
  auto session = std::make_unique<Session>(st_, ctx, std::move(io));
  if (listen) sink->Open({});
  std::vector<Job> deferred;
  Current cur{sink.get(), sink.get(), &deferred};
  {
    CurrentScope scope(cur);
    session->HandleLine(req.body, std::move(in));
  }
  runDeferred(cur);
  if (listen && !sink->Answered() && sink->Alive()) {
    count(label, ok);
    std::lock_guard lk(streamsMu_);
    streams_.push_back(std::make_shared<Stream>(Stream{sink, std::move(session), {}}));
    return;
  }
  if (listen) {
    openStreams_.fetch_sub(1);
    count(label, sink->Answered() ? error : ok);
    sink->Close();
    return;
  }
  if (auto r = sink->Finish({})) {
    answer(*ex, label, std::move(*r));
  } else {
    count(label, ok);
  }
}

bool HTTPFront::takeStream() {
  size_t n = openStreams_.load();
  do {
    if (n >= opts_.maxStreams) return false;
  } while (!openStreams_.compare_exchange_weak(n, n + 1));
  return true;
}

void HTTPFront::Tick() {
  Clock::time_point now = deps_.now();
  bool sweepDue = false;
  {
    std::lock_guard lk(sessionsMu_);
    sweepDue = now - lastSweep_ >= sweepEvery;
  }
  if (sweepDue) sweep(now);
  std::vector<std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lk(streamsMu_);
    bool greet = now - lastGreeting_ >= greetEvery;
    if (greet) lastGreeting_ = now;
    std::erase_if(streams_, [&](const std::shared_ptr<Stream>& s) {
      bool alive = greet ? s->sink->Greet() : s->sink->Alive();
      if (!alive) gone.push_back(s);
      return !alive;
    });
  }
  for (auto& s : gone) {
    openStreams_.fetch_sub(1);
    if (auto ls = s->owner.lock()) {
      std::lock_guard lk(ls->streamMu);
      if (ls->stream == s->sink) ls->stream = nullptr;
    }
  }
}

void HTTPFront::Drain() {
  draining_.store(true);
  std::vector<std::shared_ptr<Stream>> gone;
  {
    std::lock_guard lk(streamsMu_);
    gone.swap(streams_);
  }
  for (auto& s : gone) {
    s->sink->Close();
    openStreams_.fetch_sub(1);
  }
  gone.clear();
  std::vector<std::shared_ptr<LegacySession>> all;
  {
    std::lock_guard lk(sessionsMu_);
    for (auto& [id, ls] : sessions_) all.push_back(ls);
  }
  for (auto& ls : all) ls->end();
}

size_t HTTPFront::Sessions() const {
  std::lock_guard lk(sessionsMu_);
  return sessions_.size();
}

size_t HTTPFront::OpenStreams() const { return openStreams_.load(); }

std::string HTTPFront::Metrics() const {
  std::string out =
      "# HELP torv_mcp_http_requests_total Requests to /mcp by JSON-RPC method and outcome.\n"
      "# TYPE torv_mcp_http_requests_total counter\n";
  for (size_t m = 0; m < labels.size(); ++m) {
    for (size_t o = 0; o < outcomes; ++o) {
      uint64_t n = requests_[m][o].load(std::memory_order_relaxed);
      if (n == 0) continue;
      out += fmt::format("torv_mcp_http_requests_total{{method=\"{}\",outcome=\"{}\"}} {}\n", labels[m], outcomeNames[o], n);
    }
  }
  out += fmt::format(
      "# HELP torv_mcp_http_overload_total Requests answered 503 at once because every worker was taken.\n"
      "# TYPE torv_mcp_http_overload_total counter\n"
      "torv_mcp_http_overload_total {}\n"
      "# HELP torv_mcp_legacy_sessions Open legacy sessions (Mcp-Session-Id).\n"
      "# TYPE torv_mcp_legacy_sessions gauge\n"
      "torv_mcp_legacy_sessions {}\n"
      "# HELP torv_mcp_http_open_streams Open event streams.\n"
      "# TYPE torv_mcp_http_open_streams gauge\n"
      "torv_mcp_http_open_streams {}\n",
      overloads_.load(std::memory_order_relaxed), Sessions(), OpenStreams());
  if (opts_.metricsExtra) out += opts_.metricsExtra();
  return out;
}

}  // namespace torv::mcp::internal
