#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "support/pki.h"

namespace torv::testsupport {

// RecordedRequest is one request as the test server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // the request line's target exactly as sent, query included
  std::string path;    // the target before any ?, still escaped
  std::string query;   // the raw text after the first ?, "" when none
  // headers in the server's order (sorted by name without regard to case); the server adds
  // REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR and LOCAL_PORT entries of its own
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;  // the client's port: one per TCP connection

  // Header is the first value of `name` (any case), or "".
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// Handler answers one request; it runs on one of the server's threads.
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// TestServer is an HTTPS server on 127.0.0.1 with a free port, using a TestPKI's server
// certificate. Every request of every method and path is recorded and then given to the
// handler (by default: 200 with the body {}). Connections are kept alive without a request
// limit, as a real server would. Starts in the constructor (throws std::runtime_error when
// it cannot), stops in Stop() or the destructor. All methods are thread-safe.
class TestServer {
 public:
  explicit TestServer(const TestPKI& pki = SharedPKI());
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // SetHandler replaces the handler for the requests that follow.
  void SetHandler(Handler h);
  // URL is "https://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const { return port_; }
  // Requests are copies of all requests so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Last is the latest request; throws std::runtime_error when there is none.
  RecordedRequest Last() const;
  // Connections counts the distinct TCP connections that carried a request.
  size_t Connections() const;
  // Stopping turns true once Stop began: long-running handlers should return then.
  bool Stopping() const { return stopping_.load(); }
  // Stop ends serving and joins the server's threads; calling it again does nothing.
  void Stop();

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::set<int> ports_;
};

// SilentListener accepts TCP connections on 127.0.0.1 (the kernel completes them) but
// never reads or answers: a server that hangs. Closes its socket in the destructor.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }
  std::string URL() const;  // "https://127.0.0.1:<port>"

 private:
  int fd_ = -1;
  int port_ = 0;
};

// DeadPort is a loopback port that nothing listens on at the moment of the call.
int DeadPort();

// CloseUnanswered, called from a handler, closes the connection that carried `req` at once,
// so the client gets no byte of an answer: a server that went down after reading the
// request. What the handler answers afterwards goes nowhere.
void CloseUnanswered(const httplib::Request& req);

}  // namespace torv::testsupport
