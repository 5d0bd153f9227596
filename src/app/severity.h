#pragma once

#include <string_view>

namespace torv::app {

// severity maps a normalised log-level word to the logger's severity: trace 1, debug 2,
// info 3, warning 4, error 5; any other word gives info (3).
int severity(std::string_view level);

}  // namespace torv::app
