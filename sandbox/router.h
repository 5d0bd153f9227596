#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/model.h"

namespace torv::sandbox {

// Match is a route found for a request path, with the decoded path values.
struct Match {
  const Route* route = nullptr;
  std::map<std::string, std::string> params;  // placeholder name → decoded value
  std::vector<std::string> values;            // every segment of the request, decoded
  bool otherMethods = false;                  // no route for this method, but for others
};

// Router finds the operation of a request path. Literal segments win over placeholders, so
// DELETE /sa/ha/nodes/self is not taken for DELETE /sa/ha/nodes/{id}. Immutable; thread-safe.
class Router {
 public:
  explicit Router(const Model& model);
  // Find matches `path` (below /api/v1, still percent-encoded, without query) for `method`.
  // A path with a malformed escape or a decoded NUL byte matches nothing.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  std::vector<const Route*> routes_;
};

// PercentDecode decodes %XX escapes; false for a malformed escape or a NUL byte.
bool PercentDecode(std::string_view in, std::string& out);

// FillPath builds a concrete path from a template and path values, each value
// percent-encoded as one segment.
std::string FillPath(const std::vector<std::string>& segments, const std::map<std::string, std::string>& params);

// EncodeSegment percent-encodes one path segment (unreserved characters stay).
std::string EncodeSegment(std::string_view s);

}  // namespace torv::sandbox
