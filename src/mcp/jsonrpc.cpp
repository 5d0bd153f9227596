#include "mcp/internal/jsonrpc.h"

#include <cmath>

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

namespace {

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

}  // namespace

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

bool blank(std::string_view s) { return skipSpace(s, 0) == s.size(); }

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

}  // namespace torv::mcp::internal
