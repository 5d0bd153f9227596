#include "sandbox/changes.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace torv::sandbox {
namespace {

// Which sides of an entry a listing shows: an update both, a creation only the new value,
// a deletion only the old one.
enum class Side { Both, To, From };

const JSON* member(const Model& m, const JSON* schema, const char* name) {
  if (!schema) return nullptr;
  const JSON& s = m.Resolve(*schema);
  if (!s.is_object()) return nullptr;
  auto it = s.find(name);
  return it == s.end() ? nullptr : &*it;
}

const JSON* propOf(const Model& m, const JSON* schema, const std::string& key) {
  const JSON* props = member(m, schema, "properties");
  if (!props || !props->is_object()) return nullptr;
  auto it = props->find(key);
  return it == props->end() ? nullptr : &*it;
}

Schemas child(const Model& m, Schemas s, const std::string& key) {
  return {propOf(m, s.stored, key), propOf(m, s.body, key)};
}

Schemas itemsOf(const Model& m, Schemas s) { return {member(m, s.stored, "items"), member(m, s.body, "items")}; }

// flag reads a boolean keyword on the property itself (beside a $ref) or on what it refers to.
bool flag(const Model& m, const JSON* prop, const char* name) {
  if (!prop || !prop->is_object()) return false;
  if (prop->value(name, false)) return true;
  const JSON& s = m.Resolve(*prop);
  return s.is_object() && s.value(name, false);
}

bool passwordFormat(const Model& m, const JSON* prop) {
  const JSON* f = member(m, prop, "format");
  return f && f->is_string() && *f == "password";
}

// secret decides by the schemas where they know the field; a field neither knows is judged by
// its name (a password, a client secret, a secret's value), so an unexpected secret is masked
// rather than shown.
bool secret(const Model& m, Schemas p, const std::string& key) {
  for (const JSON* prop : {p.stored, p.body}) {
    if (flag(m, prop, "writeOnly") || passwordFormat(m, prop)) return true;
  }
  if (p.stored || p.body) return false;
  std::string k = key;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return k == "value" || k.ends_with("password") || k.ends_with("secret");
}

// masked copies a value with the secrets inside it (members of objects, also in lists) masked.
JSON masked(const Model& m, Schemas s, const JSON& v) {
  if (v.is_array()) {
    JSON out = JSON::array();
    for (const auto& item : v) out.push_back(masked(m, itemsOf(m, s), item));
    return out;
  }
  if (!v.is_object()) return v;
  JSON out = JSON::object();
  for (const auto& [k, x] : v.items()) {
    Schemas c = child(m, s, k);
    out[k] = secret(m, c, k) ? JSON(SecretMask) : masked(m, c, x);
  }
  return out;
}

void entry(JSON& out, const std::string& field, Side side, JSON from, JSON to) {
  JSON e = {{"field", field}};
  if (side != Side::To) e["from"] = std::move(from);
  if (side != Side::From) e["to"] = std::move(to);
  out.push_back(std::move(e));
}

bool objectOrAbsent(const JSON* v) { return !v || v->is_object(); }
bool filled(const JSON* v) { return v && v->is_object() && !v->empty(); }

// walk lists the differences between two objects (either may be absent), descending into
// members that are objects on both sides so that a nested change names its leaf.
void walk(const Model& m, Schemas s, const std::string& prefix, const JSON* before, const JSON* after, Side side,
          JSON& out) {
  std::set<std::string> keys;
  for (const JSON* side_ : {before, after}) {
    if (side_ && side_->is_object()) {
      for (const auto& [k, v] : side_->items()) keys.insert(k);
    }
  }
  for (const auto& k : keys) {
    // The server stamps these on every write; they are not the caller's change.
    if (k == "modifiedAt" || k == "updatedAt") continue;
    const JSON* b = before && before->contains(k) ? &(*before)[k] : nullptr;
    const JSON* a = after && after->contains(k) ? &(*after)[k] : nullptr;
    if (b && a && *b == *a) continue;
    Schemas c = child(m, s, k);
    std::string field = prefix.empty() ? k : prefix + "." + k;
    if (secret(m, c, k)) {
      entry(out, field, side, JSON(SecretMask), JSON(SecretMask));
    } else if (objectOrAbsent(b) && objectOrAbsent(a) && (filled(b) || filled(a))) {
      walk(m, c, field, b, a, side, out);
    } else {
      entry(out, field, side, b ? masked(m, c, *b) : JSON(), a ? masked(m, c, *a) : JSON());
    }
  }
}

// withWriteOnly adds to `obj` the write-only members of `body`, which the store never keeps.
void withWriteOnly(const Model& m, Schemas s, const JSON& body, JSON& obj) {
  if (!body.is_object() || !obj.is_object()) return;
  for (const auto& [k, v] : body.items()) {
    Schemas c = child(m, s, k);
    if (flag(m, c.stored, "writeOnly") || flag(m, c.body, "writeOnly")) {
      obj[k] = v;
    } else if (v.is_object() && obj.contains(k) && obj[k].is_object()) {
      withWriteOnly(m, c, v, obj[k]);
    }
  }
}

// settable keeps the members of `body` a creation takes: those a schema knows and lets a
// client set. A free-form object (no properties listed) is taken whole.
JSON settable(const Model& m, Schemas s, const JSON& body) {
  if (!body.is_object() || (!member(m, s.stored, "properties") && !member(m, s.body, "properties"))) return body;
  JSON out = JSON::object();
  for (const auto& [k, v] : body.items()) {
    Schemas c = child(m, s, k);
    if (!c.stored && !c.body) continue;
    bool readOnly = (!c.stored || flag(m, c.stored, "readOnly")) && (!c.body || flag(m, c.body, "readOnly"));
    if (readOnly) continue;
    out[k] = v.is_object() ? settable(m, c, v) : v;
  }
  return out;
}

}  // namespace

JSON UpdateChanges(const Model& m, Schemas s, const JSON& before, const JSON& after, const JSON& body) {
  JSON shown = after;
  withWriteOnly(m, s, body, shown);
  JSON out = JSON::array();
  walk(m, s, "", &before, &shown, Side::Both, out);
  return out;
}

JSON CreateChanges(const Model& m, Schemas s, const JSON& body) {
  JSON out = JSON::array();
  if (!body.is_object()) return out;
  JSON set = settable(m, s, body);
  walk(m, s, "", nullptr, &set, Side::To, out);
  return out;
}

JSON DeleteChanges(const Model& m, Schemas s, const JSON& object) {
  JSON out = JSON::array();
  if (!object.is_object()) return out;
  for (const char* k : {"id", "userId", "name", "username", "displayName", "email", "subject", "ipOrNetwork",
                        "address"}) {
    auto it = object.find(k);
    if (it == object.end() || it->is_object() || it->is_array() || it->is_null()) continue;
    if (secret(m, child(m, s, k), k)) continue;
    entry(out, k, Side::From, *it, JSON());
  }
  return out;
}

}  // namespace torv::sandbox
