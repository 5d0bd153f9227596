#pragma once

// The Streamable HTTP front, without sockets: a complete request in, an answer or an event
// stream out through an Exchange. RunHTTP (http.cpp) puts it behind libmicrohttpd; tests
// and the fuzz target drive it directly.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "mcp/internal/session.h"
#include "mcp/server.h"

namespace torv::mcp::internal {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// HTTPResponse is a whole answer, or the head of an event stream (whose body is unused).
struct HTTPResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// HTTPRequest is one complete request. path has no query; headers are as received.
struct HTTPRequest {
  std::string method;
  std::string path;
  HeaderList headers;
  std::string body;
  // Header is the first header named `name` (case-insensitive); "" when absent.
  std::string_view Header(std::string_view name) const;
};

// Exchange is how the front answers one request; the transport implements it. Every
// method is thread-safe and may be called after the client has gone (it then does nothing).
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Respond sends a whole answer. The first of Respond and Open counts; later calls of
  // either do nothing.
  virtual void Respond(HTTPResponse r) = 0;
  // Open starts an event stream with the head `head`.
  virtual void Open(HTTPResponse head) = 0;
  // Send appends bytes to the open stream; false when the stream is gone (closed, the
  // client left, or it fell too far behind in reading).
  virtual bool Send(std::string_view bytes) = 0;
  // Close ends the stream.
  virtual void Close() = 0;
  // Gone is a context that ends when the client leaves before its answer is complete.
  virtual base::Context Gone() const { return base::Context::Background(); }
};

// FrontDeps is what the front takes from its surroundings: time, randomness, workers.
struct FrontDeps {
  std::function<std::chrono::steady_clock::time_point()> now;
  // sessionID is a new legacy session id: 128 random bits.
  std::function<std::string()> sessionID;
  // submit hands a job to a worker without waiting (`bytes` of request held while it
  // waits or runs); empty runs it at once.
  std::function<Queued(size_t bytes, Job job)> submit;
};

class Sink;
struct LegacySession;

// HTTPFront serves the HTTP requests of one RunHTTP. Thread-safe.
class HTTPFront {
 public:
  HTTPFront(std::shared_ptr<State> st, const HTTPOptions& opts, FrontDeps deps);
  ~HTTPFront();
  HTTPFront(const HTTPFront&) = delete;
  HTTPFront& operator=(const HTTPFront&) = delete;

  // Head is the answer a request gets from its request line and headers alone (a wrong
  // path, method, Origin, Content-Type, Accept, or a declared body past maxBody), or none
  // when its body is to be read. `header` looks a header up.
  std::optional<HTTPResponse> Head(std::string_view method, std::string_view path, const HTTPHeader& header);

  // Serve answers one complete request through `ex`: at once, or from a worker.
  void Serve(HTTPRequest req, std::shared_ptr<Exchange> ex);

  // Refuse answers a request with `r` (an answer of Head, or 413 for a body found too
  // large while it was read) and counts it.
  void Refuse(std::string_view path, HTTPResponse r, Exchange& ex);

  // TooLarge is the answer to a body past maxBody.
  HTTPResponse TooLarge() const;
  // Overloaded is the answer to a request that finds no room for its body (counted as an
  // overload).
  HTTPResponse Overloaded();

  // Tick sweeps expired legacy sessions, greets open streams so that a departed client is
  // noticed, and drops streams that are gone. Call it every second or so.
  void Tick();

  // Drain refuses new requests (503), ends every stream, and tells every legacy session
  // that no more input comes, so that a call waiting for the user's answer ends at once.
  void Drain();
  bool Draining() const { return draining_.load(); }

  // Metrics is the Prometheus text of GET /metrics.
  std::string Metrics() const;

  size_t Sessions() const;
  size_t OpenStreams() const;

  // BodyLimit is the largest body read.
  size_t BodyLimit() const { return opts_.maxBody; }

 private:
  struct Stream;
  struct InUse;
  enum Outcome : size_t { ok, error, unauthorized, refused, overload, outcomes };

  void work(const HTTPRequest& req, Exchange& ex, const std::shared_ptr<Exchange>& exp);
  void post(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, std::shared_ptr<const Principal> who,
            const base::Context& ctx);
  void postModern(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, base::JSON& msg,
                  std::shared_ptr<const Incoming> in, size_t label);
  void postLegacy(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, std::shared_ptr<LegacySession> ls,
                  std::shared_ptr<const Incoming> in, size_t label, bool opening);
  void openSessionStream(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, const Principal& who);
  void endSession(const HTTPRequest& req, Exchange& ex, const Principal& who);
  // newSession opens a session for `who`, or gives null with `full` saying which bound
  // refused it: every session taken ("all") or those of its caller ("caller").
  std::shared_ptr<LegacySession> newSession(const Principal& who, std::string_view& full);
  std::shared_ptr<LegacySession> findSession(std::string_view id, const Principal& who);
  void dropSession(const std::shared_ptr<LegacySession>& ls);
  void sweep(std::chrono::steady_clock::time_point now);
  void answer(Exchange& ex, size_t label, HTTPResponse r);
  void count(size_t label, Outcome o);
  bool takeStream();
  std::string newID();

  std::shared_ptr<State> st_;
  HTTPOptions opts_;
  FrontDeps deps_;
  std::atomic<bool> draining_{false};
  std::atomic<size_t> questions_{0};  // calls of all sessions that wait for the user

  mutable std::mutex sessionsMu_;
  std::map<std::string, std::shared_ptr<LegacySession>, std::less<>> sessions_;
  std::chrono::steady_clock::time_point lastSweep_{};

  mutable std::mutex streamsMu_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::chrono::steady_clock::time_point lastGreeting_{};
  std::atomic<size_t> openStreams_{0};  // taken by takeStream, given back when a stream goes

  std::vector<std::array<std::atomic<uint64_t>, outcomes>> requests_;  // by method label
  std::atomic<uint64_t> overloads_{0};
};

// acceptable reports whether the Accept header value `accept` admits `type` (an absent
// header admits everything).
bool acceptable(std::string_view accept, std::string_view type);

// loopbackOrigin reports whether an Origin value names a loopback host over http or https.
bool loopbackOrigin(std::string_view origin);

// decodeHeaderValue undoes the "=?base64?...?=" wrapping of an Mcp-Name value; plain
// values come back as they are, a bad wrapping as nullopt.
std::optional<std::string> decodeHeaderValue(std::string_view v);

}  // namespace torv::mcp::internal
