#include "utilz/text.h"

#include <cstring>
#include <utility>

#include "base/oserror.h"

namespace torv::utilz {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// decodeRune reads one code point at s[i]; malformed input (overlong forms, surrogates,
// values past U+10FFFF, truncated sequences) gives U+FFFD with width 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  if (i + n > s.size()) return {kRuneError, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
  return {r, n};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool in(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Ranges where upper and lower case alternate, upper on the even (or odd) code point.
bool pairUpper(char32_t r, char32_t lo, char32_t hi, bool upperEven) {
  return in(r, lo, hi) && ((r % 2 == 0) == upperEven);
}

char32_t lowerRune(char32_t r) {
  if (in(r, 'A', 'Z')) return r + 32;
  if (r < 0xC0) return r;
  if (in(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if (pairUpper(r, 0x100, 0x12F, true) || pairUpper(r, 0x132, 0x137, true) ||
      pairUpper(r, 0x139, 0x148, false) || pairUpper(r, 0x14A, 0x177, true) ||
      pairUpper(r, 0x179, 0x17E, false) || pairUpper(r, 0x1CD, 0x1DC, false) ||
      pairUpper(r, 0x1DE, 0x1EF, true) || pairUpper(r, 0x1F8, 0x21F, true) ||
      pairUpper(r, 0x222, 0x233, true) || pairUpper(r, 0x246, 0x24F, true) ||
      pairUpper(r, 0x460, 0x481, true) || pairUpper(r, 0x48A, 0x4BF, true) ||
      pairUpper(r, 0x1E00, 0x1E95, true) || pairUpper(r, 0x1EA0, 0x1EFF, true)) {
    return r + 1;
  }
  if (r == 0x386) return 0x3AC;
  if (in(r, 0x388, 0x38A)) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (in(r, 0x38E, 0x38F)) return r + 63;
  if (in(r, 0x391, 0x3AB) && r != 0x3A2) return r + 32;
  if (in(r, 0x400, 0x40F)) return r + 80;
  if (in(r, 0x410, 0x42F)) return r + 32;
  if (r == 0x1E9E) return 0xDF;
  if (r == 0x2126) return 0x3C9;
  if (r == 0x212A) return 'k';
  if (r == 0x212B) return 0xE5;
  if (in(r, 0xFF21, 0xFF3A)) return r + 32;
  return r;
}

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r <= 0xA0 || r == 0xAD) return false;  // C1 controls, no-break space, soft hyphen
  if (IsSpace(r)) return false;              // separators other than the ASCII blank
  if (in(r, 0x600, 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (in(r, 0x200B, 0x200F) || in(r, 0x202A, 0x202E) || in(r, 0x2060, 0x206F)) return false;
  if (r == 0xFEFF || in(r, 0xFFF9, 0xFFFB) || in(r, 0xFFFE, 0xFFFF)) return false;
  if (in(r, 0xE000, 0xF8FF) || in(r, 0xE0000, 0xE007F) || r >= 0xF0000) return false;
  return true;
}

}  // namespace

bool IsSpace(char32_t r) {
  return in(r, 0x09, 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         in(r, 0x2000, 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size();
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (!IsSpace(r)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  if (begin >= end) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    appendRune(out, lowerRune(r));
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  auto appendHex = [&](const char* prefix, char32_t v, int digits) {
    out += prefix;
    for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
  };
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r == kRuneError && n == 1) {
      appendHex("\\x", static_cast<unsigned char>(s[i]), 2);
      i += n;
      continue;
    }
    i += n;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      appendRune(out, r);
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      appendHex("\\x", r, 2);
    } else if (r < 0x10000) {
      appendHex("\\u", r, 4);
    } else {
      appendHex("\\U", r, 8);
    }
  }
  out += '"';
  return out;
}

std::string ErrnoText(int errnum) { return base::ErrnoText(errnum); }

}  // namespace torv::utilz
