#include "mcp/internal/era.h"

#include <algorithm>

#include <fmt/format.h>

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

namespace {

constexpr std::string_view logLevels[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};

MetaError invalid(std::string_view key, std::string_view what) {
  return MetaError{codeInvalidParams, fmt::format("invalid params: _meta {} {}", quote(key), what), ""};
}

void serverInfo(JSONWriter& w, const State& st) {
  w.Key("_meta").BeginObject().Key(metaServerInfo).BeginObject();
  w.Key("name").String(st.impl.name).Key("version").String(st.impl.version).EndObject().EndObject();
}

bool lowerHex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool allZero(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c == '0'; });
}

}  // namespace

bool validTraceParent(std::string_view s) {
  // version "00": 2 + 1 + 32 + 1 + 16 + 1 + 2 characters, nothing after.
  if (s.size() != 55 || s[2] != '-' || s[35] != '-' || s[52] != '-') return false;
  std::string_view version = s.substr(0, 2), trace = s.substr(3, 32), parent = s.substr(36, 16), flags = s.substr(53);
  if (version != "00" || !lowerHex(trace) || !lowerHex(parent) || !lowerHex(flags)) return false;
  return !allZero(trace) && !allZero(parent);
}

std::string traceParentOf(const JSON& params) {
  if (!params.is_object()) return {};
  auto m = params.find("_meta");
  if (m == params.end() || !m->is_object()) return {};
  auto t = m->find("traceparent");
  if (t == m->end() || !t->is_string() || !validTraceParent(t->get_ref<const std::string&>())) return {};
  return t->get<std::string>();
}

std::string supportedVersionsJSON() {
  JSONWriter w;
  w.BeginArray().String(modernVersion);
  for (auto v : legacyVersions) w.String(v);
  w.EndArray();
  return w.Take();
}

base::Result<ElicitResult> StatelessClient::Elicit(const base::Context&, std::string_view, std::string_view,
                                                   std::chrono::milliseconds) {
  return base::Fail("a request of the stateless era cannot ask the client: its tool answers input_required instead");
}

std::string Front::result(const RequestID& id, std::string_view object, bool cacheable) const {
  if (!modern) return resultLine(id, object);
  std::string obj(object.substr(0, object.size() - 1));
  if (obj.size() > 1) obj += ',';
  JSONWriter w;
  w.BeginObject().Key("resultType").String("complete");
  if (cacheable) w.Key("ttlMs").Int(st->opts.listTTL.count()).Key("cacheScope").String("private");
  serverInfo(w, *st);
  w.EndObject();
  obj.append(w.Text().substr(1));
  return resultLine(id, obj);
}

std::string Front::inputRequired(const RequestID& id, const InputRequired& in) const {
  JSONWriter w;
  w.BeginObject().Key("resultType").String("input_required").Key("inputRequests").BeginObject();
  w.Key(in.key).BeginObject().Key("method").String("elicitation/create").Key("params").BeginObject();
  w.Key("mode").String("form").Key("message").String(in.request.message);
  w.Key("requestedSchema").Raw(in.request.requestedSchema).EndObject().EndObject().EndObject();
  w.Key("requestState").String(in.requestState);
  serverInfo(w, *st);
  w.EndObject();
  return resultLine(id, w.Text());
}

std::string Front::error(const RequestID& id, int code, std::string_view message, std::string_view data) const {
  if (modern && code == codeResourceNotFound) code = codeInvalidParams;
  return errorLine(&id, code, message, data);
}

std::variant<std::monostate, ModernMeta, MetaError> readModernMeta(const JSON& params) {
  if (!params.is_object()) return std::monostate{};
  auto m = params.find("_meta");
  if (m == params.end() || !m->is_object()) return std::monostate{};
  auto version = m->find(metaVersion);
  auto caps = m->find(metaCapabilities);
  if (version == m->end() && caps == m->end()) return std::monostate{};
  if (version == m->end()) return invalid(metaVersion, "is missing");
  if (!version->is_string()) return invalid(metaVersion, "must be a string");
  const auto& v = version->get_ref<const std::string&>();
  if (v != modernVersion) {
    JSONWriter data;
    data.BeginObject().Key("supported").Raw(supportedVersionsJSON()).Key("requested").String(v).EndObject();
    std::string shown = quote(v.substr(0, 64));
    return MetaError{codeUnsupportedVersion, "unsupported protocol version " + shown, data.Take()};
  }
  if (caps == m->end()) return invalid(metaCapabilities, "is missing");
  if (!caps->is_object()) return invalid(metaCapabilities, "must be an object");
  if (auto level = m->find(metaLogLevel); level != m->end()) {
    bool known = level->is_string() && std::ranges::find(logLevels, level->get_ref<const std::string&>()) != std::end(logLevels);
    if (!known) return invalid(metaLogLevel, "must be a log level such as \"info\"");
  }
  ModernMeta out;
  if (auto e = caps->find("elicitation"); e != caps->end() && e->is_object()) {
    auto f = e->find("form");
    out.elicitForm = e->empty() || (f != e->end() && f->is_object());
  }
  return out;
}

}  // namespace torv::mcp::internal
