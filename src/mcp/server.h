#pragma once

// Our MCP server framework: tools, resources and templates, both protocol eras over one
// table of methods, stdio serving with a bounded worker pool, and requests to the client.
// Uses base only; knows nothing of the tools it serves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace torv::mcp {

// Implementation names the server in the initialize answer ("serverInfo").
struct Implementation {
  std::string name;
  std::string version;
};

// ToolAnnotations are the four behaviour hints of a tool; all four are always written.
// The defaults are the protocol's own (a tool is assumed to write, destroy and reach out).
struct ToolAnnotations {
  bool readOnlyHint = false;
  bool destructiveHint = true;
  bool idempotentHint = false;
  bool openWorldHint = true;
};

// Tool describes one tool. inputSchema is a JSON object text whose root has "type":"object";
// a compact text is sent to clients byte for byte (white space between tokens is removed).
// name matches ^[a-zA-Z0-9_-]{1,64}$.
struct Tool {
  std::string name;
  std::string description;
  std::string inputSchema;
  ToolAnnotations annotations;
};

// InputRequest is the question of an interim answer of the stateless era: an elicitation
// in form mode that the client puts to the user before it calls the tool again.
struct InputRequest {
  std::string message;
  std::string requestedSchema;  // a flat object schema, JSON object text
};

// InputRequired is a tool's interim answer in the stateless era (resultType
// "input_required"): the client asks `request` under `key`, then calls the tool again with
// the same arguments, the answer under `key` in inputResponses, and `requestState` as it
// was. The state passes through the client: the tool must be able to verify it alone.
struct InputRequired {
  std::string key;
  InputRequest request;
  std::string requestState;
};

// CallToolResult is a tool's answer: one text content item and the error flag. A failure
// inside a tool is a result with isError set, never a protocol error. inputRequired, in a
// call of the stateless era, is answered instead of the text; elsewhere it is ignored.
struct CallToolResult {
  std::string text;
  bool isError = false;
  std::optional<InputRequired> inputRequired = std::nullopt;
};

// ToolHandler runs one call. `ctx` ends when the client cancels the call or serving stops;
// `arguments` is always an object ({} when the client sent none or sent something other
// than an object). Handlers run on the worker threads, several at once, and must be
// thread-safe.
using ToolHandler = std::function<CallToolResult(const base::Context& ctx, const base::JSON& arguments)>;

// ElicitResult is the user's answer to an elicitation: action is "accept", "decline" or
// "cancel"; content is the submitted form (an object, empty when the client sent none).
struct ElicitResult {
  std::string action;
  base::JSON content;
};

// RetryInput is what a call of the stateless era carries when it retries an input_required
// answer: the requestState handed back and the answers by key.
struct RetryInput {
  std::string requestState;
  base::JSON inputResponses = base::JSON::object();
  // Answer is the answer under `key`; an error when there is none or it is not an
  // elicitation result (action "accept", "decline" or "cancel").
  base::Result<ElicitResult> Answer(std::string_view key) const;
};

// NoAnswer is the payload of the error of a request to the client that got no answer
// within its time limit.
struct NoAnswer {};

// Principal is who a request over HTTP authenticated as. The program makes one per HTTP
// request (HTTPOptions::authenticate); the framework carries it to the handlers
// (Client::Caller) and asks it what the request may list and call. Thread-safe; immutable.
class Principal {
 public:
  virtual ~Principal() = default;
  // Lists reports whether tools/list shows the tool `name` to this principal.
  virtual bool Lists(std::string_view name) const = 0;
  // Admits reports whether this principal may call the tool `name`; a call it does not
  // admit fails exactly as a call of an unknown tool does.
  virtual bool Admits(std::string_view name) const = 0;
  // Binding names the principal without revealing its secret (a hash of its token): a
  // legacy session opened under one binding is served for requests of that binding only.
  virtual std::string Binding() const = 0;
};

// Client is the client of a tool call, reached from inside its handler through
// CallingClient(). Thread-safe.
class Client {
 public:
  virtual ~Client() = default;
  // CanElicit reports whether the client declared form elicitation at initialize and the
  // negotiated protocol version has elicitation (2025-06-18 and later).
  virtual bool CanElicit() const = 0;
  // Elicit asks the user through the client (elicitation/create with `message` and the
  // flat object schema `requestedSchema`, a JSON object text) and waits for the answer.
  // The wait ends with the answer, with `ctx` (gives ctx.Err()), with the end of the
  // client's input, or after `limit` (an error carrying NoAnswer); a request left
  // unanswered is cancelled towards the client. Errors also for a client that did not
  // declare elicitation, an error answer, an answer that is no elicitation result or
  // larger than MaxAnswerBytes, and too many requests already waiting.
  virtual base::Result<ElicitResult> Elicit(const base::Context& ctx, std::string_view message,
                                            std::string_view requestedSchema, std::chrono::milliseconds limit) = 0;
  // Stateless reports whether the call is a request of the stateless era (2026-07-28).
  // There nothing is sent to the client and Elicit fails: a handler asks by answering
  // InputRequired, where CanElicit says that the request declared form elicitation.
  virtual bool Stateless() const { return false; }
  // Retry is, for a stateless call that retries an input_required answer, what the client
  // brought back; nullptr otherwise. Valid while the handler runs.
  virtual const RetryInput* Retry() const { return nullptr; }
  // Caller is the principal the request was authenticated as over HTTP; nullptr on stdio.
  virtual const Principal* Caller() const { return nullptr; }
  // TraceParent is the W3C trace context the request carried in _meta["traceparent"] when
  // it is well-formed (version 00, non-zero ids); empty otherwise.
  virtual std::string_view TraceParent() const { return {}; }
};

// MaxAnswerBytes is the largest answer to a request of ours that is read; MaxOutgoing is
// how many requests to one client may wait for their answers at once.
inline constexpr size_t MaxAnswerBytes = size_t{64} << 10;
inline constexpr size_t MaxOutgoing = 32;

// CallingClient is the client whose tools/call runs on this thread while its handler runs,
// or nullptr (outside a handler, and on threads a handler starts).
Client* CallingClient();

// ToolMiddleware wraps the handler of the tool `toolName` when the tool is added and returns
// the handler that the server calls instead.
using ToolMiddleware = std::function<ToolHandler(const std::string& toolName, ToolHandler next)>;

// RecoverToolPanics is the middleware that turns an exception escaping a handler into an
// error result of that one call with the text "panic recovered in <tool> tool handler:
// <what()>", so that one failing call never ends the process.
ToolMiddleware RecoverToolPanics();

// Resource is a fixed resource listed by resources/list. Empty description and mimeType
// are left out of the listing.
struct Resource {
  std::string uri;
  std::string name;
  std::string description;
  std::string mimeType;
};

// ResourceTemplate is a resource family listed by resources/templates/list. uriTemplate is
// an RFC 6570 level-1 template: literal text and {name} expressions; an expression matches
// any run of characters other than '/', the empty one included (the expansion of "").
struct ResourceTemplate {
  std::string uriTemplate;
  std::string name;
  std::string description;
  std::string mimeType;
};

// ResourceContents is one text item of a read answer. An empty uri is filled with the
// requested URI; an empty mimeType is left out.
struct ResourceContents {
  std::string uri;
  std::string mimeType;
  std::string text;
};

// ReadResourceResult is the answer to resources/read.
struct ReadResourceResult {
  std::vector<ResourceContents> contents;
};

// ResourceNotFound is the payload that marks a read handler's error as "no such resource":
// the read then fails with -32002, the error's own text and data {"uri"}, as a read of a URI
// that nothing serves does.
struct ResourceNotFound {};

// NotFound is an error carrying ResourceNotFound with the text `text`.
inline base::Error NotFound(std::string text) { return base::Error::Typed(ResourceNotFound{}, std::move(text)); }

// ResourceHandler reads the resource `uri` (exactly as the client asked for it). An error
// fails the read with a JSON-RPC error whose message is the error's text: -32002 when the
// error carries ResourceNotFound, else -32603. Runs on the worker threads; must be
// thread-safe.
using ResourceHandler = std::function<base::Result<ReadResourceResult>(const base::Context& ctx, const std::string& uri)>;

// ServerOptions are the server's capabilities and behaviour.
struct ServerOptions {
  // instructions is returned in the initialize and server/discover answers; left out when
  // empty.
  std::string instructions;
  // toolsListChanged advertises "tools":{"listChanged":true} and enables the notification.
  bool toolsListChanged = true;
  // resources advertises "resources":{} (no subscriptions, no list changes).
  bool resources = true;
  // toolMiddleware wraps every tool handler, the first entry outermost.
  std::vector<ToolMiddleware> toolMiddleware;
  // listTTL is how long a client of the stateless era may keep a list or a read (ttlMs);
  // the lists depend on the token's scope, so they are never shared between clients.
  std::chrono::milliseconds listTTL{0};
};

// StdioOptions tune RunStdio.
struct StdioOptions {
  // errorLogger receives the framework's own failure lines (reading input, a message that
  // could not be handled, writing an answer), without a newline. May be empty.
  std::function<void(std::string_view)> errorLogger;
  int inFD = 0;
  int outFD = 1;
  // workers run tools/call and resources/read. The reader never waits for them: a call
  // that finds `queue` calls already waiting for a worker, or that would bring the request
  // text of the calls waiting or running past `callBytes`, is answered at once with an
  // internal error (-32603) saying that the adapter is busy. A call that arrives while no
  // other is in progress is always taken.
  int workers = 5;
  size_t queue = 100;
  size_t callBytes = size_t{8} << 20;
  // questions is how many calls may wait for the user's answer (an elicitation) at once.
  // Such a call holds its worker until the user answers, so this stays well below
  // `workers`: reads and other calls then always find one. A further question is not
  // asked; its call fails at once with a text that says why. 0 bounds them only by
  // MaxOutgoing.
  size_t questions = 2;
  // maxLine is the longest input line accepted; a longer one is skipped and answered with
  // an error. A parsed line takes several times its size, so this bounds the reader's peak.
  size_t maxLine = size_t{4} << 20;
};


// AuthRefusal is why a request over HTTP is not served: the status (401 or 403), the
// WWW-Authenticate header's value (set for 401) and a short text for the body. Neither may
// carry the token.
struct AuthRefusal {
  int status = 401;
  std::string wwwAuthenticate;
  std::string message;
};

// HTTPHeader looks a request header up by name (case-insensitive); "" when absent.
using HTTPHeader = std::function<std::string_view(std::string_view name)>;

// Authenticator decides who an HTTP request to /mcp comes from, from its headers
// (Authorization first of all). It may reach the network (a token's scope), so it runs on
// a worker, never on the thread that reads connections, and ends with `ctx`.
using Authenticator = std::function<std::variant<std::shared_ptr<const Principal>, AuthRefusal>(
    const base::Context& ctx, const HTTPHeader& header)>;

// HTTPOptions tune RunHTTP. Every bound is a bound: past it a request gets its HTTP answer
// at once and the other clients are served on.
struct HTTPOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;                       // 0: any free port (see onListening)
  std::string tlsCertPEM, tlsKeyPEM;       // both set: HTTPS; both empty: plain HTTP
  Authenticator authenticate;              // required
  // allowedOrigins are the Origin values accepted besides those of a loopback host; a
  // request with another Origin is refused (403). A request without Origin is accepted.
  std::vector<std::string> allowedOrigins;
  int workers = 8;                         // run the requests (authentication included)
  size_t queue = 64;                       // requests waiting for a worker; past it 503
  size_t maxBody = size_t{4} << 20;        // larger bodies: 413
  size_t maxConnections = 1024;
  std::chrono::milliseconds requestLimit{std::chrono::seconds(60)};  // per request
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};     // silent connection
  size_t maxSessions = 1000;               // legacy sessions (Mcp-Session-Id)
  // maxSessionsPerCaller bounds the legacy sessions of one binding (one token), so that
  // one caller cannot take every session from the others.
  size_t maxSessionsPerCaller = 100;
  std::chrono::milliseconds sessionIdle{std::chrono::minutes(30)};
  size_t maxStreams = 256;                 // open event streams, all sessions together
  bool metrics = false;                    // serve GET /metrics
  // metricsExtra is Prometheus text appended to the framework's own at GET /metrics.
  std::function<std::string()> metricsExtra;
  std::function<void(std::string_view)> errorLogger;
  // onListening is called once the socket listens, with the port it got.
  std::function<void(uint16_t port)> onListening;
};

namespace internal {
struct State;
struct Access;
}

// Server is an MCP server: tools, resources and resource templates, served over stdio.
// All methods are thread-safe; tools may be added and removed while serving.
class Server {
 public:
  Server(Implementation impl, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // AddTools adds (or replaces, by name) a batch of tools. Every tool is checked first: an
  // invalid name or input schema, or an empty handler, refuses the whole batch with an
  // error and changes nothing. A non-empty batch sends one notifications/tools/list_changed
  // to every client that has sent notifications/initialized, and one to every open
  // subscriptions/listen stream that asked for tool list changes.
  base::Error AddTools(std::vector<std::pair<Tool, ToolHandler>> tools);

  // RemoveTools removes the named tools; names that are not registered are ignored. When
  // at least one was registered, one notifications/tools/list_changed goes to every
  // initialized client and every stream that asked for it. A call already running on a removed tool finishes normally.
  void RemoveTools(const std::vector<std::string>& names);

  // ToolNames is the names of the registered tools in ascending byte order.
  std::vector<std::string> ToolNames() const;

  // AddResource adds a fixed resource (listed in the order added). An empty uri, name or
  // handler is an error.
  base::Error AddResource(Resource resource, ResourceHandler handler);

  // AddResourceTemplate adds a resource template. A template that is not level 1 (an
  // operator such as {+x}, an unclosed brace, an empty name) is an error. A read is routed
  // to a fixed resource of that exact URI first, then to the first matching template.
  base::Error AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler);

  // RunStdio serves one client on opts.inFD/opts.outFD until the input ends (returns no
  // error once the calls in progress have answered), `ctx` ends (stops reading, waits for
  // the calls in progress, whose contexts end too, and returns ctx.Err(), e.g.
  // base::Canceled()), or reading or writing fails (returns that error, for instance when
  // the client closed its end of stdout). However serving ends, calls still waiting for a
  // worker never start; each is answered with an internal error saying so. SIGPIPE is set to be ignored if it has its
  // default action, so that a closed stdout is an error and not the end of the process.
  // The fds are neither closed nor changed.
  base::Error RunStdio(const base::Context& ctx, StdioOptions opts = {});

  // RunHTTP serves MCP's Streamable HTTP transport at /mcp (requests of 2026-07-28 without
  // a session, and legacy sessions with Mcp-Session-Id), GET /healthz and, when asked for,
  // GET /metrics, until `ctx` ends: then it stops accepting, lets the requests in progress
  // finish within requestLimit, and returns ctx.Err(). Errors: the address cannot be
  // bound, the TLS certificate or key is unusable.
  base::Error RunHTTP(const base::Context& ctx, HTTPOptions opts);

 private:
  friend struct internal::Access;
  std::shared_ptr<internal::State> st_;
};

// ReserveStdout keeps stdout for the protocol: it duplicates fd 1 (close-on-exec) and points
// fd 1 at stderr, so that a stray print cannot corrupt the message stream. Returns the fd
// to pass as StdioOptions::outFD. Call it once, before any other thread writes to stdout.
base::Result<int> ReserveStdout();

}  // namespace torv::mcp
