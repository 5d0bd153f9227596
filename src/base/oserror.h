#pragma once

// The operating system's error texts in the form the program's messages use. Depends on
// nothing of ours.

#include <string>

namespace torv::base {

// ErrnoText is the operating system's text for an error number in the form the program's
// messages use: the first letter lower-cased unless it begins an acronym, so EISDIR reads
// "is a directory" and EDOTDOT keeps "RFS specific error". Thread-safe.
std::string ErrnoText(int errnum);

}  // namespace torv::base
