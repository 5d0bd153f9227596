#pragma once

// Text helpers named by the program's settings and messages; thin calls into base/text.h
// where the code is shared with lower layers. Depends on base only.

#include <string>
#include <string_view>

namespace torv::utilz {

// Text helpers with the meaning the program's messages and settings rely on. UTF-8 in,
// UTF-8 out; an invalid byte counts as one character U+FFFD. All are pure and thread-safe.

// IsSpace reports whether `r` is a Unicode White_Space code point.
bool IsSpace(char32_t r);

// TrimSpace returns `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// ToLower lower-cases `s`. ASCII, Latin-1, Latin Extended-A, most of Latin Extended-B and
// Latin Extended Additional, Greek, basic Cyrillic, fullwidth Latin and the Kelvin,
// Angstrom and Ohm signs are mapped as Unicode's simple case mapping does; other scripts
// are left unchanged. Invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);

// Quote returns `s` in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t
// \v, other control bytes and invalid bytes as \xNN, other unprintable code points (C1
// controls, format characters, separators other than the ASCII blank, private use) as
// \uNNNN or \UNNNNNNNN. Printable UTF-8 is kept. Unassigned code points count as
// printable.
std::string Quote(std::string_view s);

// ErrnoText is base::ErrnoText, kept here for the callers that already use utilz.
std::string ErrnoText(int errnum);

}  // namespace torv::utilz
