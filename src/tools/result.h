#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "mcp/server.h"

namespace torv::tools {

// AnswerLimit is the largest tool result text, in bytes, that is not cut; a text of
// exactly this length still fits.
inline constexpr size_t AnswerLimit = 524288;

// CutHint and TooLargeHint are the "hint" of a truncation: some items kept, or none.
inline constexpr std::string_view CutHint = "the answer was cut to fit; use limit and offset to page through the collection";
inline constexpr std::string_view TooLargeHint = "a single item is larger than the answer limit; narrow the request";

// ToolResult is one tool result: a single text item and the error flag. The registry turns
// it into the MCP framework's result type.
// inputRequired, for a client of the stateless era, is the question to put to the user
// before the call is made again; the text then only tells the trail what happened.
struct ToolResult {
  std::string text;
  bool isError = false;
  std::optional<mcp::InputRequired> inputRequired = std::nullopt;
};

// truncation tells the agent that a list body was cut.
struct truncation {
  int64_t Returned = 0;
  int64_t Of = 0;
  std::string Hint;

  // WriteJSON writes returned, of, hint, in that order, all always present.
  void WriteJSON(base::JSONWriter& w) const;
};

// envelope is the JSON object of a successful REST answer.
struct envelope {
  int Status = 0;
  std::optional<base::JSON> Body;  // absent when the answer body is empty or blank
  std::string ETag;                // "etag", left out when empty
  std::optional<int64_t> Total;    // "total", absent when the count could not be read
  std::string Location;            // left out when empty
  std::string ObjectID;            // "objectId", left out when empty
  bool Replayed = false;           // written only when true
  bool DryRun = false;             // written only when true
  std::optional<truncation> Truncated;

  // WriteJSON writes status, body, etag, total, location, objectId, replayed, dryRun,
  // truncated, in that order, leaving out what is absent, empty or false.
  void WriteJSON(base::JSONWriter& w) const;
};

// JSONRecord is a value that writes itself through a JSONWriter (envelope, previewResult,
// APIError ...).
template <class T>
concept JSONRecord = requires(const T& v, base::JSONWriter& w) { v.WriteJSON(w); };

// marshal writes a record as compact JSON: members in their declared order, generic
// objects with keys in byte order, no HTML escaping. Errors: what the JSON encoder refuses
// (a NaN or an infinity).
template <JSONRecord T>
base::Result<std::string> marshal(const T& value) {
  base::JSONWriter w;
  value.WriteJSON(w);
  if (w.Err()) return base::Fail(w.Err());
  return w.Take();
}
// marshal of a generic JSON value.
base::Result<std::string> marshal(const base::JSON& value);

// jsonResult gives a text result holding the envelope's JSON, cut with cutList when it is
// longer than AnswerLimit and the body is a list. An encoding failure gives the error
// result "encoding the result: " + the cause.
ToolResult jsonResult(const envelope& env);
// jsonResult of a generic value; never cut.
ToolResult jsonResult(const base::JSON& value);
// jsonResult of any other record (a previewResult ...); never cut.
template <JSONRecord T>
ToolResult jsonResult(const T& value) {
  auto text = marshal(value);
  if (!text) return ToolResult{"encoding the result: " + text.error().Text(), true};
  return ToolResult{std::move(*text), false};
}

// resultFromResponse fills an envelope from `resp` and gives jsonResult of it.
ToolResult resultFromResponse(const client::Response& resp);

// cutList gives the JSON text of `env` with "body" set to the longest leading part of
// `list` (a JSON array) whose envelope fits AnswerLimit, and "truncated" set to returned,
// of and CutHint; when not even one item fits, the envelope without "body" and with
// returned 0 and TooLargeHint. The other members of `env` are kept. Each item is encoded
// at most once, and only until the limit is passed. Stateless and thread-safe.
std::string cutList(const base::JSON& list, const envelope& env);

// errorResult turns an error into an error result: the JSON {"error":<APIError>,"hint":...}
// for a refusal of the server (hint for 401, 403 and 412 only), "the server could not be
// reached: " + the cause for a transport failure, otherwise the error's own text.
ToolResult errorResult(const base::Error& err);

}  // namespace torv::tools
