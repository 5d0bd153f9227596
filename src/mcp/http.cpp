// Serving the HTTP front on sockets, with libmicrohttpd. It is event-driven: one polling
// thread (epoll) holds every connection, so idle keep-alive and slow clients cost memory,
// not threads; it bounds connections, the memory of each (headers included) and idle time
// itself; and a connection can be suspended while a worker of ours answers, then resumed,
// which is also how an event stream waits for its next event.

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/oserror.h"
#include "mcp/internal/http.h"
#include "mcp/internal/pool.h"
#include "mcp/server.h"

namespace torv::mcp {

using base::Error;
using internal::HTTPResponse;

namespace {

// An event stream whose reader falls this far behind is closed rather than buffered on.
constexpr size_t streamBacklog = size_t{1} << 20;
// Bounds a connection's request line and headers (and its read buffer).
constexpr size_t connectionMemory = size_t{32} << 10;
// Bodies waiting for or held by a worker, all requests together; past it: 503.
constexpr size_t minBodyBudget = size_t{64} << 20;
// How often suspended connections are looked at for clients that left.
constexpr auto checkEvery = std::chrono::milliseconds(250);
// How long answers already given may take to leave once serving stops.
constexpr auto flushLimit = std::chrono::seconds(5);

// Exchange answers one request on its connection. The connection is suspended while a
// worker prepares the answer and while a stream has nothing to send; whoever brings what
// it waits for resumes it, and libmicrohttpd then calls the handler or the reader again.
class Exchange final : public internal::Exchange {
 public:
  explicit Exchange(MHD_Connection* c) : c_(c) { std::tie(gone_, leave_) = base::WithCancel(base::Context::Background()); }

  base::Context Gone() const override { return gone_; }

  // HungUp looks whether the client of a suspended connection has closed its end (which
  // libmicrohttpd does not watch for while the connection is suspended); if so the
  // request's context ends, and a stream ends too. Any thread.
  void CheckHangup() {
    bool left = false;
    {
      std::lock_guard lk(mu_);
      // While suspended, the connection cannot be resumed but by us, nor freed.
      if (!alive_ || !suspended_) return;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c_, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (!info) return;
      pollfd p{info->connect_fd, POLLRDHUP, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return;
      left = true;
      if (stream_) {
        ended_ = true;
        wakeLocked();
      }
    }
    if (left) leave_();
  }

  void Respond(HTTPResponse r) override { deliver(std::move(r), false); }
  void Open(HTTPResponse head) override { deliver(std::move(head), true); }

  bool Send(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (!alive_ || ended_ || !stream_) return false;
    if (buf_.size() - off_ + bytes.size() > streamBacklog) {
      ended_ = true;
      wakeLocked();
      return false;
    }
    buf_.append(bytes);
    wakeLocked();
    return true;
  }

  void Close() override {
    std::lock_guard lk(mu_);
    ended_ = true;
    wakeLocked();
  }

  // Take queues the answer if there is one, else suspends the connection until there is.
  // The polling thread only, from the access handler.
  MHD_Result Take(const std::shared_ptr<Exchange>& self, bool& queued) {
    HTTPResponse r;
    bool stream = false;
    {
      std::lock_guard lk(mu_);
      if (!pending_) {
        suspended_ = true;
        MHD_suspend_connection(c_);
        return MHD_YES;
      }
      r = std::move(*pending_);
      pending_.reset();
      stream = stream_;
    }
    // Outside the lock: libmicrohttpd holds the response's own lock while it calls read,
    // which takes ours.
    queued = true;
    MHD_Response* resp = nullptr;
    if (stream) {
      resp = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Exchange::read,
                                               new std::shared_ptr<Exchange>(self), &Exchange::release);
    } else {
      resp = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!resp) return MHD_NO;
    for (const auto& [k, v] : r.headers) MHD_add_response_header(resp, k.c_str(), v.c_str());
    MHD_Result ok = MHD_queue_response(c_, static_cast<unsigned>(r.status), resp);
    MHD_destroy_response(resp);
    return ok;
  }

  // Ended: the request ended (answered, or the client left); the connection is no longer
  // ours to touch.
  void Ended() {
    {
      std::lock_guard lk(mu_);
      alive_ = false;
    }
    leave_();
  }

 private:
  void deliver(HTTPResponse r, bool stream) {
    std::lock_guard lk(mu_);
    if (!alive_ || answered_) return;
    answered_ = true;
    stream_ = stream;
    pending_ = std::move(r);
    wakeLocked();
  }

  void wakeLocked() {
    if (!suspended_) return;
    suspended_ = false;
    MHD_resume_connection(c_);
  }

  static ssize_t read(void* cls, uint64_t, char* out, size_t max) {
    auto& self = **static_cast<std::shared_ptr<Exchange>*>(cls);
    std::lock_guard lk(self.mu_);
    if (self.off_ < self.buf_.size()) {
      size_t n = std::min(max, self.buf_.size() - self.off_);
      std::memcpy(out, self.buf_.data() + self.off_, n);
      self.off_ += n;
      if (self.off_ == self.buf_.size()) {
        self.buf_.clear();
        self.off_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (self.ended_ || !self.alive_) return MHD_CONTENT_READER_END_OF_STREAM;
    self.suspended_ = true;
    MHD_suspend_connection(self.c_);
    return 0;
  }

  static void release(void* cls) { delete static_cast<std::shared_ptr<Exchange>*>(cls); }

  std::mutex mu_;
  MHD_Connection* c_;
  base::Context gone_ = base::Context::Background();
  base::CancelFunc leave_;
  bool alive_ = true;
  bool suspended_ = false;
  bool answered_ = false;
  bool stream_ = false;
  bool ended_ = false;
  std::optional<HTTPResponse> pending_;
  std::string buf_;  // stream bytes not yet taken from off_ on
  size_t off_ = 0;
};

// Request is the handler's state for one request (libmicrohttpd's con_cls).
struct Request {
  std::shared_ptr<Exchange> ex;
  std::string method, path;
  internal::HeaderList headers;
  std::string body;
  bool refused = false;  // answered before its body was read; the rest is not read
  // A body without a declared length that passed the limit or the budget: the rest is read
  // but not kept, up to maxBody more, and then answered `late`; past that the connection
  // is dropped.
  std::optional<HTTPResponse> late;
  size_t discarded = 0;
  size_t reserved = 0;  // of the daemon's budget for bodies being received
  bool dispatched = false;
  bool queued = false;
};

struct Daemon {
  internal::HTTPFront* front = nullptr;
  size_t budget = 0;              // bytes of bodies being received, all connections together
  std::atomic<size_t> receiving{0};

  // reserve takes `n` more bytes of the budget; false when there is no room.
  bool reserve(size_t n) {
    size_t have = receiving.load();
    do {
      if (n > budget || have > budget - n) return false;
    } while (!receiving.compare_exchange_weak(have, have + n));
    return true;
  }

  std::mutex mu;
  std::condition_variable cv;
  size_t active = 0;   // requests begun and not completed
  std::map<Exchange*, std::shared_ptr<Exchange>> live;  // their exchanges
  std::string startLog;  // libmicrohttpd's words while it starts
  bool started = false;
};

MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<internal::HeaderList*>(cls)->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*, const char* upload,
                    size_t* uploadSize, void** conCls) {
  auto* d = static_cast<Daemon*>(cls);
  auto* r = static_cast<Request*>(*conCls);
  if (!r) {
    r = new Request;
    *conCls = r;
    r->ex = std::make_shared<Exchange>(c);
    {
      std::lock_guard lk(d->mu);
      ++d->active;
      d->live.emplace(r->ex.get(), r->ex);
    }
    r->method = method ? method : "";
    r->path = url ? url : "";
    MHD_get_connection_values(c, MHD_HEADER_KIND, &collectHeader, &r->headers);
    auto answer = d->front->Head(r->method, r->path, [r](std::string_view n) {
      for (const auto& [k, v] : r->headers) {
        if (k.size() == n.size() && strncasecmp(k.data(), n.data(), n.size()) == 0) return std::string_view(v);
      }
      return std::string_view();
    });
    if (!answer) {
      // A declared length is reserved at once, so that a flood of large bodies is refused
      // before any of it is read.
      const char* len = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      size_t n = len ? std::strtoull(len, nullptr, 10) : 0;
      if (n == 0 || d->reserve(n)) {
        r->reserved = n;
        return MHD_YES;
      }
      answer = d->front->Overloaded();
    }
    r->refused = true;
    d->front->Refuse(r->path, std::move(*answer), *r->ex);
    return r->ex->Take(r->ex, r->queued);
  }
  if (*uploadSize != 0) {
    size_t n = *uploadSize;
    *uploadSize = 0;
    if (r->refused) return MHD_YES;
    size_t need = r->body.size() + n;
    if (!r->late && need > d->front->BodyLimit()) r->late = d->front->TooLarge();
    if (!r->late && need > r->reserved) {
      if (d->reserve(need - r->reserved)) {
        r->reserved = need;
      } else {
        r->late = d->front->Overloaded();
      }
    }
    if (r->late) {
      // libmicrohttpd takes no answer while a body is arriving.
      std::string().swap(r->body);
      r->discarded += n;
      return r->discarded > d->front->BodyLimit() ? MHD_NO : MHD_YES;
    }
    r->body.append(upload, n);
    return MHD_YES;
  }
  if (r->queued) return MHD_YES;
  if (r->late && !r->dispatched) {
    r->dispatched = true;
    d->front->Refuse(r->path, std::move(*r->late), *r->ex);
  }
  if (!r->dispatched) {
    r->dispatched = true;
    d->front->Serve(internal::HTTPRequest{r->method, r->path, std::move(r->headers), std::move(r->body)}, r->ex);
  }
  return r->ex->Take(r->ex, r->queued);
}

void onCompleted(void* cls, MHD_Connection*, void** conCls, MHD_RequestTerminationCode) {
  auto* d = static_cast<Daemon*>(cls);
  auto* r = static_cast<Request*>(*conCls);
  if (!r) return;
  r->ex->Ended();
  d->receiving.fetch_sub(r->reserved);
  std::lock_guard lk(d->mu);
  d->live.erase(r->ex.get());
  delete r;
  *conCls = nullptr;
  --d->active;
  d->cv.notify_all();
}

void onLog(void* cls, const char* format, va_list ap) {
  auto* d = static_cast<Daemon*>(cls);
  char buf[512];
  vsnprintf(buf, sizeof buf, format, ap);
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Only the words of a failed start are kept: later ones may quote what clients sent.
  std::lock_guard lk(d->mu);
  if (d->started || d->startLog.size() > 2048) return;
  if (!d->startLog.empty()) d->startLog += "; ";
  d->startLog += line;
}


std::string randomID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char x : b) out += fmt::format("{:02x}", x);
  return out;
}

// listenOn makes the listening socket itself, so that a failure names its cause.
base::Result<int> listenOn(const std::string& host, uint16_t port, uint16_t& bound) {
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string where = fmt::format("{}:{}", host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Fail(fmt::format("listening on {}: {}", where, gai_strerror(rc)));
  }
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(res);
    return base::Fail(fmt::format("listening on {}: {}", where, base::ErrnoText(err)));
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = bind(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return base::Fail(fmt::format("listening on {}: {}", where, base::ErrnoText(err)));
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  return fd;
}

}  // namespace

Error Server::RunHTTP(const base::Context& ctx, HTTPOptions opts) {
  if (!opts.authenticate) return Error::New("serving over HTTP: no authenticator");
  const bool tls = !opts.tlsCertPEM.empty() || !opts.tlsKeyPEM.empty();
  if (tls && (opts.tlsCertPEM.empty() || opts.tlsKeyPEM.empty())) {
    return Error::New("serving over HTTPS: both a TLS certificate and its key are needed");
  }
  // A client gone mid-answer must be an error of the write, not the end of the process.
  internal::ignoreSIGPIPE();
  uint16_t port = 0;
  auto fd = listenOn(opts.host, opts.port, port);
  if (!fd) return fd.error();

  internal::Pool* pool = nullptr;
  internal::HTTPFront front(st_, opts,
                            internal::FrontDeps{[] { return std::chrono::steady_clock::now(); }, randomID,
                                                [&pool](size_t bytes, internal::Job job) {
                                                  static std::atomic<uint64_t> ticket{0};
                                                  return pool->Submit(++ticket, bytes, std::move(job));
                                                }});
  internal::Pool workers(std::max(1, opts.workers), std::max<size_t>(1, opts.queue),
                         std::max(minBodyBudget, opts.maxBody * 4));
  pool = &workers;

  Daemon d;
  d.front = &front;
  d.budget = std::max(minBodyBudget, opts.maxBody * 4);
  unsigned idle = static_cast<unsigned>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(opts.idleLimit).count()));
  std::vector<MHD_OptionItem> items = {
      {MHD_OPTION_LISTEN_SOCKET, *fd, nullptr},
      {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(std::max<size_t>(1, opts.maxConnections)), nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(connectionMemory), nullptr},
      {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idle), nullptr},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &d},
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&onLog), &d},
  };
  if (tls) {
    items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(opts.tlsCertPEM.c_str())});
    items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(opts.tlsKeyPEM.c_str())});
  }
  items.push_back({MHD_OPTION_END, 0, nullptr});
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (tls) flags |= MHD_USE_TLS;
  MHD_Daemon* daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &onAccess, &d, MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
  if (!daemon) {
    close(*fd);
    std::string why;
    {
      std::lock_guard lk(d.mu);
      why = d.startLog.empty() ? "" : ": " + d.startLog;
    }
    if (tls) return Error::New(fmt::format("serving HTTPS on port {}: the TLS certificate or key is unusable{}", port, why));
    return Error::New(fmt::format("serving HTTP on port {}: the server did not start{}", port, why));
  }
  {
    std::lock_guard lk(d.mu);
    d.started = true;
  }
  if (opts.onListening) opts.onListening(port);

  while (!ctx.WaitFor(checkEvery)) {
    front.Tick();
    std::vector<std::shared_ptr<Exchange>> live;
    {
      std::lock_guard lk(d.mu);
      for (const auto& [p, ex] : d.live) live.push_back(ex);
    }
    for (const auto& ex : live) ex->CheckHangup();
  }

  // Drain: no new connections; requests on open ones get 503; streams end; the requests
  // in progress finish (their contexts end with the request limit); then the answers
  // already given get a moment to leave.
  MHD_socket quiet = MHD_quiesce_daemon(daemon);
  if (quiet != MHD_INVALID_SOCKET) close(quiet);
  front.Drain();
  workers.Close();
  {
    std::unique_lock lk(d.mu);
    d.cv.wait_for(lk, flushLimit, [&] { return d.active == 0; });
  }
  MHD_stop_daemon(daemon);
  return ctx.Err();
}

}  // namespace torv::mcp
