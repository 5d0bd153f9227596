#pragma once

// The parts of the HTTP front that its sources share: how answers are written, the sink of
// one request, legacy sessions, and what a worker thread is serving.

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/internal/http.h"

namespace torv::mcp::internal {

inline constexpr std::string_view sessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view versionHeader = "MCP-Protocol-Version";
inline constexpr std::string_view jsonType = "application/json";
inline constexpr std::string_view streamType = "text/event-stream";

// The method label of a metric is one of these, never what the client wrote.
inline constexpr std::array<std::string_view, 13> methodLabels = {
    "initialize",     "ping",           "server/discover", "tools/list",           "tools/call",
    "resources/list", "resources/templates/list", "resources/read", "prompts/list", "subscriptions/listen",
    "notification",   "response",       "other"};
inline constexpr size_t otherLabel = methodLabels.size() - 1;

// jsonAnswer is a JSON body with `headers` and its Content-Type.
HTTPResponse jsonAnswer(int status, std::string body, HeaderList headers = {});

// failure is a transport-level refusal: the status, and a JSON-RPC error that says why.
HTTPResponse failure(int status, std::string_view message, const RequestID* id = nullptr, int code = codeInvalidRequest,
                     HeaderList headers = {});

// busyAnswer is 503 with Retry-After and a JSON-RPC error that says why.
HTTPResponse busyAnswer(std::string_view message);

// Sink is where the messages of one request go: held, and answered as one JSON body when
// the request ends; or, once a message must reach the client while the request runs (a
// request of ours to the client) or the answer is a stream, sent as events at once.
// Thread-safe.
class Sink {
 public:
  Sink(std::shared_ptr<Exchange> ex, bool canStream) : ex_(std::move(ex)), canStream_(canStream) {}

  // Write takes one JSON-RPC message.
  void Write(std::string msg);
  // Open starts the stream now, with `extra` headers.
  void Open(HeaderList extra);
  // Greet sends a comment on a stream; false once the stream is gone.
  bool Greet();
  bool Alive() const;
  // Answered reports whether an answer to a request has been written.
  bool Answered() const;
  // FirstIsResult reports whether the first message held is a result (not an error).
  bool FirstIsResult() const;
  // Finish ends the request: a stream is closed (and nullopt returned), or the messages
  // held become the answer.
  std::optional<HTTPResponse> Finish(HeaderList extra);
  void Close();

 private:
  void openLocked(HeaderList extra);
  void closeLocked();

  mutable std::mutex mu_;
  std::shared_ptr<Exchange> ex_;
  const bool canStream_;
  bool streaming_ = false;
  bool ended_ = false;
  bool answered_ = false;
  std::vector<std::string> held_;
};

// LegacySession is a session that an initialize over HTTP opened.
struct LegacySession {
  std::string id;
  std::string binding;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::mutex lineMu;  // the session takes one line at a time

  std::mutex streamMu;
  std::shared_ptr<Sink> stream;  // GET /mcp: what no request of the client is waiting for

  // Guarded by the front's sessionsMu_.
  std::chrono::steady_clock::time_point lastUsed{};
  size_t busy = 0;  // requests in progress

  std::unique_ptr<Session> session;  // last: it goes first, while what its io reaches lives

  // toStream sends a message that no request waits for to the session's stream, if open.
  void toStream(std::string msg);
  // end tells the session that no more input comes and closes its stream.
  void end();
};

// Current is what a worker thread is serving: messages the session `owner` writes on this
// thread belong to the request whose sink it is, and calls it starts run after the
// request's line has been handled, outside the session's line lock.
struct Current {
  const void* owner = nullptr;
  Sink* sink = nullptr;
  std::vector<Job>* deferred = nullptr;
};
inline thread_local Current current;

// CurrentScope sets `current` while it lives.
class CurrentScope {
 public:
  explicit CurrentScope(Current c) : prev_(current) { current = c; }
  ~CurrentScope() { current = prev_; }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;

 private:
  Current prev_;
};

// deferOrRun keeps a call that the session `owner` starts on this thread for runDeferred,
// or runs it at once when this thread serves no request of that session.
Queued deferOrRun(const void* owner, Job job);

// runDeferred runs the calls kept in c.deferred, serving `c`.
void runDeferred(Current c);

struct HTTPFront::Stream {
  std::shared_ptr<Sink> sink;
  std::unique_ptr<Session> session;       // a subscription's own session
  std::weak_ptr<LegacySession> owner;     // the session whose GET stream it is
};

// HTTPFront::InUse holds a legacy session in use by one request; when it goes, the session
// is idle from then on.
struct HTTPFront::InUse {
  HTTPFront* front;
  LegacySession* ls;
  ~InUse();
};

}  // namespace torv::mcp::internal
