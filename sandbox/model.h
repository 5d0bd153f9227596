#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "sandbox/tokens.h"
#include "spec/document.h"

namespace torv::sandbox {

using base::JSON;

// Answer is the shape of an operation's success answer, read from its responses: a list
// (200, array, X-Total-Count), one object with an ETag (200 after GET or a write), a plain
// object (200), a creation (201), an accepted task (202), nothing (204, after DELETE or
// otherwise), an event stream or a file.
enum class Answer { List, Get, Object, Create, Update, Accepted, Delete, None, Stream, Raw };

// Route is one operation of the document as the sandbox serves it.
struct Route {
  std::string method;                 // upper case
  std::string path;                   // as written in the document
  std::vector<std::string> segments;  // path split at "/", placeholders kept as "{name}"
  std::string operationId;
  std::string plane;                  // "adm", "sa" or empty for the public routes
  std::string perm;                   // x-torvandel-permission, empty for none
  RouteKind kind = RouteKind::Read;
  bool forbidden = false;             // x-torvandel-token-access: forbidden
  bool isPublic = false;              // answers without credentials
  bool dryRun = false, ifMatch = false, idempotency = false;
  const JSON* body = nullptr;         // request body schema, or nullptr
  bool bodyRequired = false;
  std::string bodySchema;             // its name when it is a named schema
  Answer answer = Answer::None;
  int status = 200;
  const JSON* schema = nullptr;       // answer schema (for a list: the item schema)
  std::string schemaName;             // its name when named
  std::string rawType;                // content type of Raw answers
  std::vector<const spec::Parameter*> query;

  std::string Key() const { return method + " " + path; }
};

// Model is the served API: the routes of the document minus the omitted ones, and the
// schema helpers every handler needs. Immutable after Build; shared between threads.
class Model {
 public:
  // Build reads the routes of `doc`; `omit` lists route keys ("GET /adm/users") to leave out.
  // Errors: an omitted route the document does not have.
  static base::Result<std::shared_ptr<const Model>> Build(std::shared_ptr<const spec::Document> doc,
                                                          const std::vector<std::string>& omit);

  const spec::Document& Doc() const { return *doc_; }
  const std::vector<Route>& Routes() const { return routes_; }
  const Route* Find(std::string_view method, std::string_view path) const;

  // Resolve follows "$ref" to the named schema (bounded); other schemas come back as given.
  const JSON& Resolve(const JSON& schema) const;
  // RefName is the schema name a "$ref" points to, or empty.
  static std::string RefName(const JSON& schema);
  const JSON* Schema(std::string_view name) const { return doc_->Schema(name); }

  // ListRoute is the GET list at `path` (a template), or nullptr: such a path is a collection.
  const Route* ListRoute(std::string_view path) const;
  // ItemKey is the member that identifies an item of a collection whose items follow
  // `itemSchema`: "id", else "name", else empty (the sandbox then keys items itself).
  std::string ItemKey(const JSON& itemSchema) const;
  // ItemType is the object type name used in refusals ("User"), from the item schema name.
  static std::string TypeName(std::string_view schemaName, std::string_view path);

 private:
  std::shared_ptr<const spec::Document> doc_;
  std::vector<Route> routes_;
  std::map<std::string, size_t, std::less<>> byKey_;
};

// SplitPath splits "/a/b/c" into {"a","b","c"}; empty segments are kept, so "/a//b" has three.
std::vector<std::string> SplitPath(std::string_view path);

// IsPlaceholder reports whether a template segment is "{name}".
inline bool IsPlaceholder(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

}  // namespace torv::sandbox
