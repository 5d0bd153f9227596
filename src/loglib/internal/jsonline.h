#pragma once

// Encoding of the JSON line of an entry. Internal to loglib.

#include <chrono>
#include <ctime>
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

// appendDateTime appends the calendar time of `tm` as year-month-day, `dateSep`, then
// hours, minutes and seconds joined by `timeSep`: "2026-11-04 15:27:59" with ' ' and ':',
// "2026-11-04T15-27-59" (file names) with 'T' and '-'.
void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char timeSep);

// appendTime appends "YYYY-MM-DD hh:mm:ss.mmm" (milliseconds truncated) in UTC or local time.
void appendTime(std::string& out, std::chrono::system_clock::time_point t, bool local);

}  // namespace torv::loglib::internal
