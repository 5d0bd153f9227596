#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace torv::sandbox {

// Fault is what faults.json asks of one route. Members, all optional:
//   delayMs     wait this long before answering (combines with the others)
//   status      answer with this status instead (body: "body", else a refusal body)
//   body        the body to send with status: a JSON value, or a string sent as it is
//   bodyBytes   answer 200 with a valid JSON list of objects of about this many bytes
//   bodyShape   the shape of that answer: "list" (the default), "object" (one object holding
//               a list of empty objects, {"a":[{},{},...]}) or "wide" (one object of many
//               members, in descending key order)
//   close       close the connection without any answer
//   garbage     answer 200 with a body that is not JSON
//   truncated   answer 200 with a JSON body cut off in the middle
struct Fault {
  long long delayMs = 0;
  int status = 0;
  std::optional<base::JSON> body;
  size_t bodyBytes = 0;
  std::string bodyShape = "list";
  bool close = false;
  bool garbage = false;
  bool truncated = false;
};

// FaultSet is a parsed faults.json: faults by route key ("GET /adm/users", the path as the
// document writes it or as the request spelled it) and the fallback "*".
class FaultSet {
 public:
  FaultSet() = default;
  explicit FaultSet(std::map<std::string, Fault, std::less<>> byKey) : byKey_(std::move(byKey)) {}
  // Find looks up the request's concrete key, then its route template key, then "*".
  const Fault* Find(std::string_view concreteKey, std::string_view templateKey) const;
  bool Empty() const { return byKey_.empty(); }

 private:
  std::map<std::string, Fault, std::less<>> byKey_;
};

// MaxFaultBodyBytes caps bodyBytes, so a typo cannot make the sandbox build a huge answer.
inline constexpr size_t MaxFaultBodyBytes = 256u << 20;

// ParseFaults reads faults.json. Errors name the key and the member of the wrong type or
// range (negative delays, statuses outside 100..599, bodyBytes above the cap).
base::Result<FaultSet> ParseFaults(std::string_view text);

// BigListBody builds a JSON list of user-like objects of at least `bytes` bytes.
std::string BigListBody(size_t bytes);

// BigBody builds a valid JSON body of the shape `shape` (see bodyShape) of at least `bytes`
// bytes.
std::string BigBody(size_t bytes, std::string_view shape);

}  // namespace torv::sandbox
