#pragma once

// The W3C extended log file format of destination 3. Internal to loglib.

#include <string>
#include <string_view>

#include "loglib/internal/filewriter.h"

namespace torv::loglib {

// w3cHeader returns the four directive lines that start every W3C file of `logName`.
std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now);

// w3cFormatter returns the console formatter function that writes one W3C line per entry
// (a data line, or a comment line for an entry with a message), stamped with `clock`.
consoleFormatFunc w3cFormatter(clockFunc clock);

// w3cFieldOrDash is "-" for an empty text, else the text percent-encoded as a query
// component with '/' left readable.
std::string w3cFieldOrDash(std::string_view text);
// w3cString is "-" for an empty text, else the escaped text in double quotes with inner
// double quotes doubled.
std::string w3cString(std::string_view text);
// w3cControlEscape escapes control bytes (and 0x7F) as \r, \n, \t or \xNN.
std::string w3cControlEscape(std::string_view text);

}  // namespace torv::loglib
