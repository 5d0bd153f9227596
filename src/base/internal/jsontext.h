#pragma once

// Byte-level helpers shared by the JSON reader (json.cpp) and the streaming canonicaliser
// (jsoncanon.cpp), which must agree byte for byte on what they accept.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace torv::base::internal {

// UTF8Len returns the length of the well-formed UTF-8 sequence at s[i], or 0.
inline size_t UTF8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// MaxBracketDepth is the deepest nesting of brackets and braces outside strings, found
// without parsing: on a valid text it is the nesting depth of the value.
inline int MaxBracketDepth(std::string_view s) {
  int depth = 0, best = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') best = std::max(best, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return best;
}

}  // namespace torv::base::internal
