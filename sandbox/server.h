#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "sandbox/options.h"

namespace httplib {
class SSLServer;
}

namespace torv::sandbox {

class Api;
class FaultSet;
struct OpenConnections;
template <class T>
class Reloading;

// MaxBodyBytes is the largest request body the sandbox reads; larger ones get 413.
inline constexpr size_t MaxBodyBytes = 8u << 20;
// MaxHeaderCount and MaxHeaderBytes bound the request headers; more gets 431.
inline constexpr size_t MaxHeaderCount = 100;
inline constexpr size_t MaxHeaderBytes = 32u << 10;

// Sandbox is a running simulated management API: certificates, tokens and faults in the
// state directory, an HTTPS server on a loopback address, the base URL in DIR/url.
class Sandbox {
 public:
  // Start prepares the state directory (certificate authority, server certificate, default
  // tokens.json when missing), listens, and writes DIR/url once connections are accepted.
  // `log` receives one line per request and warnings; it must be thread-safe. Errors: the
  // directory, the certificates, the document, an --omit or --extra route, the address.
  static base::Result<std::unique_ptr<Sandbox>> Start(const Options& opts, std::function<void(const std::string&)> log);

  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // URL is the base URL, such as https://127.0.0.1:40123 (the API lives below /api/v1).
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }
  // Stop stops listening, ends the connections clients keep open (a request being answered
  // is answered first), waits for the server thread and removes DIR/url. Idempotent.
  void Stop();

 private:
  Sandbox() = default;
  void install();

  Options opts_;
  std::function<void(const std::string&)> log_;
  std::shared_ptr<OpenConnections> conns_;  // outlives the server, whose TLS context points to it
  std::unique_ptr<httplib::SSLServer> server_;
  std::shared_ptr<Api> api_;
  std::shared_ptr<Reloading<FaultSet>> faults_;
  std::shared_ptr<std::atomic<bool>> listenEnded_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::string url_;
  int port_ = 0;
  bool stopped_ = false;
};

// PublishedDocument is the document served at /api/v1/openapi.json: the pinned bytes as they
// are, or, with routes omitted or added, the document re-encoded without the omitted and
// with a minimal operation for each extra route. Errors: an extra route that exists.
base::Result<std::string> PublishedDocument(std::string_view pinned, const std::vector<std::string>& omit,
                                            const std::vector<std::string>& extra);

}  // namespace torv::sandbox
