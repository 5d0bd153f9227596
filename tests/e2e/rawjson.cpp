#include "e2e/rawjson.h"

#include <cctype>

namespace torv::e2e {

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// valueEnd is the index just past the JSON value that starts at `i` (which must not be
// white space). Malformed input ends at the end of the text.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return s.size();
  if (s[i] == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '"') {
        i = valueEnd(s, i) - 1;
      } else if (s[i] == '{' || s[i] == '[') {
        ++depth;
      } else if ((s[i] == '}' || s[i] == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// eachItem calls `f` for every item of the object or array text, with the key's raw text
// (empty for arrays) and the value's raw text.
template <class F>
void eachItem(std::string_view s, char open, F f) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != open) return;
  i = skipSpace(s, i + 1);
  while (i < s.size() && s[i] != '}' && s[i] != ']') {
    std::string_view key;
    if (open == '{') {
      size_t keyEnd = valueEnd(s, i);
      key = s.substr(i + 1, keyEnd - i - 2);
      i = skipSpace(s, keyEnd);
      if (i < s.size() && s[i] == ':') i = skipSpace(s, i + 1);
    }
    size_t end = valueEnd(s, i);
    f(key, s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view obj) {
  std::vector<std::pair<std::string, std::string_view>> out;
  eachItem(obj, '{', [&](std::string_view k, std::string_view v) { out.emplace_back(std::string(k), v); });
  return out;
}

std::vector<std::string_view> RawElements(std::string_view arr) {
  std::vector<std::string_view> out;
  eachItem(arr, '[', [&](std::string_view, std::string_view v) { out.push_back(v); });
  return out;
}

std::string_view RawMember(std::string_view obj, std::string_view key) {
  for (const auto& [k, v] : RawMembers(obj)) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace torv::e2e
