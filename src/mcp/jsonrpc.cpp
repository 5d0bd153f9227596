#include "mcp/internal/jsonrpc.h"

#include <cmath>

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

std::string quote(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

std::string errorLine(const RequestID* id, int code, std::string_view message, std::string_view data) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0");
  if (id) w.Key("id").Raw(id->json);
  w.Key("error").BeginObject().Key("code").Int(code).Key("message").String(message);
  if (!data.empty()) w.Key("data").Raw(data);
  w.EndObject().EndObject();
  return w.Take();
}

std::string resultLine(const RequestID& id, std::string_view result) {
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").Raw(id.json).Key("result").Raw(result).EndObject();
  return w.Take();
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

}  // namespace torv::mcp::internal
