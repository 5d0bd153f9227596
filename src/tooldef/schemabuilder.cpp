#include "tooldef/schemabuilder.h"

#include <algorithm>

#include <fmt/format.h>

namespace torv::tooldef {

using base::JSON;

namespace {

const spec::Parameter* findParam(const spec::Operation& op, std::string_view in, std::string_view name) {
  for (const auto& p : op.Parameters) {
    if (p.In == in && p.Name == name) return &p;
  }
  return nullptr;
}

JSON inlined(const spec::Document& doc, const JSON& schema, bool dropRequired = false) {
  return doc.inlineSchema(schema, SchemaDepthLimit, dropRequired, SchemaPrefix, 0, {});
}

// trimmed drops blanks at both ends, as the summaries of nested objects do.
std::string_view trimmed(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  auto begin = s.find_first_not_of(blanks);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

std::string bodyDescription(const ToolDef& def, std::string_view name, const JSON& body) {
  std::string d(name);
  d += def.Method == "PATCH" ? " object, only the fields to change." : " object.";
  auto own = body.find("description");
  if (own != body.end() && own->is_string()) {
    auto text = trimmed(own->get_ref<const std::string&>());
    if (!text.empty()) {
      d += ' ';
      d += text;
      if (!text.ends_with('.')) d += '.';
    }
  }
  d += fmt::format(" Full schema: {}{}.", SchemaPrefix, name);
  return d;
}

// trimBody leaves out the fields the server fills itself (readOnly): a request never sets
// them, and an agent pays for every byte of the tool list. The schema resource serves the
// whole object.
void trimBody(JSON& body) {
  auto props = body.find("properties");
  if (props == body.end() || !props->is_object()) return;
  std::vector<std::string> dropped;
  for (auto it = props->begin(); it != props->end();) {
    if (it->is_object()) {
      auto ro = it->find("readOnly");
      if (ro != it->end() && ro->is_boolean() && ro->get<bool>()) {
        dropped.push_back(it.key());
        it = props->erase(it);
        continue;
      }
    }
    ++it;
  }
  auto req = body.find("required");
  if (req != body.end() && req->is_array() && !dropped.empty()) {
    JSON kept = JSON::array();
    for (const auto& r : *req) {
      if (!r.is_string() || std::find(dropped.begin(), dropped.end(), r.get<std::string>()) == dropped.end()) {
        kept.push_back(r);
      }
    }
    *req = std::move(kept);
  }
}

}  // namespace

base::Result<JSON> BuildSchema(const spec::Document& doc, const ToolDef& def) {
  const spec::Operation* op = doc.ByRoute(def.Method, def.Path);
  if (!op) {
    return base::Fail(fmt::format("tool {}: no operation {} {} in the OpenAPI document", def.Name, def.Method, def.Path));
  }
  JSON props = JSON::object();
  JSON required = JSON::array();

  for (const auto& name : def.PathParams) {
    const auto* p = findParam(*op, "path", name);
    if (!p) return base::Fail(fmt::format("tool {}: no path parameter {}", def.Name, name));
    JSON prop = {{"type", "string"}};
    if (!p->Description.empty()) prop["description"] = p->Description;
    props[name] = std::move(prop);
    required.push_back(name);
  }
  for (const auto& name : def.QueryParams) {
    const auto* p = findParam(*op, "query", name);
    if (!p) return base::Fail(fmt::format("tool {}: no query parameter {}", def.Name, name));
    JSON prop = inlined(doc, *p->Schema);
    if (!p->Description.empty()) prop["description"] = p->Description;
    props[name] = std::move(prop);
    if (p->Required) required.push_back(name);
  }
  if (def.HasBody) {
    if (!op->Body) {
      return base::Fail(fmt::format("tool {}: the operation has no JSON request body", def.Name));
    }
    // A PATCH body carries only the fields to change, so none of the object's own required
    // fields may be demanded, at any depth: a host that validates arguments would refuse a
    // partial change, and an agent that follows the schema would resend (and overwrite)
    // fields the user never meant to touch. "body" itself stays required.
    JSON body = inlined(doc, *op->Body->Schema, def.Method == "PATCH");
    trimBody(body);
    if (!op->Body->SchemaName.empty()) body["description"] = bodyDescription(def, op->Body->SchemaName, body);
    props["body"] = std::move(body);
    if (op->Body->Required) required.push_back("body");
  }
  if (def.Confirm) props["confirm"] = {{"description", std::string(ConfirmDescription)}, {"type", "string"}};

  JSON schema = {{"properties", std::move(props)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

base::Result<std::string> GenerateSchema(const spec::Document& doc, const ToolDef& def) {
  auto schema = BuildSchema(doc, def);
  if (!schema) return base::Fail(schema.error());
  auto text = base::EncodeJSON(*schema, {.indent = true});
  if (!text) return base::Fail(base::Wrap(text.error(), fmt::format("tool {}", def.Name)));
  return *text + "\n";
}

}  // namespace torv::tooldef
