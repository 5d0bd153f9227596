#pragma once

#include <string_view>

#include "loglib/loglib.h"

namespace torv::app {

// severity maps a normalised log-level word to the logger's severity: trace, debug, info,
// warning, error; any other word gives info.
loglib::Severity severity(std::string_view level);

}  // namespace torv::app
