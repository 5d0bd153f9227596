#pragma once

#include <ostream>
#include <string_view>

#include "config/config.h"

namespace torv::app {

// The exit statuses of --verify-audit. A stop signal before the check has finished gives
// VerifyCannotRun: only a finished check may say the trail is intact.
inline constexpr int VerifyIntact = 0;     // every chain intact and closed by its end line
inline constexpr int VerifyBroken = 1;     // a chain is broken, or there is nothing to check
inline constexpr int VerifyCannotRun = 2;  // no key, unreadable directory, stopped by a signal
inline constexpr int VerifyNotClosed = 3;  // every chain intact, but one lacks its end line

// isAuditEndLine reports whether `line` is the audit trail's "end" line: its first field
// after the logger's own three is "event":"end". Only that position counts, so an argument
// named "event" nested in a call's line is never taken for it.
bool isAuditEndLine(std::string_view line);

// verifyAudit checks the audit trail in cfg.VerifyAudit with cfg.AuditKey and prints one
// line per chain (and one per break and per empty file) on `out`; the verdict and its
// reason go to `err`. Returns one of the statuses above.
int verifyAudit(const config::Config& cfg, std::ostream& out, std::ostream& err);

}  // namespace torv::app
