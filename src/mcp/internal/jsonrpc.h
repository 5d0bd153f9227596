#pragma once

// JSON-RPC 2.0 as both protocol eras frame it: ids, error codes, answer lines, and a scanner
// that finds the raw text of members without parsing it again.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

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

// rawMember is the text of the member `key` of the JSON object text `obj` (the last one
// when the key repeats), or nothing. `obj` must already have been accepted by ParseJSON.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key);

// blank reports whether `s` holds only JSON white space.
bool blank(std::string_view s);

// rawElements is the texts of the elements of the JSON array text `arr`.
std::vector<std::string_view> rawElements(std::string_view arr);

}  // namespace torv::mcp::internal
