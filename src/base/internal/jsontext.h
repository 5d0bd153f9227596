#pragma once

// Byte-level helpers shared by the JSON reader (json.cpp) and the streaming canonicaliser
// (jsonstream.cpp), which must agree byte for byte on what they accept.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace torv::base::internal {

// The digits of a \u escape, lower case as both writers emit them.
inline constexpr char HexDigits[] = "0123456789abcdef";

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

// PlainRun gives the end of the run of string bytes from s[i] that are written as they are:
// ASCII from 0x20 up, other than '"' and '\\' (and '<', '>', '&' with escapeHTML). Eight
// bytes are looked at a time; text is mostly such runs.
inline size_t PlainRun(std::string_view s, size_t i, bool escapeHTML) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto hasZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  auto has = [&](uint64_t w, unsigned char b) { return hasZero(w ^ (ones * b)); };
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // No byte from 0x80 up, none below 0x20, no quote, no backslash.
    if ((w & highs) || ((w - ones * 0x20) & ~w & highs) || has(w, '"') || has(w, '\\')) break;
    if (escapeHTML && (has(w, '<') || has(w, '>') || has(w, '&'))) break;
    i += 8;
  }
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (escapeHTML && (b == '<' || b == '>' || b == '&'))) break;
    ++i;
  }
  return i;
}

// Hex4 reads the four hex digits of a \u escape at s[i] into v and moves i past them.
inline bool Hex4(std::string_view s, size_t& i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s[i++];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') v |= uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= uint32_t(c - 'A' + 10);
    else return false;
  }
  return true;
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
