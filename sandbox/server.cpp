#include "sandbox/server.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "sandbox/api.h"
#include "sandbox/faults.h"
#include "sandbox/tls.h"
#include "sandbox/tokens.h"
#include "sandbox/watch.h"
#include "spec/load.h"

namespace torv::sandbox {

namespace {

using Steady = std::chrono::steady_clock;

// Per request, on the server thread that serves it: when it began and what it was about.
thread_local Steady::time_point requestStart{};
thread_local Outcome requestOutcome;

void toReply(const Reply& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (!r.contentType.empty() || !r.body.empty()) {
    res.set_content(r.body, r.contentType.empty() ? "application/json" : r.contentType.c_str());
  }
}

Reply errorFor(int status) {
  switch (status) {
    case 413:
      return Refuse(413, "webrest.request.bodyTooLarge", fmt::format("The request body exceeds {} bytes", MaxBodyBytes),
                    {{"limit", MaxBodyBytes}});
    case 414:
      return Refuse(414, "webrest.request.headerTooLarge", "The header request-line exceeds 8192 bytes",
                    {{"name", "request-line"}, {"limit", 8192}});
    case 404:
      return Refuse(404, "webrest.route.notFound", "No route", {});
    case 500:
      return Refuse(500, "webrest.internal.error", "An internal error occurred; see the log entry -",
                    {{"requestId", "-"}});
    default:
      return Refuse(status, "webrest.request.malformedJson", "The request cannot be read",
                    {{"detail", "malformed HTTP request"}});
  }
}

void sleepFor(long long ms) {
  auto until = Steady::now() + std::chrono::milliseconds(ms);
  while (Steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(ms, 50)));
}

// applyFault answers in place of the API as faults.json asks; false when only a delay applied.
bool applyFault(const Fault& f, const httplib::Request& req, httplib::Response& res) {
  if (f.delayMs > 0) sleepFor(f.delayMs);
  if (f.close) {
    if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
    res.status = 500;
    return true;
  }
  if (f.status != 0) {
    Reply r;
    if (!f.body) {
      r = Refuse(f.status, "webrest.internal.unavailable", "The service is starting or shutting down; retry shortly");
    } else if (f.body->is_string()) {
      r.status = f.status;
      r.body = f.body->get<std::string>();
      r.contentType = "text/plain";
    } else {
      r = JSONReply(f.status, *f.body);
    }
    toReply(r, res);
    return true;
  }
  if (f.bodyBytes > 0) {
    std::string body = BigBody(f.bodyBytes, f.bodyShape);
    res.set_header("X-Total-Count", std::to_string(std::count(body.begin(), body.end(), '{')));
    res.set_content(std::move(body), "application/json");
    return true;
  }
  if (f.garbage) {
    res.set_content("<html><body>502 Bad Gateway (sandbox fault)</body></html>", "application/json");
    return true;
  }
  if (f.truncated) {
    res.set_content("[{\"id\":\"0000000000000001\",\"username\":\"alice\",\"email\":\"ali", "application/json");
    return true;
  }
  return false;
}

// MaxConnectionThreads bounds the connections served at once; more wait for a free thread.
constexpr size_t MaxConnectionThreads = 512;

// ConnectionThreads runs each connection on a thread of its own, started when no thread is
// free, up to MaxConnectionThreads. A fixed pool would let idle clients (an unfinished
// handshake waits out the read timeout, a kept-alive connection the keep-alive timeout)
// hold every worker while real requests queue behind them.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard l(m_);
      jobs_.push_back(std::move(fn));
      if (jobs_.size() > idle_ && threads_.size() < MaxConnectionThreads) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
  }
  // shutdown runs the connections still queued (each closes its socket), then joins.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard l(m_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      ++idle_;
      cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

// OpenConnections knows the socket of every TLS connection from the start of its handshake
// until its SSL object is freed (which comes before the socket is closed), so that Stop can
// end the connections that clients keep open.
struct OpenConnections : std::enable_shared_from_this<OpenConnections> {
  std::mutex m;
  std::set<int> fds;

  // shutDownReads shuts the read side of every open connection: a connection waiting for a
  // handshake or a next request ends at once, one being answered once its answer is out.
  void shutDownReads() {
    std::lock_guard l(m);
    for (int fd : fds) ::shutdown(fd, SHUT_RD);
  }

  // track registers the connections of `ctx` from now on.
  static void track(SSL_CTX* ctx, const std::shared_ptr<OpenConnections>& conns);

 private:
  struct entry {
    std::shared_ptr<OpenConnections> conns;
    int fd;
  };
  // forget is the SSL object's free callback: the connection is over.
  static void forget(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    auto* e = static_cast<entry*>(ptr);
    if (!e) return;
    {
      std::lock_guard l(e->conns->m);
      e->conns->fds.erase(e->fd);
    }
    delete e;
  }
  static int exIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &OpenConnections::forget);
    return index;
  }
};

void OpenConnections::track(SSL_CTX* ctx, const std::shared_ptr<OpenConnections>& conns) {
  // The context's application data is the sandbox's own: it outlives the server.
  SSL_CTX_set_app_data(ctx, conns.get());
  exIndex();
  SSL_CTX_set_info_callback(ctx, [](const SSL* ssl, int where, int) {
    if (!(where & SSL_CB_HANDSHAKE_START)) return;
    auto* mut = const_cast<SSL*>(ssl);
    if (SSL_get_ex_data(mut, exIndex())) return;  // a renegotiation
    auto* owner = static_cast<OpenConnections*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    const int fd = SSL_get_fd(ssl);
    if (!owner || fd < 0) return;
    auto* e = new entry{owner->shared_from_this(), fd};
    {
      std::lock_guard l(owner->m);
      owner->fds.insert(fd);
    }
    SSL_set_ex_data(mut, exIndex(), e);
  });
}

base::Result<std::string> PublishedDocument(std::string_view pinned, const std::vector<std::string>& omit,
                                            const std::vector<std::string>& extra) {
  if (omit.empty() && extra.empty()) return std::string(pinned);
  auto doc = base::ParseJSON(pinned);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "reading the pinned document"));
  JSON& paths = (*doc)["paths"];
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& key : omit) {
    auto rk = ParseRouteKey(key);
    if (!rk || !paths.contains(rk->second)) continue;
    paths[rk->second].erase(lower(rk->first));
    bool anyOp = false;
    for (const char* m : {"get", "put", "post", "delete", "patch", "options", "head", "trace"}) {
      anyOp = anyOp || paths[rk->second].contains(m);
    }
    if (!anyOp) paths.erase(rk->second);
  }
  int n = 0;
  for (const auto& key : extra) {
    auto rk = ParseRouteKey(key);
    if (!rk) return base::Fail(rk.error());
    std::string method = lower(rk->first);
    if (paths.contains(rk->second) && paths[rk->second].contains(method)) {
      return base::Fail(fmt::format("--extra {}: the document already has this route", key));
    }
    paths[rk->second][method] = {
        {"operationId", fmt::format("sandboxExtra{}", ++n)},
        {"summary", "An operation this server has and the pinned document does not"},
        {"responses", {{"200", {{"description", "OK"}}}}}};
  }
  auto text = base::EncodeJSON(*doc, {.indent = true});
  if (!text) return base::Fail(text.error());
  return *text + "\n";
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Start(const Options& opts,
                                                      std::function<void(const std::string&)> log) {
  std::unique_ptr<Sandbox> s(new Sandbox());
  s->opts_ = opts;
  s->log_ = std::move(log);
  std::error_code ec;
  // A directory the sandbox creates holds private keys and tokens: only its owner may look in.
  // One that exists already keeps the mode its owner gave it.
  if (std::filesystem::create_directories(opts.dir, ec)) ::chmod(opts.dir.c_str(), 0700);
  if (ec) return base::Fail(fmt::format("creating {}: {}", opts.dir, ec.message()));

  auto tls = EnsureCertificates(opts.dir);
  if (!tls) return base::Fail(tls.error());
  std::string tokensPath = opts.dir + "/tokens.json";
  if (!StampOf(tokensPath).exists) {
    if (auto err = WriteFileAtomic(tokensPath, DefaultTokensJSON(Clock::now()), 0600)) return base::Fail(err);
  }

  auto doc = spec::Load();
  if (!doc) return base::Fail(base::Wrap(doc.error(), "loading the pinned document"));
  auto model = Model::Build(*doc, opts.omit);
  if (!model) return base::Fail(model.error());
  auto published = PublishedDocument(spec::Embedded(), opts.omit, opts.extra);
  if (!published) return base::Fail(published.error());

  auto warn = s->log_;
  auto tokens = std::make_shared<Reloading<TokenSet>>(tokensPath, ParseTokens, TokenSet(), warn);
  tokens->Current();
  s->faults_ = std::make_shared<Reloading<FaultSet>>(opts.dir + "/faults.json", ParseFaults, FaultSet(), warn);
  s->api_ = std::make_shared<Api>(*model, tokens, ApiOptions{opts.publishOpenAPI, std::move(*published)});

  s->server_ = std::make_unique<httplib::SSLServer>(tls->serverCert.c_str(), tls->serverKey.c_str());
  if (!s->server_->is_valid()) return base::Fail("the HTTPS server could not load its certificate");
  SSL_CTX_set_min_proto_version(s->server_->ssl_context(), TLS1_2_VERSION);
  s->conns_ = std::make_shared<OpenConnections>();
  OpenConnections::track(s->server_->ssl_context(), s->conns_);
  s->install();

  // The library listens with a backlog of 5, so a burst of new connections has its SYNs
  // dropped and retried a second later; listening again on the bound socket raises it.
  auto listenFd = std::make_shared<int>(-1);
  s->server_->set_socket_options([listenFd](int fd) {
    httplib::default_socket_options(fd);
    *listenFd = fd;
  });
  std::string host = opts.host == "localhost" ? "127.0.0.1" : opts.host;
  int port = opts.port == 0 ? s->server_->bind_to_any_port(host) : (s->server_->bind_to_port(host, opts.port) ? opts.port : -1);
  if (port <= 0) return base::Fail(fmt::format("cannot listen on {}:{}", host, opts.port));
  if (*listenFd >= 0) ::listen(*listenFd, SOMAXCONN);
  s->port_ = port;
  s->url_ = host.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", host, port)
                                                 : fmt::format("https://{}:{}", host, port);
  httplib::SSLServer* srv = s->server_.get();
  s->thread_ = std::thread([srv, ended = s->listenEnded_] {
    srv->listen_after_bind();
    ended->store(true);
  });
  while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (auto err = WriteFileAtomic(opts.dir + "/url", s->url_, 0644)) {
    s->Stop();
    return base::Fail(err);
  }
  return s;
}

void Sandbox::install() {
  httplib::SSLServer& srv = *server_;
  srv.new_task_queue = [] { return new ConnectionThreads(); };
  srv.set_payload_max_length(MaxBodyBytes);
  srv.set_read_timeout(10, 0);
  srv.set_write_timeout(10, 0);
  // Answers go out at once: without it a kept-alive client waits out the peer's delayed ACK
  // (about 40 ms) on every request after the first.
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(1000);
  srv.set_keep_alive_timeout(30);

  srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestStart = Steady::now();
    requestOutcome = {};
    size_t bytes = 0;
    for (const auto& [k, v] : req.headers) bytes += k.size() + v.size() + 4;
    if (req.headers.size() > MaxHeaderCount || bytes > MaxHeaderBytes) {
      toReply(Refuse(431, "webrest.request.headerTooLarge",
                     fmt::format("The header section exceeds {} bytes or {} fields", MaxHeaderBytes, MaxHeaderCount),
                     {{"name", "*"}, {"limit", MaxHeaderBytes}}),
              res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.target.substr(0, req.target.find('?'));
    std::string apiPath = path.starts_with(ApiPrefix) ? path.substr(ApiPrefix.size()) : path;
    const Route* route = api_->RouteOf(req.method, apiPath);
    auto faults = faults_->Current();
    if (!faults->Empty()) {
      const Fault* f = faults->Find(req.method + " " + apiPath, route ? route->Key() : "");
      if (f && applyFault(*f, req, res)) return;
    }
    Request r{req.method, path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    toReply(api_->Handle(r, requestOutcome), res);
  };
  for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put, &httplib::Server::Patch,
                   &httplib::Server::Delete, &httplib::Server::Options}) {
    (srv.*reg)(".*", handler);
  }
  srv.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) toReply(errorFor(res.status), res);
  });
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    toReply(errorFor(500), res);
  });
  if (opts_.quiet) return;
  srv.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string took = requestStart == Steady::time_point{}
                           ? "-"
                           : fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(Steady::now() - requestStart).count());
    log_(fmt::format("{} {} {} {} {}{}", FormatTime(Clock::now()), req.method, req.path, res.status, took,
                     requestOutcome.tokenName.empty() ? "" : " token=" + requestOutcome.tokenName));
    requestStart = {};
  });
}

void Sandbox::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) {
    // The server waits for every connection to end; those a client keeps open would hold
    // it for their timeouts. Their read sides are shut until it is done, which also reaches
    // the connections that were still starting the first time round.
    while (!listenEnded_->load()) {
      if (conns_) conns_->shutDownReads();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    thread_.join();
  }
  ::unlink((opts_.dir + "/url").c_str());
}

Sandbox::~Sandbox() { Stop(); }

}  // namespace torv::sandbox
