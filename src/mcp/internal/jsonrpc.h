#pragma once

// JSON-RPC 2.0 as both protocol eras frame it: ids, error codes, answer lines. The raw text
// of members is found by base's scanner (base/jsonraw.h) without parsing it again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/jsonraw.h"

namespace torv::mcp::internal {

inline constexpr int codeParse = -32700;
inline constexpr int codeInvalidRequest = -32600;
inline constexpr int codeMethodNotFound = -32601;
inline constexpr int codeInvalidParams = -32602;
inline constexpr int codeInternal = -32603;
// codeResourceNotFound is what a legacy session answers for a resource that nothing serves.
inline constexpr int codeResourceNotFound = -32002;
// codeUnsupportedVersion is the one code of the reserved range that torv-mcp sends: a
// request of the stateless era naming a version it does not speak.
inline constexpr int codeUnsupportedVersion = -32022;

// quote is `s` as a JSON string.
std::string quote(std::string_view s);

// RequestID is a request's id: `json` is the text echoed in the answer (the client's own
// digits for an integer, so large ones round-trip exactly), `key` identifies the request
// for notifications/cancelled (7, 7.0 and 7e0 are one key).
struct RequestID {
  std::string json;
  std::string key;
};

// parseRequestID reads an id from its raw text and parsed value: strings and integral
// numbers are ids, anything else is not.
std::optional<RequestID> parseRequestID(std::string_view raw, const base::JSON& value);

// errorLine is an error answer; `id` may be null (no id member), `data` a JSON text or empty.
std::string errorLine(const RequestID* id, int code, std::string_view message, std::string_view data = {});

// resultLine is a result answer; `result` is a JSON object text.
std::string resultLine(const RequestID& id, std::string_view result);

// rawMember, blank and rawElements are base's readers of raw JSON text, under the names
// the framework's sources use.
inline std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  return base::RawMember(obj, key);
}
inline bool blank(std::string_view s) { return base::BlankJSON(s); }
inline std::vector<std::string_view> rawElements(std::string_view arr) { return base::RawElements(arr); }

}  // namespace torv::mcp::internal
