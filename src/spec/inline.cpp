#include <algorithm>
#include <array>

#include "spec/document.h"

namespace torv::spec {

using base::JSON;

namespace {

constexpr std::string_view inlineRefPrefix = "#/components/schemas/";

// Expansion bounds. A cycle is caught by the reference path, but a document may still
// chain thousands of distinct schemas (deep recursion) or let each schema use the next one
// several times (output growing exponentially with the chain). Beyond these bounds a
// reference gets the recursion stub, pointing the reader to the schema resource; no real
// API description comes near them.
constexpr int maxExpansionLevel = 256;  // call depth at which references stop expanding
constexpr long maxExpansions = 10000;    // named-schema expansions per inlining call

bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// decodeAt reads the code point at s[i] and its length; invalid bytes decode as themselves
// with length 1, which are never white space.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return {c, 1};
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {c, 1};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  return {cp, n};
}

// trimSpace removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [cp, n] = decodeAt(s, begin);
    if (!isSpace(cp)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most four bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decodeAt(s, start);
    if (start + n != end || !isSpace(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string summaryText(std::string_view name, const JSON* description, const JSON& properties,
                        std::string_view prefix) {
  std::string text;
  std::string_view desc = description && description->is_string()
                              ? trimSpace(description->get_ref<const std::string&>())
                              : std::string_view();
  if (!desc.empty()) {
    text += desc;
    if (!desc.ends_with('.')) text += '.';
    text += ' ';
  } else if (!name.empty()) {
    text += name;
    text += " object. ";
  }
  if (properties.is_object() && !properties.empty()) {
    text += "Fields: ";
    bool first = true;
    for (auto it = properties.begin(); it != properties.end(); ++it) {  // keys in byte order
      if (!first) text += ", ";
      text += it.key();
      first = false;
    }
    text += '.';
  }
  if (!name.empty() && !prefix.empty()) {
    text += " Full schema: ";
    text += prefix;
    text += name;
    text += '.';
  }
  return text;
}

JSON objectStub(std::string description) {
  return JSON::object({{"type", "object"}, {"description", std::move(description)}});
}

const JSON* memberOf(const JSON& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

struct Document::InlineState {
  int depthLimit;
  bool dropRequired;
  std::string_view prefix;
  std::vector<std::string_view> refPath;  // names being expanded on the current branch
  int level = 0;                          // current call depth
  long expansions = 0;
};

JSON Document::Inline(const JSON& schema) const { return inlineSchema(schema, -1, false, {}, 0, {}); }

JSON Document::inlineSchema(const JSON& schema, int depthLimit, bool dropRequired, std::string_view prefix,
                            int depth, std::span<const std::string> refPath) const {
  InlineState st{depthLimit, dropRequired, prefix, {refPath.begin(), refPath.end()}};
  if (!schema.is_object()) return JSON::object();
  return inlineAt(schema, depth, st);
}

JSON Document::summary(std::string_view name, const JSON& schema, const JSON& properties, int /*depthLimit*/,
                       bool /*dropRequired*/, std::string_view prefix) const {
  const JSON* description = schema.is_object() ? memberOf(schema, "description") : nullptr;
  return objectStub(summaryText(name, description, properties, prefix));
}

// inlineAt is inlineSchema on an object, with the arguments and the reference path in `st`.
// The referenced schema is read in place rather than copied: only its description can differ
// from the referring object, and that is carried as `description`.
JSON Document::inlineAt(const JSON& schema, int depth, InlineState& st) const {
  const JSON* src = &schema;
  const JSON* description = memberOf(schema, "description");
  std::string_view name;
  bool pushed = false;
  if (const JSON* ref = memberOf(schema, "$ref"); ref && ref->is_string()) {
    const auto& target = ref->get_ref<const std::string&>();
    std::string_view refName(target);
    if (refName.starts_with(inlineRefPrefix)) refName.remove_prefix(inlineRefPrefix.size());
    auto it = schemas_.find(refName);
    if (it == schemas_.end()) return objectStub("unknown schema " + std::string(refName));
    name = it->first;
    bool onPath = std::find(st.refPath.begin(), st.refPath.end(), name) != st.refPath.end();
    if (onPath || st.level >= maxExpansionLevel || st.expansions >= maxExpansions) {
      return objectStub(std::string(name) + " (recursive, see the schema resource)");
    }
    ++st.expansions;
    st.refPath.push_back(name);
    pushed = true;
    src = it->second;
    bool override = description && description->is_string() && !description->get_ref<const std::string&>().empty();
    if (!override) description = memberOf(*src, "description");
  }

  JSON out = JSON::object();
  const JSON* properties = memberOf(*src, "properties");
  if (properties && properties->is_object() && st.depthLimit >= 0 && st.depthLimit < depth) {
    out = objectStub(summaryText(name, description, *properties, st.prefix));
  } else {
    ++st.level;
    for (auto it = src->begin(); it != src->end(); ++it) {
      const std::string& key = it.key();
      const JSON& value = *it;
      if (key == "$ref" || IsDroppedKeyword(key) || key.starts_with("x-") || (key == "required" && st.dropRequired)) {
        continue;
      }
      if (key == "description") {
        out[key] = *description;
      } else if (key == "properties") {
        if (!value.is_object()) continue;
        JSON props = JSON::object();
        for (auto p = value.begin(); p != value.end(); ++p) {
          if (p->is_object()) props[p.key()] = inlineAt(*p, depth + 1, st);
        }
        out[key] = std::move(props);
      } else if (key == "items" || key == "additionalProperties") {
        out[key] = value.is_object() ? inlineAt(value, depth, st) : value;
      } else if (key == "allOf" || key == "oneOf" || key == "anyOf") {
        JSON list = JSON::array();
        if (value.is_array()) {
          for (const JSON& e : value) {
            if (e.is_object()) list.push_back(inlineAt(e, depth, st));
          }
        }
        out[key] = std::move(list);
      } else {
        out[key] = value;
      }
    }
    // A description given beside the reference applies even when the target has none.
    if (description && src != &schema && !out.contains("description")) out["description"] = *description;
    --st.level;
  }
  if (pushed) st.refPath.pop_back();
  return out;
}

}  // namespace torv::spec
