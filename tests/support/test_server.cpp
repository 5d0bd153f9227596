/*
 * Runs an HTTPS server inside the test process and offers ways to imitate broken peers. Every
 * routed request goes through one function, which records it under a mutex and then runs the
 * current handler, or answers with an empty JSON object. The accept loop has its own thread and
 * requests run on a pool, so the recorded data and the handler are touched only under that mutex.
 * The remaining helpers provide a listener that stays mute, a port that refuses connections, and a
 * way to cut a connection in the middle of a request.
 */
#include "support/test_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace torv::testsupport {

namespace {

// Enough workers for concurrency tests: each kept-alive connection occupies one.
constexpr size_t serverThreads = 32;

// The port is left at zero, so the kernel picks a free one, which portOf then reads back. The
// caller owns the returned descriptor.
int boundSocket(bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    throw std::runtime_error("test server: bind or listen failed");
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (sameName(h.first, name)) return true;
  }
  return false;
}

TestServer::TestServer(const TestPKI& pki) : server_(pki.CertFile().c_str(), pki.KeyFile().c_str()) {
  if (!server_.is_valid()) throw std::runtime_error("test server: certificate or key not usable");
  server_.new_task_queue = [] { return new httplib::ThreadPool(serverThreads); };
  server_.set_keep_alive_max_count(1000000);
  // Answers go out in several writes; without this, Nagle and delayed ACKs add 40 ms each.
  server_.set_tcp_nodelay(true);
  auto serveFn = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
  // Unlike a plain dot, this class also matches line breaks, so no decoded path escapes the
  // handler.
  const std::string any = R"([\s\S]*)";
  server_.Get(any, serveFn);
  server_.Post(any, serveFn);
  server_.Put(any, serveFn);
  server_.Patch(any, serveFn);
  server_.Delete(any, serveFn);
  server_.Options(any, serveFn);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: no free port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only works once the accept loop runs, so a quick Stop must not come earlier.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() { Stop(); }

// The flag is set before the join because a handler still running would hold the join up; one that
// polls Stopping() can return. On a second call the thread is no longer joinable, so the join is
// skipped.
void TestServer::Stop() {
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

std::string TestServer::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> TestServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

RecordedRequest TestServer::Last() const {
  std::lock_guard lk(mu_);
  if (requests_.empty()) throw std::runtime_error("test server: no request yet");
  return requests_.back();
}

// Requests on one kept-alive connection share a client port, so three requests over a single
// connection add one entry to the set.
size_t TestServer::Connections() const {
  std::lock_guard lk(mu_);
  return ports_.size();
}

void TestServer::serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target;
  // Only the first question mark splits: "/a?b?c" gives path "/a" and query "b?c". Without one,
  // substr(0, npos) keeps the whole target as the path.
  size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  r.headers.assign(req.headers.begin(), req.headers.end());
  r.body = req.body;
  r.remotePort = req.remote_port;
  Handler h;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(std::move(r));
    ports_.insert(req.remote_port);
    // The handler is copied under the lock but called after its release, so it may call Requests()
    // or SetHandler() without deadlock, and slow handlers don't block each other. Its own request
    // is already recorded by then.
    h = handler_;
  }
  if (h) {
    h(req, res);
  } else {
    res.set_content("{}", "application/json");
  }
}

// Members are initialised in declaration order, so fd_ must stay declared before port_, which is
// read from it.
SilentListener::SilentListener() : fd_(boundSocket(true)), port_(portOf(fd_)) {}

SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

// The socket is bound but never listens. Binding makes the kernel choose a free port, and closing
// releases it, so another process could take it later.
int DeadPort() {
  int fd = boundSocket(false);
  int port = portOf(fd);
  ::close(fd);
  return port;
}

void CloseUnanswered(const httplib::Request& req) {
  // The library hides the socket; it is the one whose two ends are the request's ports.
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) throw std::runtime_error("test server: /proc/self/fd cannot be read");
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // The digit test drops "." and "..", which atoi would turn into descriptor 0. The descriptor
    // of the directory scan itself is skipped as well.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == ::dirfd(dir)) continue;
    sockaddr_in self{}, peer{};
    socklen_t selfLen = sizeof self, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0 || self.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    // The order of the ports matters when the client lives in the same process. With server port
    // 4443 and client port 50000, the accepted socket has 4443 as its own port and 50000 as its
    // peer's, while the client's socket has them reversed and must not match.
    if (ntohs(self.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) found = fd;
  }
  ::closedir(dir);
  if (found < 0) throw std::runtime_error("test server: the request's connection was not found");
  // Putting /dev/null in the socket's place closes the connection while the library's
  // descriptor stays valid: its answer is written to nothing and its next read ends.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, found) < 0) throw std::runtime_error("test server: closing the connection failed");
  ::close(null);
}

}  // namespace torv::testsupport
