/*
 * Finds members and elements in JSON text and returns them as views of the caller's buffer,
 * spelled as written. RawMember and RawElements step from token to token with the skip helpers,
 * which share nothing but the index they take and return. The walk checks little of the grammar,
 * so it counts on text that a reader has already accepted, and the views last only as long as that
 * text.
 */
#include "base/jsonraw.h"

#include "base/json.h"

namespace torv::base {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

// skipString expects s[i] == '"' and returns the index after the closing quote.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both kinds of bracket share one counter, which relies on accepted text pairing them
    // correctly.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      // Strings are passed whole, so the inner bracket of ["]"] does not change the depth.
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key) {
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  i = skipSpace(obj, i + 1);
  std::optional<std::string_view> found;
  while (i < obj.size() && obj[i] == '"') {
    size_t keyEnd = skipString(obj, i);
    // A lone quote at the end of the text gives keyEnd == i + 1, and keyEnd - i - 2 below would
    // wrap around.
    if (keyEnd < i + 2) break;
    std::string_view k = obj.substr(i + 1, keyEnd - i - 2);
    bool match = k == key;
    if (!match && k.find('\\') != std::string_view::npos) {
      auto decoded = ParseJSON(obj.substr(i, keyEnd - i));
      match = decoded && decoded->is_string() && decoded->get_ref<const std::string&>() == key;
    }
    i = skipSpace(obj, keyEnd);
    if (i >= obj.size() || obj[i] != ':') break;
    i = skipSpace(obj, i + 1);
    size_t valueEnd = skipValue(obj, i);
    // The walk goes on after a match, so the last of several equal keys wins, as in ParseJSON.
    if (match) found = obj.substr(i, valueEnd - i);
    i = skipSpace(obj, valueEnd);
    if (i >= obj.size() || obj[i] != ',') break;
    i = skipSpace(obj, i + 1);
  }
  return found;
}

bool BlankJSON(std::string_view s) { return skipSpace(s, 0) == s.size(); }

std::vector<std::string_view> RawElements(std::string_view arr) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(arr, 0);
  if (i >= arr.size() || arr[i] != '[') return out;
  i = skipSpace(arr, i + 1);
  while (i < arr.size() && arr[i] != ']') {
    size_t end = skipValue(arr, i);
    // An empty slot, as in [1,,2], ends the walk with the elements found so far.
    if (end == i) break;
    out.push_back(arr.substr(i, end - i));
    i = skipSpace(arr, end);
    if (i >= arr.size() || arr[i] != ',') break;
    i = skipSpace(arr, i + 1);
  }
  return out;
}

}  // namespace torv::base
