#include "mcp/session.h"

#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

namespace {

constexpr std::string_view latestVersion = "2025-11-25";
constexpr std::string_view supportedVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The one revision that had JSON-RPC batches.
constexpr std::string_view batchVersion = "2025-03-26";
// Elicitation came with 2025-06-18; 2025-11-25 split it into form and url modes.
constexpr std::string_view elicitVersion = "2025-06-18";
constexpr std::string_view modesVersion = "2025-11-25";

// JSON-RPC leaves -32000..-32099 to servers, but MCP clients read codes there as claims of
// newer protocol features; a full queue is an internal error with a text that says why.
constexpr std::string_view busyText = "the adapter is busy: too many calls waiting; try again shortly";
constexpr std::string_view notStartedText = "the adapter is shutting down: the call was not started";

// uriData is the data member of a "resource not found" error.
std::string uriData(std::string_view uri) {
  JSONWriter data;
  data.BeginObject().Key("uri").String(uri).EndObject();
  return data.Take();
}

void optionalString(JSONWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// badCursor reports a cursor we never handed out: every list fits on one page.
bool badCursor(const JSON& params) {
  auto it = params.find("cursor");
  if (it == params.end() || it->is_null()) return false;
  return !it->is_string() || !it->get_ref<const std::string&>().empty();
}

std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void State::notifyToolsChanged() {
  if (!opts.toolsListChanged) return;
  std::lock_guard lk(sessionsMu);
  for (Session* s : sessions) s->NotifyToolsChanged();
}

struct Session::Call {
  uint64_t ticket = 0;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> suppressed{false};
  // reply is how the call's answer leaves; a call withdrawn before it ran still answers
  // nothing through it, so that a batch holding the call is not left waiting for it.
  Reply reply;
  // Guarded by callsMu_: the entry in calls_ while the call waits or runs.
  bool listed = false;
  std::multimap<std::string, std::shared_ptr<Call>>::iterator pos;
};

Session::Session(std::shared_ptr<State> st, base::Context ctx, SessionIO io)
    : st_(std::move(st)), ctx_(std::move(ctx)), io_(std::move(io)), peer_(newPeer()) {
  std::lock_guard lk(st_->sessionsMu);
  st_->sessions.insert(this);
}

Session::~Session() {
  std::lock_guard lk(st_->sessionsMu);
  st_->sessions.erase(this);
}

void Session::log(std::string_view line) const {
  if (io_.log) io_.log(line);
}

void Session::WriteError(int code, std::string_view message) { io_.write(errorLine(nullptr, code, message)); }

void Session::NotifyToolsChanged() {
  if (initialized_.load()) io_.write(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
}

void Session::HandleLine(std::string_view line) {
  if (blank(line)) return;
  auto msg = base::ParseJSON(line);
  if (!msg) {
    std::string text = "parse error: " + msg.error().Text();
    log("handling a message: " + text);
    io_.write(errorLine(nullptr, codeParse, text));
    return;
  }
  if (msg->is_array()) {
    handleBatch(line, *msg);
    return;
  }
  handleValue(line, *msg, [this](std::string answer) {
    if (!answer.empty()) io_.write(std::move(answer));
  });
}

void Session::handleBatch(std::string_view raw, JSON& msgs) {
  if (!initAnswered_ || version_ != batchVersion) {
    io_.write(errorLine(nullptr, codeInvalidRequest, "invalid request: batches are only accepted in a 2025-03-26 session"));
    return;
  }
  auto elems = rawElements(raw);
  if (msgs.empty() || elems.size() != msgs.size()) {
    io_.write(errorLine(nullptr, codeInvalidRequest, "invalid request: empty batch"));
    return;
  }
  // The answers go out as one array once every element has answered (or chosen not to).
  struct Batch {
    std::mutex mu;
    std::vector<std::string> answers;
    size_t left = 0;
  };
  auto batch = std::make_shared<Batch>();
  batch->answers.resize(msgs.size());
  batch->left = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    Reply reply = [this, batch, i](std::string answer) {
      std::string out;
      {
        std::lock_guard lk(batch->mu);
        batch->answers[i] = std::move(answer);
        if (--batch->left > 0) return;
        for (const auto& a : batch->answers) {
          if (a.empty()) continue;
          out += out.empty() ? '[' : ',';
          out += a;
        }
      }
      if (!out.empty()) io_.write(out + "]");
    };
    if (msgs[i].is_array()) {
      reply(errorLine(nullptr, codeInvalidRequest, "invalid request: not a JSON-RPC message"));
    } else {
      handleValue(elems[i], msgs[i], reply);
    }
  }
}

void Session::handleValue(std::string_view raw, JSON& msg, const Reply& reply) {
  if (!msg.is_object()) {
    reply(errorLine(nullptr, codeInvalidRequest, "invalid request: not a JSON-RPC message"));
    return;
  }
  std::optional<RequestID> id;
  if (auto it = msg.find("id"); it != msg.end()) {
    id = parseRequestID(rawMember(raw, "id").value_or(""), *it);
    if (!id) {
      reply(errorLine(nullptr, codeInvalidRequest, "invalid request: id must be a string or an integer"));
      return;
    }
  }
  const RequestID* idp = id ? &*id : nullptr;
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    reply(errorLine(idp, codeInvalidRequest, R"(invalid request: jsonrpc must be "2.0")"));
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    // An answer to one of our requests; it is never answered itself.
    if (msg.contains("result") || msg.contains("error")) {
      handleAnswer(raw, idp, msg);
      reply("");
      return;
    }
    reply(errorLine(idp, codeInvalidRequest, "invalid request: no method"));
    return;
  }
  if (!method->is_string()) {
    reply(errorLine(idp, codeInvalidRequest, "invalid request: method must be a string"));
    return;
  }
  const auto& name = method->get_ref<const std::string&>();
  if (!id) {
    handleNotification(raw, name);
    reply("");
    return;
  }
  JSON noParams = JSON::object();
  auto params = msg.find("params");
  // The size of the message stands for what the request holds while it waits or runs.
  handleRequest(*id, name, params == msg.end() || params->is_null() ? noParams : *params, raw.size(), reply);
}

void Session::handleNotification(std::string_view raw, const std::string& method) {
  if (method == "notifications/initialized") {
    if (initAnswered_) initialized_.store(true);
    return;
  }
  if (method != "notifications/cancelled") return;
  auto params = rawMember(raw, "params");
  if (!params) return;
  auto rawID = rawMember(*params, "requestId");
  if (!rawID) return;
  auto value = base::ParseJSON(*rawID);
  if (!value) return;
  auto id = parseRequestID(*rawID, *value);
  if (!id) return;
  std::vector<std::shared_ptr<Call>> hit;
  {
    std::lock_guard lk(callsMu_);
    auto [first, last] = calls_.equal_range(id->key);
    for (auto it = first; it != last; ++it) hit.push_back(it->second);
  }
  // Cancel outside the lock: the context runs the handler's OnDone callbacks. A call that
  // still waits for a worker leaves the queue at once, so it never runs and its arguments
  // are freed now rather than when a worker gets to it.
  for (auto& c : hit) {
    c->suppressed.store(true);
    if (io_.withdraw && io_.withdraw(c->ticket)) {
      forget(c);
      c->reply("");
    }
    c->cancel();
  }
}

void Session::handleRequest(const RequestID& id, const std::string& method, JSON& params, size_t bytes,
                            const Reply& reply) {
  if (method == "ping") {
    reply(resultLine(id, "{}"));
    return;
  }
  if (method == "initialize") {
    if (!params.is_object()) {
      reply(errorLine(&id, codeInvalidParams, "invalid params: params must be an object"));
      return;
    }
    reply(initialize(id, params));
    return;
  }
  static const std::set<std::string_view> known = {"tools/list",     "tools/call",    "resources/list",
                                                     "resources/templates/list", "resources/read", "prompts/list"};
  if (!known.contains(method)) {
    reply(errorLine(&id, codeMethodNotFound, "unknown method " + quote(method)));
    return;
  }
  if (!params.is_object()) {
    reply(errorLine(&id, codeInvalidParams, "invalid params: params must be an object"));
    return;
  }
  if (!initAnswered_) {
    reply(errorLine(&id, codeInvalidRequest, "method " + quote(method) + " is invalid before initialize"));
    return;
  }
  if (method == "tools/call") {
    callTool(id, params, bytes, reply);
    return;
  }
  if (method == "resources/read") {
    readResource(id, params, bytes, reply);
    return;
  }
  if (badCursor(params)) {
    reply(errorLine(&id, codeInvalidParams, "invalid params: invalid cursor"));
    return;
  }
  if (method == "tools/list") {
    reply(listTools(id));
  } else if (method == "resources/list") {
    reply(listResources(id));
  } else if (method == "resources/templates/list") {
    reply(listTemplates(id));
  } else {
    reply(resultLine(id, R"({"prompts":[]})"));
  }
}

std::string Session::initialize(const RequestID& id, const JSON& params) {
  std::string_view version = latestVersion;
  if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
    for (auto v : supportedVersions) {
      if (v == it->get_ref<const std::string&>()) version = v;
    }
  }
  version_ = std::string(version);
  initAnswered_ = true;
  // Only what the client declared is used. An empty elicitation object means form mode;
  // from 2025-11-25 a client may declare url mode alone, which we cannot use.
  bool form = false;
  if (version == elicitVersion || version == modesVersion) {
    auto caps = params.find("capabilities");
    if (caps != params.end() && caps->is_object()) {
      auto e = caps->find("elicitation");
      if (e != caps->end() && e->is_object()) {
        auto f = e->find("form");
        form = version == elicitVersion || e->empty() || (f != e->end() && f->is_object());
      }
    }
  }
  elicitForm_.store(form);
  elicitModes_.store(version == modesVersion);
  const ServerOptions& o = st_->opts;
  JSONWriter w;
  w.BeginObject().Key("protocolVersion").String(version);
  w.Key("capabilities").BeginObject();
  if (o.resources) w.Key("resources").BeginObject().EndObject();
  w.Key("tools").BeginObject();
  if (o.toolsListChanged) w.Key("listChanged").Bool(true);
  w.EndObject().EndObject();
  w.Key("serverInfo").BeginObject().Key("name").String(st_->impl.name).Key("version").String(st_->impl.version).EndObject();
  optionalString(w, "instructions", o.instructions);
  w.EndObject();
  return resultLine(id, w.Text());
}

std::string Session::listTools(const RequestID& id) {
  JSONWriter w;
  w.BeginObject().Key("tools").BeginArray();
  {
    std::lock_guard lk(st_->mu);
    for (const auto& [name, e] : st_->tools) {
      const Tool& t = e->tool;
      w.BeginObject().Key("name").String(t.name);
      optionalString(w, "description", t.description);
      w.Key("inputSchema").Raw(t.inputSchema);
      w.Key("annotations").BeginObject();
      w.Key("readOnlyHint").Bool(t.annotations.readOnlyHint);
      w.Key("destructiveHint").Bool(t.annotations.destructiveHint);
      w.Key("idempotentHint").Bool(t.annotations.idempotentHint);
      w.Key("openWorldHint").Bool(t.annotations.openWorldHint);
      w.EndObject().EndObject();
    }
  }
  w.EndArray().EndObject();
  return resultLine(id, w.Text());
}

std::string Session::listResources(const RequestID& id) {
  JSONWriter w;
  w.BeginObject().Key("resources").BeginArray();
  {
    std::lock_guard lk(st_->mu);
    for (const auto& e : st_->resources) {
      const Resource& r = e->resource;
      w.BeginObject().Key("uri").String(r.uri).Key("name").String(r.name);
      optionalString(w, "description", r.description);
      optionalString(w, "mimeType", r.mimeType);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  return resultLine(id, w.Text());
}

std::string Session::listTemplates(const RequestID& id) {
  JSONWriter w;
  w.BeginObject().Key("resourceTemplates").BeginArray();
  {
    std::lock_guard lk(st_->mu);
    for (const auto& e : st_->templates) {
      const ResourceTemplate& t = e->tmpl;
      w.BeginObject().Key("uriTemplate").String(t.uriTemplate).Key("name").String(t.name);
      optionalString(w, "description", t.description);
      optionalString(w, "mimeType", t.mimeType);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  return resultLine(id, w.Text());
}

void Session::callTool(const RequestID& id, JSON& params, size_t bytes, const Reply& reply) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    reply(errorLine(&id, codeInvalidParams, "invalid params: missing tool name"));
    return;
  }
  // Arguments that are not an object count as none: the tool then says what it lacks, as
  // a result the agent can act on, instead of a protocol error it may not show.
  JSON args = JSON::object();
  if (auto a = params.find("arguments"); a != params.end() && a->is_object()) args = std::move(*a);
  const auto& toolName = name->get_ref<const std::string&>();
  std::shared_ptr<const ToolEntry> tool;
  {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->tools.find(toolName); it != st_->tools.end()) tool = it->second;
  }
  if (!tool) {
    reply(errorLine(&id, codeInvalidParams, "unknown tool " + quote(toolName)));
    return;
  }
  runCall(
      id, bytes,
      [this, tool, args = std::move(args), id](const base::Context& ctx) {
        CallToolResult r;
        try {
          CallingClientScope scope(peer_.get());
          r = tool->handler(ctx, args);
        } catch (...) {
          // Only reached without RecoverToolPanics; still one failed call, not a dead process.
          return errorLine(&id, codeInternal, "internal error: " + exceptionText(std::current_exception()));
        }
        JSONWriter w;
        w.BeginObject().Key("content").BeginArray();
        w.BeginObject().Key("type").String("text").Key("text").String(r.text).EndObject();
        w.EndArray().Key("isError").Bool(r.isError).EndObject();
        return resultLine(id, w.Text());
      },
      reply);
}

void Session::readResource(const RequestID& id, const JSON& params, size_t bytes, const Reply& reply) {
  auto uriIt = params.find("uri");
  if (uriIt == params.end() || !uriIt->is_string()) {
    reply(errorLine(&id, codeInvalidParams, "invalid params: missing uri"));
    return;
  }
  std::string uri = uriIt->get<std::string>();
  ResourceHandler handler;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& e : st_->resources) {
      if (e->resource.uri == uri) {
        handler = e->handler;
        break;
      }
    }
    for (size_t i = 0; !handler && i < st_->templates.size(); ++i) {
      if (st_->templates[i]->parsed.Matches(uri)) handler = st_->templates[i]->handler;
    }
  }
  if (!handler) {
    reply(errorLine(&id, codeResourceNotFound, "resource not found", uriData(uri)));
    return;
  }
  runCall(
      id, bytes,
      [handler = std::move(handler), uri = std::move(uri), id](const base::Context& ctx) {
        base::Result<ReadResourceResult> r;
        try {
          r = handler(ctx, uri);
        } catch (...) {
          return errorLine(&id, codeInternal, "internal error: " + exceptionText(std::current_exception()));
        }
        if (!r) {
          if (base::As<ResourceNotFound>(r.error())) {
            return errorLine(&id, codeResourceNotFound, r.error().Text(), uriData(uri));
          }
          return errorLine(&id, codeInternal, r.error().Text());
        }
        JSONWriter w;
        w.BeginObject().Key("contents").BeginArray();
        for (const auto& c : r->contents) {
          w.BeginObject().Key("uri").String(c.uri.empty() ? uri : c.uri);
          optionalString(w, "mimeType", c.mimeType);
          w.Key("text").String(c.text).EndObject();
        }
        w.EndArray().EndObject();
        return resultLine(id, w.Text());
      },
      reply);
}

void Session::forget(const std::shared_ptr<Call>& call) {
  std::lock_guard lk(callsMu_);
  if (!call->listed) return;
  calls_.erase(call->pos);
  call->listed = false;
}

void Session::runCall(const RequestID& id, size_t bytes, Work work, const Reply& reply) {
  auto call = std::make_shared<Call>();
  call->ticket = ++lastTicket_;
  std::tie(call->ctx, call->cancel) = base::WithCancel(ctx_);
  call->reply = reply;
  {
    std::lock_guard lk(callsMu_);
    call->pos = calls_.emplace(id.key, call);
    call->listed = true;
  }
  Job job = [this, call, work = std::move(work), reply, id](bool run) mutable {
    std::string answer;
    if (call->suppressed.load()) {
      // Cancelled by the client: no answer at all.
    } else if (!run || call->ctx.IsDone()) {
      // Serving stopped before a worker took the call: it never starts, so that nothing is
      // done on behalf of a client that has gone.
      answer = errorLine(&id, codeInternal, notStartedText);
    } else {
      answer = work(call->ctx);
    }
    work = nullptr;  // the arguments go before the answer is written
    forget(call);
    call->cancel();
    reply(call->suppressed.load() ? std::string() : std::move(answer));
  };
  if (!io_.submit) {
    job(true);
    return;
  }
  Queued q = io_.submit(call->ticket, bytes, std::move(job));
  if (q == Queued::yes) return;
  forget(call);
  call->cancel();
  reply(errorLine(&id, codeInternal, q == Queued::busy ? busyText : notStartedText));
}

}  // namespace torv::mcp::internal
