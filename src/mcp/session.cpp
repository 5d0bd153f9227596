#include "mcp/session.h"

#include <cmath>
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

constexpr int codeParse = -32700;
constexpr int codeInvalidRequest = -32600;
constexpr int codeMethodNotFound = -32601;
constexpr int codeInvalidParams = -32602;
constexpr int codeInternal = -32603;
constexpr int codeResourceNotFound = -32002;

// JSON-RPC leaves -32000..-32099 to servers, but MCP clients read codes there as claims of
// newer protocol features; a full queue is an internal error with a text that says why.
constexpr std::string_view busyText = "the adapter is busy: too many calls waiting; try again shortly";
constexpr std::string_view notStartedText = "the adapter is shutting down: the call was not started";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// skipString expects s[i] == '"' and returns the index after the closing quote.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

std::string quote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::string errorLine(const RequestID* id, int code, std::string_view message, std::string_view data = {}) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (id) w.Key("id").Raw(id->json);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message);
  if (!data.empty()) w.Key("data").Raw(data);
  w.EndObject().EndObject();
  return w.Take();
}

// uriData is the data member of a "resource not found" error.
std::string uriData(std::string_view uri) {
  JSONWriter data;
  data.BeginObject().Key("uri").String(uri).EndObject();
  return data.Take();
}

std::string resultLine(const RequestID& id, std::string_view result) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id.json).Key("result").Raw(result).EndObject();
  return w.Take();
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

std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  i = skipSpace(obj, i + 1);
  std::optional<std::string_view> found;
  while (i < obj.size() && obj[i] == '"') {
    size_t keyEnd = skipString(obj, i);
    if (keyEnd < i + 2) break;
    std::string_view k = obj.substr(i + 1, keyEnd - i - 2);
    bool match = k == key;
    if (!match && k.find('\\') != std::string_view::npos) {
      auto decoded = base::ParseJSON(obj.substr(i, keyEnd - i));
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(obj, keyEnd);
    if (i >= obj.size() || obj[i] != ':') break;
    i = skipSpace(obj, i + 1);
    size_t valueEnd = skipValue(obj, i);
    if (match) found = obj.substr(i, valueEnd - i);
    i = skipSpace(obj, valueEnd);
    if (i >= obj.size() || obj[i] != ',') break;
    i = skipSpace(obj, i + 1);
  }
  return found;
}

std::vector<std::string_view> rawElements(std::string_view arr) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return out;
  i = skipSpace(arr, i + 1);
  while (i < arr.size() && arr[i] != ']') {
    size_t end = skipValue(arr, i);
    if (end == i) break;
    out.push_back(arr.substr(i, end - i));
    i = skipSpace(arr, end);
    if (i >= arr.size() || arr[i] != ',') break;
    i = skipSpace(arr, i + 1);
  }
  return out;
}

std::optional<RequestID> parseRequestID(std::string_view raw, const JSON& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    return RequestID{quote(s), "s" + s};
  }
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // The parsed value is a double; echo the client's own digits so that integers beyond
  // 2^53 come back unchanged. Within 2^53 the key is the value, so 7 and 7.0 are one id.
  std::string text = raw.empty() ? base::FormatNumber(d) : std::string(raw);
  std::string key = std::fabs(d) < 9007199254740992.0 ? "n" + base::FormatNumber(d) : "n" + text;
  return RequestID{std::move(text), std::move(key)};
}

base::Result<URITemplate> URITemplate::Parse(std::string_view tmpl) {
  URITemplate t;
  t.parts_.emplace_back();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '}') return base::Fail(fmt::format("uri template {}: '}}' without '{{'", quote(tmpl)));
    if (c != '{') {
      t.parts_.back() += c;
      continue;
    }
    size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos) return base::Fail(fmt::format("uri template {}: unclosed '{{'", quote(tmpl)));
    std::string_view name = tmpl.substr(i + 1, close - i - 1);
    if (name.empty()) return base::Fail(fmt::format("uri template {}: empty expression", quote(tmpl)));
    for (char n : name) {
      bool ok = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_';
      if (!ok) {
        return base::Fail(fmt::format("uri template {}: only simple {{name}} expressions are supported", quote(tmpl)));
      }
    }
    t.parts_.emplace_back();
    i = close;
  }
  return t;
}

bool URITemplate::Matches(std::string_view uri) const {
  // Backtracking over the literal parts; templates hold one or two expressions.
  auto match = [&](auto& self, size_t k, size_t pos) -> bool {
    const std::string& part = parts_[k];
    if (uri.substr(pos, part.size()) != part) return false;
    pos += part.size();
    if (k + 1 == parts_.size()) return pos == uri.size();
    for (size_t end = pos; end <= uri.size(); ++end) {
      if (end > pos && uri[end - 1] == '/') break;
      if (self(self, k + 1, end)) return true;
    }
    return false;
  };
  return match(match, 0, 0);
}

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
  if (skipSpace(line, 0) == line.size()) return;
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
