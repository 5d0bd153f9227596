#pragma once

// The text and encoding helpers every layer shares: UTF-8 decoding and encoding, Go-style
// quoting, hex, the decoding of a JSON string already checked by a reader, and calendar time.
// They sit in base so that loglib, spec and the modules above use one copy; nothing here
// depends on any other module of ours. All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace torv::base {

// DecodeRune reads the UTF-8 sequence at s[i] (i < s.size()) and returns its code point and
// width. Malformed input (overlong forms, surrogates, values past U+10FFFF, truncated or
// stray bytes) gives {U+FFFD, 0}: the caller decides how to show the byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// AppendUTF8 appends code point `r` (at most U+10FFFF, no surrogate) as UTF-8.
void AppendUTF8(std::string& out, char32_t r);

// IsSpace reports whether `r` is a Unicode White_Space code point.
bool IsSpace(char32_t r);

// IsPrint reports whether `r` may be shown as it is: false for controls, C1 controls,
// format characters, separators other than the ASCII blank, surrogates, private use, tags
// and noncharacters of the basic plane. Unassigned code points count as printable.
bool IsPrint(char32_t r);

// AppendGoQuoted appends `s` in double quotes with Go's backslash escapes: \" and \\, \a \b
// \f \n \r \t \v, other control bytes and invalid bytes as \xNN, other unprintable code
// points as \uNNNN or \UNNNNNNNN. Printable UTF-8 is kept.
void AppendGoQuoted(std::string& out, std::string_view s);

// GoQuote returns `s` quoted as AppendGoQuoted writes it.
std::string GoQuote(std::string_view s);

// AppendEscapedRune appends the character at s[i] (i < s.size()) as AppendGoQuoted shows
// it, without the escapes of quote and backslash, and returns the bytes taken (at least 1).
size_t AppendEscapedRune(std::string& out, std::string_view s, size_t i);

// AppendHex appends the lower-case hex digits of `v`, `digits` of them, most significant
// first.
void AppendHex(std::string& out, uint32_t v, int digits);

// HexEncode returns the bytes of `bytes` as lower-case hex, two digits a byte.
std::string HexEncode(std::string_view bytes);

// HexValue is the value of hex digit `c` (either case), or -1.
int HexValue(char c);

// ReadJSONString decodes the JSON string that starts at s[i] == '"' into `out` and moves i
// past its closing quote. It is for text a JSON reader has checked or that a trusted encoder
// wrote: bytes other than escapes are taken as they are (control and invalid bytes
// included), and an unpaired surrogate escape becomes U+FFFD. False, with i and `out`
// unspecified, on an unknown escape, a bad \u escape or a missing closing quote.
bool ReadJSONString(std::string_view s, size_t& i, std::string& out);

// CivilTime is the calendar time of `t` in the process's local time zone or in UTC.
std::tm CivilTime(std::time_t t, bool local);

}  // namespace torv::base
