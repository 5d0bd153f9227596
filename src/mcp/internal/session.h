#pragma once

// The framework's inner parts, shared by its sources, its tests and the fuzz target. Not
// part of the API that programs code against.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "mcp/internal/jsonrpc.h"
#include "mcp/server.h"
#include "mcp/internal/uritemplate.h"

namespace torv::mcp::internal {

struct ToolEntry {
  Tool tool;
  ToolHandler handler;  // wrapped by the middleware
};

struct ResourceEntry {
  Resource resource;
  ResourceHandler handler;
};

struct TemplateEntry {
  ResourceTemplate tmpl;
  URITemplate parsed;
  ResourceHandler handler;
};

class Session;

// Incoming is what the transport knows of the request a line came in with, beyond the line.
// Over stdio there is none; over HTTP every request brings its own.
struct Incoming {
  // principal is who the request authenticated as: tools/list shows what it Lists, and a
  // call of a tool it does not Admit fails as a call of an unknown tool does.
  std::shared_ptr<const Principal> principal;
  // canStream says whether a request to the client can reach it while the call runs (an
  // answer streamed as events); without it the handler's client cannot elicit.
  bool canStream = true;
  // ctx, when set, is the request's own context (its time limit, its client's departure),
  // which its call's context ends with; otherwise the session's.
  std::optional<base::Context> ctx;
};

// validTraceParent reports whether `s` is a W3C traceparent of version 00 with non-zero
// trace and parent ids, in lowercase hex.
bool validTraceParent(std::string_view s);

// RequestClient is the client of one call as its handler sees it: `base` (the session's
// peer, or the stateless request's client) with who sent the call and its trace context.
class RequestClient : public Client {
 public:
  RequestClient(Client* base, std::shared_ptr<const Incoming> in, std::string traceParent)
      : base_(base), in_(std::move(in)), trace_(std::move(traceParent)) {}
  bool CanElicit() const override { return base_->CanElicit() && (!in_ || in_->canStream); }
  base::Result<ElicitResult> Elicit(const base::Context& ctx, std::string_view message, std::string_view requestedSchema,
                                    std::chrono::milliseconds limit) override;
  bool Stateless() const override { return base_->Stateless(); }
  const RetryInput* Retry() const override { return base_->Retry(); }
  const Principal* Caller() const override { return in_ ? in_->principal.get() : nullptr; }
  std::string_view TraceParent() const override { return trace_; }

 private:
  Client* base_;
  std::shared_ptr<const Incoming> in_;
  std::string trace_;
};

// elicitResultFrom reads the client's answer to an elicitation.
base::Result<ElicitResult> elicitResultFrom(base::JSON result);

// CallingClientScope makes `c` the calling client of this thread (CallingClient()) while
// it lives.
class CallingClientScope {
 public:
  explicit CallingClientScope(Client* c);
  ~CallingClientScope();
  CallingClientScope(const CallingClientScope&) = delete;
  CallingClientScope& operator=(const CallingClientScope&) = delete;

 private:
  Client* prev_;
};

// State is what a Server owns, shared with its sessions.
struct State {
  Implementation impl;
  ServerOptions opts;

  mutable std::mutex mu;  // guards the three tables
  std::map<std::string, std::shared_ptr<const ToolEntry>> tools;
  std::vector<std::shared_ptr<const ResourceEntry>> resources;
  std::vector<std::shared_ptr<const TemplateEntry>> templates;

  // Held while notifying, so that a session cannot go away meanwhile; never taken
  // together with `mu`.
  std::mutex sessionsMu;
  std::set<Session*> sessions;

  void notifyToolsChanged();
};

// Access reaches a Server's state, for sessions that run without stdio (tests, fuzzing).
struct Access {
  static std::shared_ptr<State> state(const Server& s) { return s.st_; }
};

// Job is one call handed to a worker. job(true) runs it; job(false) tells it that it will
// never run (serving stopped before a worker took it), so it only answers that. A job that
// is refused or withdrawn is destroyed without either.
using Job = std::move_only_function<void(bool run)>;

// Queued is what became of a job handed to the transport.
enum class Queued {
  yes,       // it waits for a worker or runs
  busy,      // no room for it now: too many calls, or too many bytes, in progress
  stopping,  // serving ends; no more jobs are taken
};

// SessionIO is how a session reaches its transport.
struct SessionIO {
  // write sends one message (no newline); thread-safe.
  std::function<void(std::string)> write;
  // submit hands a job to a worker and never waits. `ticket` names it for withdraw;
  // `bytes` is the size of its request, held against the transport's budget until the
  // job ends. An empty submit runs jobs inline.
  std::function<Queued(uint64_t ticket, size_t bytes, Job job)> submit;
  // log writes one failure line; may be empty.
  std::function<void(std::string_view)> log;
  // withdraw takes the job `ticket` back if no worker has taken it yet and destroys it;
  // true when it did. May be empty.
  std::function<bool(uint64_t ticket)> withdraw;
  // questions bounds the calls that wait for the user's answer at once; 0 leaves only
  // MaxOutgoing. A waiting call holds its worker, so the transport keeps this below its
  // workers.
  size_t questions = 0;
  // sharedQuestions, when set, counts those calls instead of the session's own count, so
  // that sessions sharing one set of workers share the bound.
  std::atomic<size_t>* sharedQuestions = nullptr;
};

// ignoreSIGPIPE sets SIGPIPE to be ignored when it has its default action, so that a peer
// gone while an answer is written (a closed stdout, a dropped connection) is an error of the
// write and not the end of the process. Both transports call it before serving.
void ignoreSIGPIPE();

// Session is the protocol state of one client: it turns input lines into answers. Lines
// come from one thread at a time; answers of tools/call and resources/read are produced on
// the submitted jobs.
class Session {
 public:
  Session(std::shared_ptr<State> st, base::Context ctx, SessionIO io);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // HandleLine handles one input line without its line end; `in` is what the transport
  // knows of the request it came with (nullptr over stdio).
  void HandleLine(std::string_view line, std::shared_ptr<const Incoming> in = nullptr);
  // WriteError sends an error answer without id (for failures of the transport itself,
  // such as an oversized line).
  void WriteError(int code, std::string_view message);
  // NotifyToolsChanged sends notifications/tools/list_changed if the client is initialized.
  void NotifyToolsChanged();
  // EndOfInput tells the session that no more lines come: requests to the client that wait
  // for an answer fail at once, and later ones are refused.
  void EndOfInput();
  // Request sends the request `method` with `params` (a JSON object text) to the client
  // and waits for its answer: the result object, or an error for an error answer, the
  // end of `ctx` (ctx.Err()), the end of input, or `limit` passing (carries NoAnswer).
  // Called from the call threads, never from the line thread.
  base::Result<base::JSON> Request(const base::Context& ctx, std::string_view method, std::string_view params,
                                   std::chrono::milliseconds limit);
  // ClientView is this session's client as tool handlers see it.
  Client& ClientView();

 private:
  struct Call;
  struct Outgoing;
  struct Req;
  struct Method;
  friend struct Method;
  class Peer;
  using Reply = std::function<void(std::string)>;  // every message gets exactly one call; "" = no answer

  using Work = std::move_only_function<std::string(const base::Context&)>;

  // The parsed messages are taken apart, not copied: a call keeps the one parsed form of
  // its arguments until it ends.
  void handleValue(std::string_view raw, base::JSON& msg, const Reply& reply);
  void handleBatch(std::string_view raw, base::JSON& msgs);
  void handleNotification(std::string_view raw, const std::string& method);
  // Each request is served by one of two fronts: the legacy session that initialize opens,
  // or the stateless era whose requests carry their own _meta. Both look the method up in
  // one table (session.cpp) and answer through their Front.
  void handleRequest(const RequestID& id, const std::string& method, base::JSON& params, size_t bytes,
                     const Reply& reply);
  static const Method* findMethod(std::string_view name);
  void serveLegacy(Req& r, const std::string& method);
  void serveModern(Req& r, const std::string& method);
  void ping(Req& r);
  void initialize(Req& r);
  void discover(Req& r);
  void listTools(Req& r);
  void listResources(Req& r);
  void listTemplates(Req& r);
  void listPrompts(Req& r);
  void callTool(Req& r);
  void readResource(Req& r);
  void listen(Req& r);
  void runCall(const Req& r, Work work);
  void forget(const std::shared_ptr<Call>& call);
  void handleAnswer(std::string_view raw, const RequestID* id, base::JSON& msg);
  std::unique_ptr<Client> newPeer();
  void log(std::string_view line) const;

  std::shared_ptr<State> st_;
  base::Context ctx_;
  SessionIO io_;

  // Set by the line thread only.
  bool initAnswered_ = false;
  std::string version_;
  std::atomic<bool> initialized_{false};

  uint64_t lastTicket_ = 0;  // line thread only
  std::shared_ptr<const Incoming> in_;  // of the line being handled; line thread only

  std::mutex callsMu_;
  std::multimap<std::string, std::shared_ptr<Call>> calls_;  // waiting or running, by id key

  // What the client declared at initialize, read by the call threads.
  std::atomic<bool> elicitForm_{false};
  std::atomic<bool> elicitModes_{false};  // the version names modes: send "mode":"form"
  std::atomic<size_t> questions_{0};       // calls waiting for the user's answer

  std::mutex outMu_;  // guards the three below
  std::map<std::string, std::shared_ptr<Outgoing>> outgoing_;  // waiting for answers, by id
  uint64_t lastOutgoing_ = 0;
  bool inputEnded_ = false;
  std::unique_ptr<Client> peer_;  // made by newPeer

  // Open subscriptions/listen streams that asked for tool list changes: id key to the id's
  // text, which tags each notification. Bounded by MaxSubscriptions.
  std::mutex subsMu_;
  std::map<std::string, std::string> subs_;
};

// MaxSubscriptions is how many subscriptions/listen streams one client may hold open.
inline constexpr size_t MaxSubscriptions = 16;

}  // namespace torv::mcp::internal
