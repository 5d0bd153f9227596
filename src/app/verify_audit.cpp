#include "app/verify_audit.h"

#include <fmt/format.h>

#include "loglib/verify.h"

namespace torv::app {

namespace {

std::string chainLine(const loglib::ChainReport& c) {
  if (c.ChainID.empty()) {
    return fmt::format("no chain: {} line {}: {}\n", c.Break.File, c.Break.Line, c.Break.Reason);
  }
  std::string line = fmt::format("chain {}: {} file{}, {} lines, {} to {}, ", c.ChainID, c.Files.size(),
                                 c.Files.size() == 1 ? "" : "s", c.Lines, c.FirstTime, c.LastTime);
  if (c.Intact) {
    line += "intact";
  } else {
    line += fmt::format("broken at {} line {}: {}", c.Break.File, c.Break.Line, c.Break.Reason);
  }
  // Retention removes the oldest files; what came before them cannot be checked.
  if (c.FirstSeq > 0) line += fmt::format(" (begins with its file {}: older files were removed)", c.FirstSeq);
  return line + "\n";
}

}  // namespace

int verifyAudit(const config::Config& cfg, std::ostream& out, std::ostream& err) {
  auto reports = loglib::VerifyChains(cfg.VerifyAudit, cfg.AuditKey);
  if (!reports) {
    err << "torv-mcp: " << reports.error().Text() << '\n' << std::flush;
    return 2;
  }
  if (reports->empty()) {
    err << "torv-mcp: no audit files in " << cfg.VerifyAudit << '\n' << std::flush;
    return 1;
  }
  std::string text;
  for (const auto& c : *reports) text += chainLine(c);
  out << text << std::flush;
  if (const auto* b = loglib::FirstBroken(*reports)) {
    err << fmt::format("torv-mcp: the audit trail is broken: first at {} line {}: {}\n", b->Break.File, b->Break.Line,
                       b->Break.Reason)
        << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace torv::app
