// The one table of methods, and what each does. A method reads its request and answers
// through the request's Front, so that it is written once for both eras.

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/internal/era.h"

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

namespace {

// Elicitation came with 2025-06-18; 2025-11-25 split it into form and url modes.
constexpr std::string_view elicitVersion = "2025-06-18";
constexpr std::string_view modesVersion = "2025-11-25";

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

// retryInput reads what a stateless tools/call brings back from an input_required answer:
// nothing when it carries neither member.
base::Result<std::optional<RetryInput>> retryInput(const JSON& params) {
  auto state = params.find("requestState");
  auto answers = params.find("inputResponses");
  if (state == params.end() && answers == params.end()) return std::optional<RetryInput>{};
  RetryInput in;
  if (state != params.end()) {
    if (!state->is_string()) return base::Fail("invalid params: requestState must be a string");
    in.requestState = state->get<std::string>();
  }
  if (answers != params.end()) {
    if (!answers->is_object()) return base::Fail("invalid params: inputResponses must be an object");
    in.inputResponses = *answers;
  }
  return std::optional<RetryInput>{std::move(in)};
}

void capabilities(JSONWriter& w, const ServerOptions& o) {
  w.Key("capabilities").BeginObject();
  if (o.resources) w.Key("resources").BeginObject().EndObject();
  w.Key("tools").BeginObject();
  if (o.toolsListChanged) w.Key("listChanged").Bool(true);
  w.EndObject().EndObject();
}

}  // namespace

// Legacy is where a method stands in a legacy session.
enum class Legacy {
  none,       // unknown there
  anytime,    // any params, before initialize too
  handshake,  // opens the session
  session,    // after initialize
};

struct Session::Method {
  std::string_view name;
  Legacy legacy;
  bool modern;       // served to stateless requests
  bool cacheable;    // its modern result carries ttlMs and cacheScope
  void (Session::*serve)(Req&);
};

const Session::Method* Session::findMethod(std::string_view name) {
  // clang-format off
  static constexpr Method methods[] = {
      //  method                      legacy               modern  cacheable
      {"initialize",               Legacy::handshake, false, false, &Session::initialize},
      {"ping",                     Legacy::anytime,   false, false, &Session::ping},
      {"server/discover",          Legacy::none,      true,  true,  &Session::discover},
      {"tools/list",               Legacy::session,   true,  true,  &Session::listTools},
      {"tools/call",               Legacy::session,   true,  false, &Session::callTool},
      {"resources/list",           Legacy::session,   true,  true,  &Session::listResources},
      {"resources/templates/list", Legacy::session,   true,  true,  &Session::listTemplates},
      {"resources/read",           Legacy::session,   true,  true,  &Session::readResource},
      {"prompts/list",             Legacy::session,   true,  true,  &Session::listPrompts},
      {"subscriptions/listen",     Legacy::none,      true,  false, &Session::listen},
  };
  // clang-format on
  for (const auto& m : methods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void Session::handleRequest(const RequestID& id, const std::string& method, JSON& params, size_t bytes,
                            const Reply& reply) {
  Req r{id, params, bytes, reply, Front{}, ModernMeta{}, in_};
  // initialize is the legacy handshake whatever its _meta says.
  if (method != "initialize") {
    auto era = readModernMeta(params);
    if (auto* e = std::get_if<MetaError>(&era)) {
      reply(errorLine(&id, e->code, e->message, e->data));
      return;
    }
    if (auto* m = std::get_if<ModernMeta>(&era)) {
      r.front = Front{st_.get(), true};
      r.meta = *m;
      serveModern(r, method);
      return;
    }
  }
  serveLegacy(r, method);
}

void Session::serveLegacy(Req& r, const std::string& method) {
  const Method* m = findMethod(method);
  if (!m || m->legacy == Legacy::none) {
    r.reply(errorLine(&r.id, codeMethodNotFound, "unknown method " + quote(method)));
    return;
  }
  if (m->legacy != Legacy::anytime) {
    if (!r.params.is_object()) {
      r.reply(errorLine(&r.id, codeInvalidParams, "invalid params: params must be an object"));
      return;
    }
    if (m->legacy == Legacy::session && !initAnswered_) {
      r.reply(errorLine(&r.id, codeInvalidRequest, "method " + quote(method) + " is invalid before initialize"));
      return;
    }
  }
  (this->*m->serve)(r);
}

void Session::serveModern(Req& r, const std::string& method) {
  const Method* m = findMethod(method);
  if (!m || !m->modern) {
    r.reply(r.front.error(r.id, codeMethodNotFound, "unknown method " + quote(method)));
    return;
  }
  (this->*m->serve)(r);
}

void Session::ping(Req& r) { r.reply(resultLine(r.id, "{}")); }

void Session::initialize(Req& r) {
  std::string_view version = legacyVersions.front();
  if (auto it = r.params.find("protocolVersion"); it != r.params.end() && it->is_string()) {
    for (auto v : legacyVersions) {
      if (v == it->get_ref<const std::string&>()) version = v;
    }
  }
  version_ = std::string(version);
  initAnswered_ = true;
  // Only what the client declared is used. An empty elicitation object means form mode;
  // from 2025-11-25 a client may declare url mode alone, which we cannot use.
  bool form = false;
  if (version == elicitVersion || version == modesVersion) {
    auto caps = r.params.find("capabilities");
    if (caps != r.params.end() && caps->is_object()) {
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
  capabilities(w, o);
  w.Key("serverInfo").BeginObject().Key("name").String(st_->impl.name).Key("version").String(st_->impl.version).EndObject();
  optionalString(w, "instructions", o.instructions);
  w.EndObject();
  r.reply(resultLine(r.id, w.Text()));
}

void Session::discover(Req& r) {
  JSONWriter w;
  w.BeginObject().Key("supportedVersions").Raw(supportedVersionsJSON());
  capabilities(w, st_->opts);
  optionalString(w, "instructions", st_->opts.instructions);
  w.EndObject();
  r.reply(r.front.result(r.id, w.Text(), true));
}

void Session::listTools(Req& r) {
  if (badCursor(r.params)) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: invalid cursor"));
    return;
  }
  JSONWriter w;
  w.BeginObject().Key("tools").BeginArray();
  {
    // By name: the same order every time, in both eras.
    const Principal* who = r.in ? r.in->principal.get() : nullptr;
    std::lock_guard lk(st_->mu);
    for (const auto& [name, e] : st_->tools) {
      if (who && !who->Lists(name)) continue;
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
  r.reply(r.front.result(r.id, w.Text(), true));
}

void Session::listResources(Req& r) {
  if (badCursor(r.params)) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: invalid cursor"));
    return;
  }
  JSONWriter w;
  w.BeginObject().Key("resources").BeginArray();
  {
    std::lock_guard lk(st_->mu);
    for (const auto& e : st_->resources) {
      const Resource& res = e->resource;
      w.BeginObject().Key("uri").String(res.uri).Key("name").String(res.name);
      optionalString(w, "description", res.description);
      optionalString(w, "mimeType", res.mimeType);
      w.EndObject();
    }
  }
  w.EndArray().EndObject();
  r.reply(r.front.result(r.id, w.Text(), true));
}

void Session::listTemplates(Req& r) {
  if (badCursor(r.params)) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: invalid cursor"));
    return;
  }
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
  r.reply(r.front.result(r.id, w.Text(), true));
}

void Session::listPrompts(Req& r) {
  if (badCursor(r.params)) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: invalid cursor"));
    return;
  }
  r.reply(r.front.result(r.id, R"({"prompts":[]})", true));
}

void Session::callTool(Req& r) {
  auto name = r.params.find("name");
  if (name == r.params.end() || !name->is_string()) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: missing tool name"));
    return;
  }
  // Arguments that are not an object count as none: the tool then says what it lacks, as
  // a result the agent can act on, instead of a protocol error it may not show.
  JSON args = JSON::object();
  if (auto a = r.params.find("arguments"); a != r.params.end() && a->is_object()) args = std::move(*a);
  const auto& toolName = name->get_ref<const std::string&>();
  std::shared_ptr<const ToolEntry> tool;
  if (!r.in || !r.in->principal || r.in->principal->Admits(toolName)) {
    std::lock_guard lk(st_->mu);
    if (auto it = st_->tools.find(toolName); it != st_->tools.end()) tool = it->second;
  }
  if (!tool) {
    r.reply(r.front.error(r.id, codeInvalidParams, "unknown tool " + quote(toolName)));
    return;
  }
  // A stateless request has no session to send requests of ours on: its handler sees a
  // client of its own that carries what a retry brought back.
  std::shared_ptr<Client> stateless;
  if (r.front.modern) {
    auto retry = retryInput(r.params);
    if (!retry) {
      r.reply(r.front.error(r.id, codeInvalidParams, retry.error().Text()));
      return;
    }
    stateless = std::make_shared<StatelessClient>(r.meta.elicitForm, std::move(*retry));
  }
  auto client = std::make_shared<RequestClient>(stateless ? stateless.get() : peer_.get(), r.in, traceParentOf(r.params));
  runCall(r, [tool, client, stateless, args = std::move(args), id = r.id, front = r.front](const base::Context& ctx) {
    CallToolResult res;
    try {
      CallingClientScope scope(client.get());
      res = tool->handler(ctx, args);
    } catch (...) {
      // Only reached without RecoverToolPanics; still one failed call, not a dead process.
      return front.error(id, codeInternal, "internal error: " + exceptionText(std::current_exception()));
    }
    if (front.modern && res.inputRequired) {
      auto schema = base::CompactJSON(res.inputRequired->request.requestedSchema);
      if (!schema) return front.error(id, codeInternal, "internal error: the requested schema: " + schema.error().Text());
      res.inputRequired->request.requestedSchema = std::move(*schema);
      return front.inputRequired(id, *res.inputRequired);
    }
    JSONWriter w;
    w.BeginObject().Key("content").BeginArray();
    w.BeginObject().Key("type").String("text").Key("text").String(res.text).EndObject();
    w.EndArray().Key("isError").Bool(res.isError).EndObject();
    return front.result(id, w.Text());
  });
}

void Session::readResource(Req& r) {
  auto uriIt = r.params.find("uri");
  if (uriIt == r.params.end() || !uriIt->is_string()) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: missing uri"));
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
    r.reply(r.front.error(r.id, codeResourceNotFound, "resource not found", uriData(uri)));
    return;
  }
  // A read runs for its caller as a call does: the program reads with the caller's token.
  std::shared_ptr<Client> stateless;
  if (r.front.modern) stateless = std::make_shared<StatelessClient>(r.meta.elicitForm, std::nullopt);
  auto client = std::make_shared<RequestClient>(stateless ? stateless.get() : peer_.get(), r.in, traceParentOf(r.params));
  runCall(r, [handler = std::move(handler), client, stateless, uri = std::move(uri), id = r.id,
              front = r.front](const base::Context& ctx) {
    base::Result<ReadResourceResult> res;
    try {
      CallingClientScope scope(client.get());
      res = handler(ctx, uri);
    } catch (...) {
      return front.error(id, codeInternal, "internal error: " + exceptionText(std::current_exception()));
    }
    if (!res) {
      if (base::As<ResourceNotFound>(res.error())) {
        return front.error(id, codeResourceNotFound, res.error().Text(), uriData(uri));
      }
      return front.error(id, codeInternal, res.error().Text());
    }
    JSONWriter w;
    w.BeginObject().Key("contents").BeginArray();
    for (const auto& c : res->contents) {
      w.BeginObject().Key("uri").String(c.uri.empty() ? uri : c.uri);
      optionalString(w, "mimeType", c.mimeType);
      w.Key("text").String(c.text).EndObject();
    }
    w.EndArray().EndObject();
    return front.result(id, w.Text(), true);
  });
}

void Session::listen(Req& r) {
  auto n = r.params.find("notifications");
  if (n == r.params.end() || !n->is_object()) {
    r.reply(r.front.error(r.id, codeInvalidParams, "invalid params: notifications must be an object"));
    return;
  }
  // Only what was asked for and is offered: tool list changes.
  auto t = n->find("toolsListChanged");
  bool tools = st_->opts.toolsListChanged && t != n->end() && t->is_boolean() && t->get<bool>();
  std::lock_guard lk(subsMu_);
  if (tools && !subs_.contains(r.id.key) && subs_.size() >= MaxSubscriptions) {
    r.reply(r.front.error(r.id, codeInternal,
                          fmt::format("too many subscriptions: {} are open; cancel one first", MaxSubscriptions)));
    return;
  }
  // The acknowledgement is the first message tagged with the stream's id; a change can
  // only be told after it, since both are written under the lock.
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String("notifications/subscriptions/acknowledged");
  w.Key("params").BeginObject().Key("notifications").BeginObject();
  if (tools) w.Key("toolsListChanged").Bool(true);
  w.EndObject().Key("_meta").BeginObject().Key(metaSubscription).Raw(r.id.json).EndObject().EndObject().EndObject();
  io_.write(w.Take());
  if (tools) subs_[r.id.key] = r.id.json;
  // The stream stays open until the client cancels it: no answer.
  r.reply("");
}

}  // namespace torv::mcp::internal
