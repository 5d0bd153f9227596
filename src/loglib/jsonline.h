#pragma once

// Encoding of the JSON line of an entry. Internal to loglib.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace torv::loglib::internal {

// appendString appends `s` as a JSON string with the line's escaping rules.
void appendString(std::string& out, std::string_view s);

// appendFloat64/appendFloat32 append a float in the line's number form ("NaN", "+Inf" and
// "-Inf" as strings).
void appendFloat64(std::string& out, double v);
void appendFloat32(std::string& out, float v);

// appendValue appends a generic JSON value with the line's string and number rules.
void appendValue(std::string& out, const base::JSON& v);

// appendTime appends "YYYY-MM-DD hh:mm:ss.mmm" (milliseconds truncated) in UTC or local time.
void appendTime(std::string& out, std::chrono::system_clock::time_point t, bool local);

}  // namespace torv::loglib::internal
