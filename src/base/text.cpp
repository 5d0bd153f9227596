#include "base/text.h"

#include <array>
#include <cstring>

namespace torv::base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

bool in(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Code points shown as escapes beyond ASCII, in ascending order. Ranges of unassigned code
// points are not tracked, except the tail of the tag block and the private use planes.
constexpr std::array<std::pair<char32_t, char32_t>, 26> kNonPrintable{{
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE007F},
    {0xF0000, 0x10FFFF},
}};

bool read4(std::string_view s, size_t i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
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
    return {kRuneError, 0};
  }
  if (i + n > s.size()) return {kRuneError, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {kRuneError, 0};
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || in(r, 0xD800, 0xDFFF)) return {kRuneError, 0};
  return {r, n};
}

void AppendUTF8(std::string& out, char32_t r) {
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

bool IsSpace(char32_t r) {
  return in(r, 0x09, 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 || in(r, 0x2000, 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  for (const auto& [lo, hi] : kNonPrintable) {
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += kHexDigits[(v >> (4 * k)) & 0xF];
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t AppendEscapedRune(std::string& out, std::string_view s, size_t i) {
  const auto [r, n] = DecodeRune(s, i);
  if (n == 0) {
    out += "\\x";
    AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    return 1;
  }
  if (IsPrint(r)) {
    out.append(s.substr(i, n));
    return n;
  }
  switch (r) {
    case '\a': out += "\\a"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\v': out += "\\v"; break;
    default:
      if (r < 0x80) {
        out += "\\x";
        AppendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
      } else {
        out += "\\U";
        AppendHex(out, r, 8);
      }
  }
  return n;
}

void AppendGoQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
      ++i;
      continue;
    }
    i += AppendEscapedRune(out, s, i);
  }
  out += '"';
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendGoQuoted(out, s);
  return out;
}

bool ReadJSONString(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  ++i;
  while (i < s.size()) {
    // Most of a string needs no decoding: copy up to the next quote or backslash at once.
    size_t q = i;
    while (q < s.size() && s[q] != '"' && s[q] != '\\') ++q;
    out.append(s.substr(i, q - i));
    i = q;
    if (i >= s.size()) return false;
    if (s[i++] == '"') return true;
    if (i >= s.size()) return false;
    const char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r;
        if (!read4(s, i, r)) return false;
        i += 4;
        if (in(r, 0xD800, 0xDBFF)) {
          uint32_t lo;
          if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && read4(s, i + 2, lo) && in(lo, 0xDC00, 0xDFFF)) {
            i += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = kRuneError;
          }
        } else if (in(r, 0xDC00, 0xDFFF)) {
          r = kRuneError;
        }
        AppendUTF8(out, r);
        break;
      }
      default: return false;
    }
  }
  return false;
}

std::tm CivilTime(std::time_t t, bool local) {
  std::tm tm{};
  if (local) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  return tm;
}

}  // namespace torv::base
