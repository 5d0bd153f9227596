/*
 * Answers a matched API call from stored state, making that state on first use. Serve wraps the
 * call in an Engine, whose Run checks the objects named in the path and then picks a handler by
 * the route's Answer. Collections are filled by ensure and single objects by locate, both with
 * generated data, and both live in the call's store. Updates and actions keep one order: find the
 * target, check If-Match, validate the body, answer a dry run, and only then act. EnsureCollection
 * gives other code the same filling without serving a call.
 */
#include "sandbox/resources.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "sandbox/api.h"
#include "sandbox/changes.h"
#include "sandbox/generate.h"
#include "sandbox/validate.h"

namespace torv::sandbox {

// A missing parameter and one given with an empty value look the same to the caller.
std::string Call::QueryValue(const std::string& name) const {
  auto it = query.find(name);
  return it == query.end() ? "" : it->second;
}

namespace {

// Joins the first n template segments: {"adm","users","{id}"} with n = 2 gives "/adm/users", and n
// = 0 gives an empty string. n must not exceed the segment count.
std::string templateOf(const Route& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "/" + r.segments[i];
  return out;
}

// The counterpart of templateOf with the placeholders filled from this call. The template finds
// routes, the concrete path names stored state, so both must be taken with the same n.
std::string concreteOf(const Call& c, size_t n) {
  return FillPath(std::vector<std::string>(c.route.segments.begin(), c.route.segments.begin() + static_cast<long>(n)),
                  c.match.params);
}

// props is the "properties" of a schema (after references), or null.
const JSON* propsOf(const Model& m, const JSON* schema) {
  if (!schema) return nullptr;
  const JSON& s = m.Resolve(*schema);
  auto it = s.find("properties");
  return it != s.end() && it->is_object() ? &*it : nullptr;
}

// The flag may stand beside a "$ref" or inside the schema it points to, and either is enough.
// value() works on objects only, hence the is_object tests.
bool schemaFlag(const Model& m, const JSON& propSchema, const char* name) {
  const JSON& s = m.Resolve(propSchema);
  return (propSchema.is_object() && propSchema.value(name, false)) || (s.is_object() && s.value(name, false));
}

// writable copies the members of `body` that the schema lets a client set.
void overlay(const Model& m, const JSON* schema, const JSON& body, JSON& obj) {
  // Members the schema does not list are dropped without an error. Values replace the old ones
  // whole, whereas mergePatch goes into nested objects.
  const JSON* props = propsOf(m, schema);
  if (!props || !body.is_object()) return;
  for (const auto& [k, v] : body.items()) {
    if (!props->contains(k)) continue;
    const JSON& ps = (*props)[k];
    // Stored objects are returned to readers as they are, so a writeOnly member must not get into
    // them.
    if (schemaFlag(m, ps, "readOnly") || schemaFlag(m, ps, "writeOnly")) continue;
    obj[k] = v;
  }
}

// Applies a JSON merge patch: null removes a member, an object merges into a stored object, and
// another value replaces. With writable members, {"a":1,"b":{"c":1,"d":2}} patched by
// {"a":null,"b":{"c":5}} becomes {"b":{"c":5,"d":2}}.
void mergePatch(const Model& m, const JSON* schema, const JSON& patch, JSON& obj) {
  const JSON* props = propsOf(m, schema);
  for (const auto& [k, v] : patch.items()) {
    if (!props || !props->contains(k)) continue;
    const JSON& ps = (*props)[k];
    if (schemaFlag(m, ps, "readOnly") || schemaFlag(m, ps, "writeOnly")) continue;
    if (v.is_null()) {
      obj.erase(k);
    } else if (v.is_object() && obj.contains(k) && obj[k].is_object()) {
      // The member's own schema goes down with it, so readOnly and writeOnly hold at the nested
      // level too.
      mergePatch(m, &ps, v, obj[k]);
    } else {
      obj[k] = v;
    }
  }
}

// Sets only the time members the schema declares. One reading of the clock serves them all, so a
// new object's creation and modification times are equal.
void stamp(const Model& m, const JSON* schema, JSON& obj, bool created) {
  const JSON* props = propsOf(m, schema);
  if (!props) return;
  std::string now = FormatTime(Clock::now());
  if (created && props->contains("createdAt")) obj["createdAt"] = now;
  for (const char* k : {"modifiedAt", "updatedAt"}) {
    if (props->contains(k)) obj[k] = now;
  }
}

Reply withETag(Reply r, uint64_t version) {
  r.Header("ETag", ETagOf(version));
  return r;
}

// Builds the dry-run answer. The status is 200 even for a write that would be refused; the refusal
// shows in "valid", with field errors and other reasons listed apart.
Reply verdict(const std::vector<FieldError>& errors, JSON reasons, JSON changes, std::string wouldCreate) {
  JSON errs = JSON::array();
  for (const auto& e : errors) errs.push_back(FieldErrorJSON(e));
  // Must be computed before reasons is moved into the body below.
  bool valid = errors.empty() && reasons.empty();
  // A refused write would change nothing, so it lists no changes.
  if (!valid) changes = JSON::array();
  JSON body = {{"valid", valid}, {"reasons", std::move(reasons)}, {"errors", std::move(errs)},
               {"warnings", JSON::array()}, {"changes", std::move(changes)}};
  if (!wouldCreate.empty()) body["wouldCreate"] = std::move(wouldCreate);
  Reply r = JSONReply(200, body);
  r.Header("X-Dry-Run", "true");
  return r;
}

// Serves one call. It holds references to the call, its model and its route, so it must not
// outlive them.
class Engine {
 public:
  explicit Engine(Call& c) : c_(c), m_(c.model), r_(c.route) {}

  Collection& Ensure(const Route& listRoute, const std::string& concrete) { return ensure(listRoute, concrete); }

  Reply Run() {
    // Comes before the handlers so that nothing is generated or changed below a parent that does
    // not exist.
    if (auto missing = checkAncestors()) return *missing;
    Reply special;
    bool read = r_.kind == RouteKind::Read;
    switch (r_.answer) {
      case Answer::List:
        return list();
      case Answer::Get:
        return get();
      case Answer::Create:
        return create();
      case Answer::Update:
        return update();
      case Answer::Delete:
        return remove();
      case Answer::Stream:
        return stream();
      case Answer::Raw:
        return raw();
      case Answer::Object:
        // Special gets the first chance and fills the reply when it returns true; otherwise the
        // stored object is served. An Object answer to another method is an action.
        if (read && r_.method == "GET") return Special(c_, special) ? special : get();
        return action();
      case Answer::Accepted:
      case Answer::None:
        return action();
    }
    return action();
  }

 private:
  Call& c_;
  const Model& m_;
  const Route& r_;

  // Where a found object lives. With coll set it is the item id of that collection; with coll null
  // it is a single object under singletonKey. put and remove choose the store call by this.
  struct Target {
    Collection* coll = nullptr;
    std::string collKey, id, singletonKey;
    Entry* entry = nullptr;
    const JSON* schema = nullptr;  // schema of the stored object
  };

  // Returns the collection at a concrete path, creating and seeding it when the store has none.
  // The count goes by the template path, so collections of one route start equally large under
  // different parents.
  Collection& ensure(const Route& listRoute, const std::string& concrete) {
    std::string key = c_.Key(concrete);
    if (Collection* coll = c_.store.Find(key)) return *coll;
    Collection& coll = c_.store.Create(key);
    int n = SeedCount(listRoute.path);
    for (int i = 0; i < n; ++i) add(coll, listRoute, concrete, std::nullopt);
    return coll;
  }

  // add generates an item (or copies `base`), keys it and stores it.
  Entry& add(Collection& coll, const Route& listRoute, const std::string& concrete, std::optional<JSON> base,
             const JSON& body = JSON()) {
    // Each item takes a fresh index, which feeds its seed. The list route must have a schema,
    // since it is dereferenced here.
    int index = coll.nextIndex++;
    JSON obj = base ? std::move(*base)
                    : Generate(m_, *listRoute.schema, SeedOf(c_.scope, concrete, static_cast<uint64_t>(index)), index);
    // Moving out of *base leaves the optional engaged, so this test still tells a copy from a
    // generated item.
    if (!base) Tune(listRoute.schemaName, obj, index, c_.scope);
    std::string keyProp = m_.ItemKey(*listRoute.schema);
    // A null body means seeding: no client members and no time stamps. create passes an empty
    // object instead when the client sent no body.
    if (!body.is_null()) {
      overlay(m_, listRoute.schema, body, obj);
      stamp(m_, listRoute.schema, obj, true);
    }
    std::string id;
    if (keyProp == "id") {
      id = obj.contains("id") && obj["id"].is_string() ? obj["id"].get<std::string>() : "";
      // The id generator gets another index than Generate did. An id is drawn when there is none
      // or when it is taken, as for a copy that still carries the id of its source.
      Rng rng(SeedOf(c_.scope, concrete, static_cast<uint64_t>(index) + 7919));
      while (id.empty() || coll.items.contains(id)) id = rng.Hex(16);
      obj["id"] = id;
    } else if (keyProp == "name" && obj.contains("name") && obj["name"].is_string()) {
      id = obj["name"].get<std::string>();
      // Suffixes are added to the unchanged name: if "web" is taken, "web-2" is tried, then
      // "web-3". The result is written back so that key and member agree.
      for (int n = 2; coll.items.contains(id); ++n) id = fmt::format("{}-{}", obj["name"].get<std::string>(), n);
      obj["name"] = id;
    } else {
      // The key is made from the index and not written into the object: index 0 gives "000001".
      // The zeros let keys sort as text in order of creation.
      id = fmt::format("{:06}", index + 1);
    }
    return c_.store.Put(coll, id, std::move(obj));
  }

  // Checks placeholders from left to right, including a last one that names the item itself. A
  // placeholder whose prefix is no list route is skipped. match.values is indexed by segment, not
  // by placeholder.
  std::optional<Reply> checkAncestors() {
    for (size_t i = 0; i < r_.segments.size(); ++i) {
      if (!IsPlaceholder(r_.segments[i])) continue;
      const Route* listRoute = m_.ListRoute(templateOf(r_, i));
      if (!listRoute || !listRoute->schema) continue;
      Collection& coll = ensure(*listRoute, concreteOf(c_, i));
      const std::string& id = c_.match.values[i];
      if (!coll.items.contains(id)) return NotFound(Model::TypeName(listRoute->schemaName, listRoute->path), id);
    }
    return std::nullopt;
  }

  // locate finds the object at the first n segments: an item of a collection, or a
  // singleton made the first time it is read.
  std::optional<Target> locate(size_t n) {
    Target t;
    if (n == 0) return std::nullopt;
    std::string tmpl = templateOf(r_, n);
    if (IsPlaceholder(r_.segments[n - 1])) {
      if (const Route* listRoute = m_.ListRoute(templateOf(r_, n - 1)); listRoute && listRoute->schema) {
        t.collKey = c_.Key(concreteOf(c_, n - 1));
        t.coll = &ensure(*listRoute, concreteOf(c_, n - 1));
        t.id = c_.match.values[n - 1];
        auto it = t.coll->items.find(t.id);
        // An unknown item ends the search; it must not fall through and be made up as a single
        // object.
        if (it == t.coll->items.end()) return std::nullopt;
        t.entry = &it->second;
        t.schema = listRoute->schema;
        return t;
      }
    }
    const Route* get = m_.Find("GET", tmpl);
    // Only a GET that answers one object and has a schema can stand for a single object.
    if (!get || !get->schema || (get->answer != Answer::Get && get->answer != Answer::Object)) return std::nullopt;
    t.singletonKey = c_.Key(concreteOf(c_, n));
    t.schema = get->schema;
    t.entry = c_.store.Singleton(t.singletonKey);
    // A write may be the first call to reach the object. Generating it here gives If-Match and a
    // PATCH something to work on.
    if (!t.entry) {
      JSON obj = Generate(m_, *get->schema, SeedOf(c_.scope, t.singletonKey), 0);
      Tune(get->schemaName, obj, 0, c_.scope);
      t.entry = &c_.store.PutSingleton(t.singletonKey, std::move(obj));
    }
    return t;
  }

  // Finds what a write acts on: the object at its own path, else the one a segment above. For a
  // path like /adm/users/{id}/unlock with no GET of its own, that is the user. Where the path has
  // a GET, there is no step up.
  std::optional<Target> targetOfWrite() {
    size_t n = r_.segments.size();
    if (auto t = locate(n)) return t;
    if (n > 1 && !m_.Find("GET", templateOf(r_, n))) return locate(n - 1);
    return std::nullopt;
  }

  // An empty result means the write may go on. If-Match without a target cannot match and is
  // refused with 412.
  std::optional<Reply> precondition(const std::optional<Target>& t) {
    if (c_.ifMatch.empty()) return std::nullopt;
    std::string current = t && t->entry ? ETagOf(t->entry->version) : "";
    if (!current.empty() && ETagMatches(c_.ifMatch, current)) return std::nullopt;
    return Refuse(412, "webrest.precondition.failed", "The object was changed since it was read",
                  {{"etag", current}});
  }

  std::vector<FieldError> validateBody(bool partial) {
    if (!r_.body || c_.body.is_null()) return {};
    return Validate(m_, *r_.body, c_.body, partial);
  }

  // Refreshes t.entry from the store, because callers read the new value and version through it
  // afterwards.
  void put(Target& t, JSON value) {
    if (t.coll) {
      t.entry = &c_.store.Put(*t.coll, t.id, std::move(value));
    } else {
      t.entry = &c_.store.PutSingleton(t.singletonKey, std::move(value));
    }
  }

  Reply list() {
    if (!r_.schema) return JSONReply(200, JSON::array());
    Collection& coll = ensure(r_, c_.Concrete());
    std::vector<const JSON*> items;
    for (const auto& [id, e] : coll.items) items.push_back(&e.value);
    if (c_.QueryValue("order") == "DESC") std::reverse(items.begin(), items.end());
    // Taken before paging, so X-Total-Count counts the whole collection.
    size_t total = items.size();
    std::string off = c_.QueryValue("offset"), lim = c_.QueryValue("limit");
    // The cap keeps a huge offset within size_t; converting a double that is out of range is
    // undefined.
    size_t offset = off.empty() ? 0 : static_cast<size_t>(std::min(std::stod(off), 1e15));
    size_t limit = lim.empty() ? 0 : static_cast<size_t>(std::stod(lim));
    JSON out = JSON::array();
    // A missing or zero limit means no limit. With 48 items, offset 40 and limit 20 the page holds
    // 8; an offset past the end gives an empty array.
    for (size_t i = offset; i < items.size() && (limit == 0 || out.size() < limit); ++i) out.push_back(*items[i]);
    // The tag is the collection's version, the one action compares If-Match with for a write on
    // the whole list.
    Reply rep = withETag(JSONReply(200, out), coll.version);
    rep.Header("X-Total-Count", std::to_string(total));
    return rep;
  }

  Reply get() {
    auto t = locate(r_.segments.size());
    if (!t) return NotFound(Model::TypeName(r_.schemaName, r_.path), c_.Concrete());
    return withETag(JSONReply(200, t->entry->value), t->entry->version);
  }

  // listFor finds the collection a creation adds to: the route's own path, else the
  // collection of the same item type nearest to it.
  std::optional<std::pair<const Route*, std::string>> listFor() {
    if (const Route* own = m_.ListRoute(r_.path); own && own->schema) return std::pair{own, c_.Concrete()};
    const Route* best = nullptr;
    size_t bestCommon = 0;
    // Candidates must list the same named schema on the same plane. For POST /sa/{t}/users/import,
    // the list /sa/{t}/users shares 3 leading segments.
    for (const auto& cand : m_.Routes()) {
      if (cand.answer != Answer::List || cand.schemaName.empty() || cand.schemaName != r_.schemaName ||
          cand.plane != r_.plane) {
        continue;
      }
      bool fillable = true;
      size_t common = 0;
      for (size_t i = 0; i < cand.segments.size(); ++i) {
        bool same = i < r_.segments.size() && cand.segments[i] == r_.segments[i];
        if (same && common == i) ++common;
        // A placeholder can be filled only if this route has the same one at the same position,
        // since its value comes from this call.
        if (IsPlaceholder(cand.segments[i]) && !same) fillable = false;
      }
      // The strict comparison keeps the first of equally near routes.
      if (fillable && (!best || common > bestCommon)) {
        best = &cand;
        bestCommon = common;
      }
    }
    if (!best) return std::nullopt;
    return std::pair{best, FillPath(best->segments, c_.match.params)};
  }

  std::optional<std::string> conflictName(const Collection& coll) {
    for (const char* k : {"username", "name"}) {
      if (!c_.body.is_object() || !c_.body.contains(k) || !c_.body[k].is_string()) continue;
      for (const auto& [id, e] : coll.items) {
        // An item without the member yields null, which equals no string.
        if (e.value.is_object() && e.value.value(k, JSON()) == c_.body[k]) return c_.body[k].get<std::string>();
      }
    }
    return std::nullopt;
  }

  Reply create() {
    // Errors are collected now but answered later, so that a dry run can report them together with
    // a name conflict.
    auto errors = validateBody(false);
    auto target = listFor();
    std::string type = Model::TypeName(r_.schemaName, r_.path);
    // With no collection to add to, the answer is generated and nothing is stored.
    if (!target) {
      if (c_.dryRun) return verdict(errors, JSON::array(), CreateChanges(m_, {r_.schema, r_.body}, c_.body), type);
      if (!errors.empty()) return Invalid(errors);
      return JSONReply(201, Generate(m_, *r_.schema, SeedOf(c_.scope, r_.path), 0));
    }
    auto [listRoute, concrete] = *target;
    // Seeding comes before the conflict check, so generated names count as taken.
    Collection& coll = ensure(*listRoute, concrete);
    auto taken = conflictName(coll);
    if (c_.dryRun) {
      JSON reasons = JSON::array();
      if (taken) {
        reasons.push_back({{"code", "webrest.object.conflict"},
                           {"message", fmt::format("A {} named {} already exists", type, *taken)},
                           {"params", {{"type", type}, {"name", *taken}}}});
      }
      return verdict(errors, reasons, CreateChanges(m_, {listRoute->schema, r_.body}, c_.body), type);
    }
    if (!errors.empty()) return Invalid(errors);
    if (taken) {
      return Refuse(409, "webrest.object.conflict", fmt::format("A {} named {} already exists", type, *taken),
                    {{"type", type}, {"name", *taken}});
    }
    std::optional<JSON> base;
    // POST .../{id}/clone and the like start from the object they name.
    size_t n = r_.segments.size();
    // For /adm/users/{id}/clone n is 4: segment 2 is the placeholder, the 2 segments before it are
    // the list's path, and locate(3) finds the source. Its value is copied, so the source stays as
    // it is.
    if (n >= 2 && IsPlaceholder(r_.segments[n - 2]) && templateOf(r_, n - 2) == listRoute->path) {
      if (auto src = locate(n - 1)) base = src->entry->value;
    }
    Entry& e = add(coll, *listRoute, concrete, base, c_.body.is_null() ? JSON::object() : c_.body);
    std::string id = m_.ItemKey(*listRoute->schema).empty() ? "" : e.value.value(m_.ItemKey(*listRoute->schema), "");
    if (id.empty()) {
      // Items keyed by index carry no id member, so the key is found by address. This needs e to
      // refer to the entry inside the collection.
      for (const auto& [k, v] : coll.items) {
        if (&v == &e) id = k;
      }
    }
    Reply rep = withETag(JSONReply(201, e.value), e.version);
    // Uses the collection's path, which differs from the request path when the creation route lies
    // elsewhere.
    rep.Header("Location", fmt::format("{}{}/{}", ApiPrefix, concrete, EncodeSegment(id)));
    rep.Header("X-ObjectID", id);
    return rep;
  }

  Reply update() {
    auto t = targetOfWrite();
    if (!t) return NotFound(Model::TypeName(r_.schemaName, r_.path), c_.Concrete());
    // Checked before the body, so a stale tag gives 412 even for an invalid body or a dry run.
    if (auto failed = precondition(t)) return *failed;
    bool partial = r_.method == "PATCH";
    auto errors = validateBody(partial);
    const Route* ownGet = m_.Find("GET", r_.path);
    // The stored object is the one to edit only if the path has its own GET and the route's answer
    // is unnamed or of the same schema.
    bool ownObject = ownGet && t->schema && (r_.schemaName.empty() || Model::RefName(*t->schema) == r_.schemaName);
    if (!ownObject) return updateBeside(*t, errors);
    JSON before = t->entry->value;
    // All edits go to this copy; the store stays untouched until the dry run and the errors have
    // been dealt with.
    JSON after = before;
    if (c_.body.is_object()) {
      if (partial) {
        mergePatch(m_, t->schema, c_.body, after);
      } else {
        const JSON* props = propsOf(m_, t->schema);
        // A full replacement keeps only readOnly members and then takes the body. Stored
        // {"id":"7","a":1,"b":2} with readOnly id and body {"a":5} becomes {"id":"7","a":5}.
        for (auto it = after.begin(); it != after.end();) {
          bool keep = props && props->contains(it.key()) && schemaFlag(m_, (*props)[it.key()], "readOnly");
          it = keep ? std::next(it) : after.erase(it);
        }
        overlay(m_, t->schema, c_.body, after);
      }
    }
    if (c_.dryRun) {
      return verdict(errors, JSON::array(), UpdateChanges(m_, {t->schema, r_.body}, before, after, c_.body), "");
    }
    if (!errors.empty()) return Invalid(errors);
    // Stamped after the dry-run answer, so time members do not show up among its changes.
    stamp(m_, t->schema, after, false);
    put(*t, std::move(after));
    return withETag(JSONReply(200, t->entry->value), t->entry->version);
  }

  // updateBeside serves writes whose answer is not the object they change, such as applying
  // a configuration mode or setting the bindings of one node: the object is touched (new
  // ETag) and the answer follows the route's own schema.
  Reply updateBeside(Target& t, const std::vector<FieldError>& errors) {
    if (c_.dryRun) return verdict(errors, JSON::array(), JSON::array(), "");
    if (!errors.empty()) return Invalid(errors);
    JSON answer;
    // When the answer has the schema of the request, the body is echoed and kept under the route's
    // own path, where remove looks for it.
    if (!c_.body.is_null() && r_.schemaName == r_.bodySchema) {
      answer = c_.body;
      c_.store.PutSingleton(c_.Key(c_.Concrete()), answer);
    } else if (r_.schema) {
      // The version is part of the seed, so the generated answer can differ after each touch.
      answer = Generate(m_, *r_.schema, SeedOf(c_.scope, c_.Concrete(), t.entry->version), 0);
      Tune(r_.schemaName, answer, 0, c_.scope);
    }
    // The value goes back unchanged; this write is made for the new version.
    put(t, t.entry->value);
    return withETag(JSONReply(200, answer), t.entry->version);
  }

  Reply remove() {
    auto t = locate(r_.segments.size());
    if (!t) {
      if (c_.dryRun) return NotFound(Model::TypeName(r_.schemaName, r_.path), c_.Concrete());
      // Looks for what updateBeside stored under this path, which locate cannot find without a GET
      // route.
      Entry* single = c_.store.Singleton(c_.Key(c_.Concrete()));
      if (!single) return NotFound(Model::TypeName(r_.schemaName, r_.path), c_.match.values.back());
      t = Target{};
      t->singletonKey = c_.Key(c_.Concrete());
      t->entry = single;
    }
    if (auto failed = precondition(t)) return *failed;
    if (c_.dryRun) return verdict({}, JSON::array(), DeleteChanges(m_, {t->schema, nullptr}, t->entry->value), "");
    if (t->coll) {
      c_.store.Remove(t->collKey, t->id);
    } else {
      c_.store.RemoveSingleton(t->singletonKey);
    }
    Reply rep;
    rep.status = 204;
    rep.contentType.clear();
    return rep;
  }

  Reply action() {
    // Used here for the If-Match check alone.
    auto t = targetOfWrite();
    if (const Route* listRoute = m_.ListRoute(r_.path); listRoute && !c_.ifMatch.empty()) {
      // A write on a whole collection (terminate all sessions) is guarded by the list's tag.
      Collection& coll = ensure(*listRoute, c_.Concrete());
      if (!ETagMatches(c_.ifMatch, ETagOf(coll.version))) {
        return Refuse(412, "webrest.precondition.failed", "The object was changed since it was read",
                      {{"etag", ETagOf(coll.version)}});
      }
    } else if (auto failed = precondition(t)) {
      return *failed;
    }
    auto errors = validateBody(false);
    if (c_.dryRun) return verdict(errors, JSON::array(), JSON::array(), "");
    if (!errors.empty()) return Invalid(errors);
    Reply special;
    // Runs after the checks, so special actions get neither a stale tag nor an invalid body, and
    // are not reached by a dry run.
    if (Special(c_, special)) return special;
    if (r_.answer == Answer::None) {
      Reply rep;
      rep.status = 204;
      rep.contentType.clear();
      return rep;
    }
    // The store's tick is part of the seed, so repeating an action can give another answer.
    JSON answer = r_.schema ? Generate(m_, *r_.schema, SeedOf(c_.scope, c_.Concrete(), c_.store.Tick()), 0)
                            : JSON::object();
    Tune(r_.schemaName, answer, 0, c_.scope);
    if (answer.is_object()) {
      // Generated flags may be false; these are forced to true so that the simulated action
      // reports success.
      for (const char* k : {"accepted", "success", "ok", "reachable", "delivered", "passed"}) {
        if (answer.contains(k) && answer[k].is_boolean()) answer[k] = true;
      }
      // An accepted task has only begun, so it is shown as running and without an end time.
      if (r_.answer == Answer::Accepted && answer.contains("state")) answer["state"] = "running";
      if (answer.contains("finishedAt") && r_.answer == Answer::Accepted) answer.erase("finishedAt");
    }
    return JSONReply(r_.status, answer);
  }

  Reply stream() {
    Reply rep;
    rep.contentType = "text/event-stream";
    // The closing blank line ends the event; without it an event-stream client would not deliver
    // it.
    rep.body = "event: log\ndata: {\"eventId\":1000,\"level\":\"info\",\"message\":\"sandbox started\"}\n\n";
    return rep;
  }

  Reply raw() {
    Reply rep;
    rep.contentType = r_.rawType.empty() ? "application/octet-stream" : r_.rawType;
    rep.body = rep.contentType == "text/csv" ? "id,username,email\n1,alice,alice@example.test\n" : "sandbox";
    return rep;
  }
};

}  // namespace

// Looked up by template path, with 2 for other lists. The user reports match /adm/users at 48 and
// the share report matches /adm/shares at 20, so change such counts together.
int SeedCount(std::string_view t) {
  static const std::map<std::string_view, int> counts = {
      {"/adm/users", 48},        {"/adm/vfs", 12},          {"/adm/shares", 20},
      {"/adm/webhooks", 4},      {"/sa/webhooks", 2},       {"/adm/certs", 6},
      {"/adm/csr", 2},           {"/adm/sshhostkeys", 3},   {"/adm/script", 5},
      {"/adm/secrets", 6},       {"/sa/secrets", 3},        {"/adm/notifications", 9},
      {"/sa/notifications", 7},  {"/adm/sessions", 14},     {"/adm/shield/bans", 11},
      {"/sa/shield/bans", 8},    {"/sa/vsites", 3},         {"/sa/ha/nodes", 3},
      {"/adm/ldapconfig", 2},    {"/adm/sso/providers/user", 2}, {"/sa/nodecerts", 2},
      {"/sa/nodecsr", 1},        {"/adm/shield/strikes", 5}, {"/sa/shield/strikes", 6},
      {"/adm/reports/users/stats", 48}, {"/adm/reports/users/vfs", 48}, {"/adm/reports/vfs/users", 12},
      {"/adm/reports/shares", 20}, {"/adm/reports/app-passwords", 9}};
  if (auto it = counts.find(t); it != counts.end()) return it->second;
  return 2;
}

// Skips the ancestor check that Run makes, so the parents in `concrete` are not verified here.
Collection& EnsureCollection(Call& call, const Route& listRoute, const std::string& concrete) {
  Engine e(call);
  return e.Ensure(listRoute, concrete);
}

Reply Serve(Call& call) {
  Engine e(call);
  return e.Run();
}

}  // namespace torv::sandbox
