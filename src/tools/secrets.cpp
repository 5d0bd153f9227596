#include "tools/secrets.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "spec/load.h"
#include "utilz/text.h"

namespace torv::tools {

namespace {

using base::JSON;

constexpr std::string_view kSchemaRef = "#/components/schemas/";
// Deeper than any real schema or argument; only guards the recursion.
constexpr int kMaxDepth = 64;

// squeezed is the name lower-cased without '-' and '_'.
std::string squeezed(std::string_view name) {
  std::string out;
  for (char c : utilz::ToLower(name)) {
    if (c != '-' && c != '_') out += c;
  }
  return out;
}

bool marked(const JSON& schema) {
  auto format = schema.find("format");
  auto writeOnly = schema.find("writeOnly");
  return (format != schema.end() && *format == "password") || (writeOnly != schema.end() && *writeOnly == true);
}

// schemaSet is a group of schemas that describe one value together: a schema, what it
// refers to, and the parts of its allOf, anyOf and oneOf. Sorted, so equal groups compare
// equal.
using schemaSet = std::vector<const JSON*>;

// automatonBuilder turns schema groups into nodes, one node per distinct group: a schema met
// again inside itself leads back to its node instead of being expanded again.
struct automatonBuilder {
  const spec::Document& doc;
  std::vector<SecretNode>& nodes;
  std::map<schemaSet, int> known;

  const JSON* target(const JSON& schema) const {
    auto ref = schema.find("$ref");
    if (ref == schema.end() || !ref->is_string()) return nullptr;
    std::string_view r = ref->get_ref<const std::string&>();
    if (!r.starts_with(kSchemaRef)) return nullptr;
    return doc.Schema(r.substr(kSchemaRef.size()));
  }

  void gather(const JSON* schema, schemaSet& out, int depth) const {
    if (!schema || !schema->is_object() || depth > kMaxDepth) return;
    if (std::find(out.begin(), out.end(), schema) != out.end()) return;
    out.push_back(schema);
    gather(target(*schema), out, depth + 1);
    for (const char* combined : {"allOf", "anyOf", "oneOf"}) {
      auto list = schema->find(combined);
      if (list == schema->end() || !list->is_array()) continue;
      for (const auto& part : *list) gather(&part, out, depth + 1);
    }
  }

  schemaSet groupOf(const JSON* schema) const {
    schemaSet out;
    gather(schema, out, 0);
    std::sort(out.begin(), out.end());
    return out;
  }

  // nodeOf gives the node of `group`, building it and what lies below it when new.
  int nodeOf(const schemaSet& group) {
    if (group.empty()) return -1;
    if (auto it = known.find(group); it != known.end()) return it->second;
    const int id = static_cast<int>(nodes.size());
    nodes.emplace_back();
    known.emplace(group, id);
    if (std::any_of(group.begin(), group.end(), [](const JSON* s) { return marked(*s); })) {
      nodes[static_cast<size_t>(id)].secret = true;
      return id;
    }
    std::map<std::string, schemaSet> members;
    schemaSet items, more;
    for (const JSON* s : group) {
      if (auto props = s->find("properties"); props != s->end() && props->is_object()) {
        for (auto it = props->begin(); it != props->end(); ++it) gather(&it.value(), members[it.key()], 0);
      }
      if (auto i = s->find("items"); i != s->end()) gather(&*i, items, 0);
      if (auto m = s->find("additionalProperties"); m != s->end() && m->is_object()) gather(&*m, more, 0);
    }
    // nodes grows below: index it afresh after each child.
    for (auto& [name, g] : members) {
      std::sort(g.begin(), g.end());
      const int c = nodeOf(g);
      if (c >= 0) nodes[static_cast<size_t>(id)].members[name] = c;
    }
    std::sort(items.begin(), items.end());
    std::sort(more.begin(), more.end());
    const int itemNode = nodeOf(items);
    nodes[static_cast<size_t>(id)].items = itemNode;
    const int moreNode = nodeOf(more);
    nodes[static_cast<size_t>(id)].anyMember = moreNode;
    return id;
  }
};

// prune drops the ways that lead to no secret, so a walk of the arguments leaves the schemas
// as soon as nothing below can be masked by them.
void prune(std::vector<SecretNode>& nodes) {
  std::vector<bool> live(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) live[i] = nodes[i].secret;
  auto alive = [&](int c) { return c >= 0 && live[static_cast<size_t>(c)]; };
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (live[i]) continue;
      const auto& n = nodes[i];
      bool any = alive(n.items) || alive(n.anyMember);
      for (const auto& [name, c] : n.members) any = any || alive(c);
      if (any) live[i] = changed = true;
    }
  }
  for (auto& n : nodes) {
    std::erase_if(n.members, [&](const auto& m) { return !alive(m.second); });
    if (!alive(n.items)) n.items = -1;
    if (!alive(n.anyMember)) n.anyMember = -1;
  }
}

const spec::Operation* operationOf(const spec::Document& doc, const tooldef::ToolDef& def) {
  if (!def.OperationID.empty()) {
    if (const auto* op = doc.ByID(def.OperationID)) return op;
  }
  return doc.ByRoute(def.Method, def.Path);
}

// pairNameKey is the member that names a name/value pair ("key", "name" or "header", a
// text beside "value"), or empty when `object` is none.
std::string_view pairNameKey(const JSON& object) {
  if (!object.contains("value")) return {};
  for (std::string_view nameKey : {"key", "name", "header"}) {
    auto n = object.find(nameKey);
    if (n != object.end() && n->is_string()) return nameKey;
  }
  return {};
}

}  // namespace

bool isSecretName(std::string_view name) {
  const std::string n = squeezed(name);
  for (std::string_view word : {"password", "passwd", "secret", "token", "passphrase", "credential", "privatekey", "apikey"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n.ends_with("key");
}

bool isCredentialName(std::string_view name) {
  if (isSecretName(name)) return true;
  const std::string n = squeezed(name);
  return n.find("authoriz") != std::string::npos || n.find("cookie") != std::string::npos;
}

SecretPaths secretPathsOf(const spec::Document& doc, const tooldef::ToolDef& def) {
  SecretPaths out;
  const spec::Operation* op = operationOf(doc, def);
  if (!op) return out;
  automatonBuilder b{doc, out.nodes_, {}};
  out.nodes_.emplace_back();  // the arguments' root, an object of parameters and "body"
  std::map<std::string, int, std::less<>> root;
  for (const auto& p : op->Parameters) {
    if (p.Schema) root[p.Name] = b.nodeOf(b.groupOf(p.Schema));
  }
  if (op->Body && op->Body->Schema) root["body"] = b.nodeOf(b.groupOf(op->Body->Schema));
  std::erase_if(root, [](const auto& m) { return m.second < 0; });
  out.nodes_[0].members = std::move(root);
  prune(out.nodes_);
  return out;
}

int SecretPaths::child(int at, std::string_view name, bool item) const {
  if (at < 0 || static_cast<size_t>(at) >= nodes_.size()) return -1;
  const SecretNode& n = nodes_[static_cast<size_t>(at)];
  if (item) return n.items;
  auto it = n.members.find(name);
  return it != n.members.end() ? it->second : n.anyMember;
}

bool SecretPaths::secretAt(std::initializer_list<std::string_view> path) const {
  int at = nodes_.empty() ? -1 : 0;
  for (std::string_view step : path) {
    if (secret(at)) return true;
    at = child(at, step, step == "[]");
  }
  return secret(at);
}

const SecretPaths& secretPathsFor(const tooldef::ToolDef& def) {
  static std::mutex mu;
  // Nodes of a map stay where they are, so the references handed out stay valid.
  static std::map<std::string, SecretPaths, std::less<>> byTool;
  const std::string key = def.Plane + " " + def.Name;
  std::lock_guard l(mu);
  if (auto it = byTool.find(key); it != byTool.end()) return it->second;
  SecretPaths found;
  if (auto doc = spec::Load()) found = secretPathsOf(**doc, def);
  return byTool.emplace(key, std::move(found)).first->second;
}

namespace {

// maskCopy copies arguments with their secrets masked, following the schemas' automaton
// from `node` (-1 where the schemas say nothing more).
JSON maskCopy(const JSON& value, const SecretPaths& secrets, int node, int depth) {
  // The JSON parser bounds the depth of arguments; this only guards the recursion.
  if (depth > 2 * kMaxDepth) return JSON(kMasked);
  if (value.is_array()) {
    const int c = secrets.child(node, {}, true);
    JSON out = JSON::array();
    for (const auto& v : value) out.push_back(secrets.secret(c) ? JSON(kMasked) : maskCopy(v, secrets, c, depth + 1));
    return out;
  }
  if (!value.is_object()) return value;
  const std::string_view nameKey = pairNameKey(value);
  const bool credential =
      !nameKey.empty() && isCredentialName(value.find(std::string(nameKey))->get_ref<const std::string&>());
  JSON out = JSON::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& k = it.key();
    const int c = secrets.child(node, k, false);
    // In a name/value pair the name says what the value is for; it is no secret itself.
    const bool byName = k != nameKey && isSecretName(k);
    const bool secret = secrets.secret(c) || byName || (credential && k == "value");
    out[k] = secret ? JSON(kMasked) : maskCopy(it.value(), secrets, c, depth + 1);
  }
  return out;
}

}  // namespace

JSON maskArguments(const JSON& args, const SecretPaths& secrets) {
  return maskCopy(args, secrets, secrets.empty() ? -1 : 0, 0);
}

JSON maskSecrets(const JSON& value) { return maskArguments(value, SecretPaths{}); }

}  // namespace torv::tools
