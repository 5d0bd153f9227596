#pragma once

#include <ostream>

#include "config/config.h"

namespace torv::app {

// verifyAudit checks the audit trail in cfg.VerifyAudit with cfg.AuditKey and prints one
// line per chain on `out`. Returns 0 when every chain is intact, 1 when one is broken (the
// first break is also told on `err`) or there is nothing to verify, 2 when the directory
// cannot be read.
int verifyAudit(const config::Config& cfg, std::ostream& out, std::ostream& err);

}  // namespace torv::app
