/*
 * Turns an API document into a table of routes with what each one takes and answers. Build walks
 * the operations once and lets shapeOf work out the success answer from the declared responses;
 * the lookups then search the finished table. Routes keep pointers into the document's JSON, so
 * the Model holds a share of the document for as long as it lives. RefName and Resolve follow
 * schema references, both during the build and for later callers.
 */
#include "sandbox/model.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace torv::sandbox {

namespace {

// Resolve returns a reference, so a failed lookup needs a null value that outlives the call.
const JSON& nullJSON() {
  static const JSON n;
  return n;
}

// The result points into v and is valid only as long as v is; a v that is no object counts as
// lacking the key.
const JSON* childOf(const JSON& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

const JSON* jsonContent(const JSON& response, std::string* otherType) {
  const JSON* content = childOf(response, "content");
  if (!content || !content->is_object()) return nullptr;
  if (const JSON* app = childOf(*content, "application/json")) return childOf(*app, "schema");
  // Only content without application/json reports its media type; JSON without a schema returns
  // nullptr and leaves otherType alone.
  if (!content->empty() && otherType) *otherType = content->begin().key();
  return nullptr;
}

}  // namespace

// The result has at least one element: "/a/b" gives a and b, "/" gives one empty segment, and
// "/a/" ends in an empty one.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// An empty result means that this is no reference to a named schema; a $ref to another place
// counts as none.
std::string Model::RefName(const JSON& schema) {
  if (!schema.is_object()) return "";
  auto it = schema.find("$ref");
  if (it == schema.end() || !it->is_string()) return "";
  const std::string& ref = it->get_ref<const std::string&>();
  static constexpr std::string_view prefix = "#/components/schemas/";
  return ref.starts_with(prefix) ? ref.substr(prefix.size()) : "";
}

const JSON& Model::Resolve(const JSON& schema) const {
  const JSON* s = &schema;
  // The limit ends a cycle such as A to B to A. Up to 15 references in a row resolve; a longer
  // chain, like an unknown name, gives null.
  for (int i = 0; i < 16; ++i) {
    std::string name = RefName(*s);
    if (name.empty()) return *s;
    const JSON* target = doc_->Schema(name);
    if (!target) return nullJSON();
    s = target;
  }
  return nullJSON();
}

const Route* Model::Find(std::string_view method, std::string_view path) const {
  // The key must have the form of Route::Key(), under which Build files the routes.
  auto it = byKey_.find(fmt::format("{} {}", method, path));
  return it == byKey_.end() ? nullptr : &routes_[it->second];
}

const Route* Model::ListRoute(std::string_view path) const {
  const Route* r = Find("GET", path);
  return r && r->answer == Answer::List ? r : nullptr;
}

std::string Model::ItemKey(const JSON& itemSchema) const {
  const JSON& s = Resolve(itemSchema);
  const JSON* props = childOf(s, "properties");
  if (!props) return "";
  // id wins when an item has both; an empty result means that neither stands directly under
  // properties.
  for (const char* k : {"id", "name"}) {
    if (props->contains(k)) return k;
  }
  return "";
}

std::string Model::TypeName(std::string_view schemaName, std::string_view path) {
  if (!schemaName.empty()) return std::string(schemaName);
  auto segs = SplitPath(path);
  return segs.empty() ? "Object" : segs.back();
}

namespace {

// shapeOf reads the success answer of an operation. A 200 that only describes the verdict of
// a dry run does not count when the operation has another success answer.
void shapeOf(const Model& m, const JSON& op, Route& r) {
  const JSON* responses = childOf(op, "responses");
  if (!responses || !responses->is_object()) return;
  auto isDryRun = [&](const JSON* schema) { return schema && Model::RefName(*schema) == "DryRunResult"; };
  std::map<int, const JSON*> ok;
  for (const auto& [code, resp] : responses->items()) {
    // The entry "default" is passed over, and a range such as 2XX gets the key 2, which none of
    // the lookups below asks for.
    if (code.size() == 3 && code[0] == '2') ok[std::stoi(code)] = &m.Resolve(resp);
  }
  for (int code : {201, 202}) {
    if (ok.contains(code)) {
      r.status = code;
      r.answer = code == 201 ? Answer::Create : Answer::Accepted;
      r.schema = jsonContent(*ok[code], nullptr);
      break;
    }
  }
  // A 201 or 202 without a JSON schema leaves r.schema null, so the kind of answer is tested too;
  // otherwise a 200 could replace it.
  if (r.schema == nullptr && r.answer != Answer::Create && r.answer != Answer::Accepted) {
    const JSON* schema200 = ok.contains(200) ? jsonContent(*ok[200], &r.rawType) : nullptr;
    // Beside a 200, the 204 counts only if that 200 is the dry-run verdict.
    bool only204 = ok.contains(204) && (!ok.contains(200) || isDryRun(schema200));
    if (only204) {
      r.status = 204;
      r.answer = r.method == "DELETE" ? Answer::Delete : Answer::None;
      return;
    }
    if (!ok.contains(200)) return;
    r.status = 200;
    if (!schema200) {
      r.answer = r.rawType == "text/event-stream" ? Answer::Stream : Answer::Raw;
      return;
    }
    r.schema = schema200;
    const JSON* headers = childOf(*ok[200], "headers");
    bool etag = headers && headers->contains("ETag");
    const JSON& resolved = m.Resolve(*schema200);
    if (resolved.value("type", "") == "array") {
      r.answer = Answer::List;
      // For a list, schema describes one item; it becomes null when the array declares no items.
      r.schema = childOf(resolved, "items");
    } else if (etag) {
      r.answer = r.method == "GET" ? Answer::Get : Answer::Update;
    } else {
      r.answer = Answer::Object;
    }
  }
  // "oneOf": [the object, DryRunResult] describes a write that also runs dry.
  if (r.schema) {
    if (const JSON* alts = childOf(*r.schema, "oneOf"); alts && alts->is_array()) {
      for (const auto& alt : *alts) {
        if (!isDryRun(&alt)) {
          r.schema = &alt;
          break;
        }
      }
    }
    r.schemaName = Model::RefName(*r.schema);
  }
}

}  // namespace

base::Result<std::shared_ptr<const Model>> Model::Build(std::shared_ptr<const spec::Document> doc,
                                                        const std::vector<std::string>& omit) {
  auto m = std::shared_ptr<Model>(new Model());
  m->doc_ = std::move(doc);
  std::set<std::string, std::less<>> omitted(omit.begin(), omit.end());
  // A route the document lacks fails the build, so a mistyped entry does not go unnoticed.
  for (const auto& key : omit) {
    auto blank = key.find(' ');
    if (blank == std::string::npos || !m->doc_->ByRoute(key.substr(0, blank), key.substr(blank + 1))) {
      return base::Fail(fmt::format("--omit {}: the document has no such route", key));
    }
  }
  static const JSON noPaths = JSON::object();
  const JSON* pathsIn = childOf(m->doc_->Raw(), "paths");
  // Both arms are lvalues, so paths refers to the document itself; with a copy, r.schema would
  // dangle after Build.
  const JSON& paths = pathsIn ? *pathsIn : noPaths;
  for (const auto& op : m->doc_->Operations()) {
    Route r;
    r.method = op.Method;
    r.path = op.Path;
    if (omitted.contains(r.Key())) continue;
    r.segments = SplitPath(r.path);
    r.operationId = op.ID;
    r.plane = std::string(op.Plane());
    r.forbidden = op.TokenAccess == "forbidden";
    std::string lower = r.method;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const JSON* raw = childOf(paths, r.path);
    // OpenAPI writes methods as lower-case keys under the path. If nothing is found, the
    // permission, isPublic and the answer keep their defaults.
    raw = raw ? childOf(*raw, lower) : nullptr;
    if (raw) {
      r.perm = raw->value("x-torvandel-permission", "");
      if (const JSON* sec = childOf(*raw, "security"); sec && sec->is_array()) {
        // In OpenAPI an empty list, or an empty requirement {} within it, means that a call needs
        // no credentials.
        r.isPublic = sec->empty() || std::any_of(sec->begin(), sec->end(), [](const JSON& s) {
          return s.is_object() && s.empty();
        });
      }
    }
    // This test goes before the method, so a GET marked serviceActions is Service and not Read.
    if (op.TokenAccess == "serviceActions") {
      r.kind = RouteKind::Service;
    } else {
      r.kind = r.method == "GET" ? RouteKind::Read : RouteKind::Write;
    }
    for (const auto& p : op.Parameters) {
      if (p.In == "query" && p.Name == "dryRun") r.dryRun = true;
      if (p.In == "header" && p.Name == "If-Match") r.ifMatch = true;
      if (p.In == "header" && p.Name == "Idempotency-Key") r.idempotency = true;
      if (p.In == "query") r.query.push_back(&p);
    }
    if (op.Body) {
      r.body = op.Body->Schema;
      r.bodyRequired = op.Body->Required;
      r.bodySchema = op.Body->SchemaName;
    }
    if (raw) shapeOf(*m, *raw, r);
    // An index, unlike a pointer, stays valid while routes_ grows. Key and size must be read
    // before the push, which moves r away.
    m->byKey_[r.Key()] = m->routes_.size();
    m->routes_.push_back(std::move(r));
  }
  return std::shared_ptr<const Model>(m);
}

}  // namespace torv::sandbox
