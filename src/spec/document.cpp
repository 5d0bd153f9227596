/*
 * Reads an OpenAPI document leniently into an immutable Document and answers lookups on it. Parse
 * keeps the JSON tree, indexes its named schemas and parameters, builds the operations path by
 * path, sorts them and then indexes them by id and route. The indexes hold plain pointers into the
 * tree or the sorted list, so the order of these steps matters. A member of the wrong type mostly
 * reads as absent; Parse fails on unreadable input, a top level that is neither object nor null,
 * and a repeated operation id.
 */
#include "spec/document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include <fmt/format.h>

namespace torv::spec {

using base::Error;
using base::JSON;

namespace {

constexpr std::string_view schemaRefPrefix = "#/components/schemas/";
constexpr std::string_view parameterRefPrefix = "#/components/parameters/";
// Keys as a path object spells them, in lower case; members outside this list, such as "head" or
// "servers", produce no operation.
constexpr std::array<std::string_view, 5> methodOrder = {"get", "post", "put", "patch", "delete"};

// member is obj[key] when obj is an object holding key, else nullptr.
const JSON* member(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const JSON* objectMember(const JSON& obj, std::string_view key) {
  const JSON* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

std::string stringMember(const JSON& obj, std::string_view key) {
  const JSON* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool boolMember(const JSON& obj, std::string_view key) {
  const JSON* v = member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// defaultParameterSchema stands in for a parameter without a usable schema; built once and
// never changed, so every Document may point at it.
const JSON& defaultParameterSchema() {
  static const JSON schema = JSON::object({{"type", "string"}});
  return schema;
}

std::string withoutPrefix(const std::string& s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold for
  // non-ASCII bytes, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string routeKey(std::string_view method, std::string_view path) {
  std::string key = upper(method);
  key += ' ';
  key += path;
  return key;
}

using ParameterIndex = std::map<std::string, const JSON*, std::less<>>;

// resolveParameters turns a "parameters" list into Parameter values; references point into
// `index`, and a reference to a missing parameter drops that entry alone.
std::vector<Parameter> resolveParameters(const JSON* list, const ParameterIndex& index) {
  std::vector<Parameter> out;
  if (!list || !list->is_array()) return out;
  for (const JSON& entry : *list) {
    if (!entry.is_object()) continue;
    const JSON* p = &entry;
    // A string "$ref" replaces the whole entry, so members beside it are ignored. A "$ref" of
    // another type is not followed, and the entry is read as an inline parameter.
    if (const JSON* ref = member(entry, "$ref"); ref && ref->is_string()) {
      auto it = index.find(withoutPrefix(ref->get<std::string>(), parameterRefPrefix));
      if (it == index.end()) continue;
      p = it->second;
    }
    const JSON* schema = objectMember(*p, "schema");
    out.push_back(Parameter{stringMember(*p, "name"), stringMember(*p, "in"), stringMember(*p, "description"),
                            boolMember(*p, "required"), schema ? schema : &defaultParameterSchema()});
  }
  return out;
}

// mergeParameters lays the operation's own parameters over the path-level ones: a parameter
// with the same name and location replaces the earlier one in place, others are appended.
std::vector<Parameter> mergeParameters(std::vector<Parameter> merged, std::vector<Parameter> own) {
  // With id/path and dryRun/query in merged, own id/path and extra/query give the own id, dryRun,
  // extra. The replacement is whole: a field the own parameter lacks is not filled in from the
  // earlier one.
  for (Parameter& p : own) {
    bool replaced = false;
    for (Parameter& q : merged) {
      if (q.Name == p.Name && q.In == p.In) {
        // Copied, not moved, since the loop goes on comparing p with the remaining entries.
        q = p;
        replaced = true;
      }
    }
    if (!replaced) merged.push_back(std::move(p));
  }
  return merged;
}

std::optional<RequestBody> requestBody(const JSON& op) {
  const JSON* body = objectMember(op, "requestBody");
  if (!body) return std::nullopt;
  const JSON* content = objectMember(*body, "content");
  const JSON* media = content ? objectMember(*content, "application/json") : nullptr;
  const JSON* schema = media ? objectMember(*media, "schema") : nullptr;
  if (!schema) return std::nullopt;
  RequestBody rb{boolMember(*body, "required"), schema, {}};
  if (const JSON* ref = member(*schema, "$ref"); ref && ref->is_string()) {
    // Only the name is taken; Schema keeps pointing at the object holding the "$ref", and nothing
    // here checks that the name exists.
    rb.SchemaName = withoutPrefix(ref->get<std::string>(), schemaRefPrefix);
  }
  return rb;
}

Operation buildOperation(std::string_view method, const std::string& path, const JSON& op,
                         const std::vector<Parameter>& pathParams, const ParameterIndex& index) {
  Operation o;
  o.Method = upper(method);
  o.Path = path;
  o.ID = stringMember(op, "operationId");
  o.Summary = stringMember(op, "summary");
  o.Description = stringMember(op, "description");
  o.TokenAccess = stringMember(op, "x-torvandel-token-access");
  o.Parameters = mergeParameters(pathParams, resolveParameters(member(op, "parameters"), index));
  o.Body = requestBody(op);
  return o;
}

void indexObjects(const JSON& components, std::string_view key, std::map<std::string, const JSON*, std::less<>>& out) {
  const JSON* group = objectMember(components, key);
  if (!group) return;
  for (auto it = group->begin(); it != group->end(); ++it) {
    // Non-objects are left out, so a parameter reference to one is dropped like a reference to a
    // missing entry.
    if (it->is_object()) out.emplace(it.key(), &*it);
  }
}

const char* typeName(const JSON& v) {
  if (v.is_array()) return "an array";
  if (v.is_string()) return "a string";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  return "a value";
}

}  // namespace

bool IsDroppedKeyword(std::string_view name) {
  return std::find(DroppedKeywords.begin(), DroppedKeywords.end(), name) != DroppedKeywords.end();
}

// The slash after the prefix is required, so "/sa" and "/sales/x" belong to no plane. The result
// views a string literal and does not depend on the Operation's lifetime.
std::string_view Operation::Plane() const {
  if (Path.starts_with("/sa/")) return "sa";
  if (Path.starts_with("/adm/")) return "adm";
  return {};
}

base::Result<std::shared_ptr<const Document>> Parse(std::string_view data) {
  auto tree = base::ParseJSON(data);
  if (!tree) return base::Fail(base::Wrap(tree.error(), "parsing the specification"));
  if (!tree->is_object() && !tree->is_null()) {
    auto cause = Error::New(fmt::format("json: the document is {}, not an object", typeName(*tree)));
    return base::Fail(base::Wrap(cause, "parsing the specification"));
  }

  // The indexes point into raw_, so it is placed first and never moved afterwards.
  std::shared_ptr<Document> doc(new Document());
  // A "null" document becomes an empty object, so Raw() is an object either way.
  doc->raw_ = tree->is_null() ? JSON::object() : std::move(*tree);
  const JSON& raw = doc->raw_;
  if (const JSON* info = objectMember(raw, "info")) doc->version_ = stringMember(*info, "version");
  // This comes before the paths, whose parameter references are looked up in parameters_.
  if (const JSON* components = objectMember(raw, "components")) {
    indexObjects(*components, "schemas", doc->schemas_);
    indexObjects(*components, "parameters", doc->parameters_);
  }

  std::set<std::string, std::less<>> ids;
  if (const JSON* paths = objectMember(raw, "paths")) {
    for (auto it = paths->begin(); it != paths->end(); ++it) {
      if (!it->is_object()) continue;
      // Resolved once per path; mergeParameters gets a fresh copy for each method, so one
      // operation's overrides do not reach the next.
      auto pathParams = resolveParameters(member(*it, "parameters"), doc->parameters_);
      for (std::string_view method : methodOrder) {
        const JSON* op = objectMember(*it, method);
        if (!op) continue;
        Operation o = buildOperation(method, it.key(), *op, pathParams, doc->parameters_);
        // The set spans the whole document, so the same id under two different paths also fails.
        // Operations without an id skip the test.
        if (!o.ID.empty() && !ids.insert(o.ID).second) {
          return base::Fail(fmt::format("operationId {} is used twice", o.ID));
        }
        doc->ops_.push_back(std::move(o));
      }
    }
  }

  // Sorting moves the operations about, so it has to finish before the loop below takes their
  // addresses.
  std::sort(doc->ops_.begin(), doc->ops_.end(), [](const Operation& a, const Operation& b) {
    return a.Path != b.Path ? a.Path < b.Path : a.Method < b.Method;
  });
  // ops_ does not change from here on, so pointers into it stay valid.
  for (const Operation& o : doc->ops_) {
    // Repeats were ruled out above, so no emplace here is refused; an empty id gets no entry, and
    // ByID("") finds nothing.
    if (!o.ID.empty()) doc->byID_.emplace(o.ID, &o);
    doc->byRoute_.emplace(routeKey(o.Method, o.Path), &o);
  }
  return std::shared_ptr<const Document>(std::move(doc));
}

const Operation* Document::ByRoute(std::string_view method, std::string_view path) const {
  // The key is built the same way as in Parse: "get" and "/b" become "GET /b". The path is
  // compared byte for byte.
  auto it = byRoute_.find(routeKey(method, path));
  return it == byRoute_.end() ? nullptr : it->second;
}

const Operation* Document::ByID(std::string_view id) const {
  auto it = byID_.find(id);
  return it == byID_.end() ? nullptr : it->second;
}

const JSON* Document::Schema(std::string_view name) const {
  auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : it->second;
}

std::vector<std::string> Document::SchemaNames() const {
  std::vector<std::string> names;
  names.reserve(schemas_.size());
  for (const auto& [name, schema] : schemas_) names.push_back(name);
  return names;
}

}  // namespace torv::spec
