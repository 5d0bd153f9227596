#pragma once

#include <string_view>

namespace torv::utilz::internal {

// fatal writes "utilz: " + msg and a newline to standard error and ends the process at
// once with status 2, running no exit handlers (a fault no caller could handle).
[[noreturn]] void fatal(std::string_view msg);

}  // namespace torv::utilz::internal
