/*
 * Trims and lower-cases UTF-8 by walking it one code point at a time, and passes quoting, errno
 * texts and the white space test on to base. TrimSpace and ToLower share decodeRune, whose width
 * is at least 1, so both loops end on malformed input too. TrimSpace returns a view into its
 * argument, while ToLower builds a new string.
 */
#include "utilz/text.h"

#include <cstring>
#include <utility>

#include "base/oserror.h"
#include "base/text.h"

namespace torv::utilz {

namespace {

// decodeRune reads one code point at s[i]; malformed input gives U+FFFD with width 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto [r, n] = base::DecodeRune(s, i);
  // A width of 0 would leave the callers' loops standing still.
  return {r, n == 0 ? 1 : n};
}

bool in(char32_t r, char32_t lo, char32_t hi) { return r >= lo && r <= hi; }

// Ranges where upper and lower case alternate, upper on the even (or odd) code point.
bool pairUpper(char32_t r, char32_t lo, char32_t hi, bool upperEven) {
  return in(r, lo, hi) && ((r % 2 == 0) == upperEven);
}

char32_t lowerRune(char32_t r) {
  if (in(r, 'A', 'Z')) return r + 32;
  if (r < 0xC0) return r;
  // 0xD7 is the multiplication sign, which has no lower case.
  if (in(r, 0xC0, 0xDE) && r != 0xD7) return r + 32;
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  // The ranges split where the parity of the upper-case letters changes. With odd upper case,
  // 0x139 becomes 0x13A, while 0x13A fails the parity test and stays as it is.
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
  // The accented Greek capitals lie at other distances than the plain ones: 0x388 + 37 is 0x3AD.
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

}  // namespace

bool IsSpace(char32_t r) { return base::IsSpace(r); }

std::string_view TrimSpace(std::string_view s) {
  // These start values mean that no visible character was found; text of white space alone keeps
  // them and yields an empty view.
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
  // Only a first guess: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    base::AppendUTF8(out, lowerRune(r));
    i += n;
  }
  return out;
}

std::string Quote(std::string_view s) { return base::GoQuote(s); }

std::string ErrnoText(int errnum) { return base::ErrnoText(errnum); }

}  // namespace torv::utilz
