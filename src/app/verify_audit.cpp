#include "app/verify_audit.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "loglib/verify.h"

namespace torv::app {

namespace {

// skipField moves `pos` past `"key":"value"` (with `lead` before it) when the line has it
// there; the logger writes these values without quotes in them.
bool skipField(std::string_view line, size_t& pos, std::string_view lead, std::string_view key) {
  const std::string head = fmt::format("{}\"{}\":\"", lead, key);
  if (line.substr(pos, head.size()) != head) return false;
  const size_t end = line.find('"', pos + head.size());
  if (end == std::string_view::npos) return false;
  pos = end + 1;
  return true;
}

std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string chainText(const loglib::ChainReport& c) {
  if (c.ChainID.empty()) {
    // Once the verifier's budget of kept breaks is spent, a break is only counted.
    if (c.Breaks.empty()) return fmt::format("no chain: {}: lines outside any chain\n", c.Files.front());
    const auto& b = c.Breaks.front();
    return fmt::format("no chain: {} line {}: {}\n", b.File, b.Line, b.Reason);
  }
  std::string line = fmt::format("chain {}: {}, {}, {} to {}, ", c.ChainID, plural(c.Files.size(), "file", "files"),
                                 plural(c.Lines, "line", "lines"), c.FirstTime, c.LastTime);
  if (c.Intact) {
    line += "intact";
  } else {
    line += "broken in " + plural(c.Breaks.size() + c.BreaksNotShown, "place", "places");
  }
  // Retention removes the oldest files; what came before them cannot be checked.
  if (c.FirstSeq > 0) line += fmt::format(" (begins with its file {}: older files were removed)", c.FirstSeq);
  line += c.Closed ? ", ends with its end line\n"
                   : ", without its end line: cut short at its end, or its writer is still running or was killed\n";
  for (const auto& b : c.Breaks) line += fmt::format("  at {} line {}: {}\n", b.File, b.Line, b.Reason);
  if (c.BreaksNotShown > 0) {
    line += fmt::format("  and {} more {}\n", c.BreaksNotShown, c.BreaksNotShown == 1 ? "break" : "breaks");
  }
  return line;
}

// reportText is the report in file order: chains by their first file, empty files by name.
std::string reportText(const loglib::Verification& v) {
  std::vector<std::pair<std::string, std::string>> parts;
  for (const auto& c : v.Chains) parts.emplace_back(c.Files.front(), chainText(c));
  for (const auto& f : v.EmptyFiles) {
    parts.emplace_back(f, fmt::format("empty file: {} holds no line, so it belongs to no chain\n", f));
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text;
  for (const auto& p : parts) text += p.second;
  return text;
}

// keyLooksWrong: the first line of every chain fails its code. One edit cannot do that to
// every chain; a key other than the one that signed them does.
bool keyLooksWrong(const std::vector<loglib::ChainReport>& chains) {
  bool any = false;
  for (const auto& c : chains) {
    if (c.ChainID.empty()) continue;
    if (!c.StartFails) return false;
    any = true;
  }
  return any;
}

}  // namespace

bool isAuditEndLine(std::string_view line) {
  size_t pos = 1;
  if (!line.starts_with('{') || !skipField(line, pos, "", "time") || !skipField(line, pos, ",", "level") ||
      !skipField(line, pos, ",", "service")) {
    return false;
  }
  static constexpr std::string_view kEnd = ",\"event\":\"end\"";
  if (line.substr(pos, kEnd.size()) != kEnd) return false;
  pos += kEnd.size();
  return pos < line.size() && (line[pos] == ',' || line[pos] == '}');
}

int verifyAudit(const config::Config& cfg, std::ostream& out, std::ostream& err) {
  loglib::VerifyOptions opts;
  opts.closingLine = isAuditEndLine;
  auto found = loglib::VerifyChains(cfg.VerifyAudit, cfg.AuditKey, opts);
  if (!found) {
    err << "torv-mcp: " << found.error().Text() << '\n' << std::flush;
    return VerifyCannotRun;
  }
  out << reportText(*found) << std::flush;
  const auto& chains = found->Chains;
  if (chains.empty()) {
    err << (found->EmptyFiles.empty() ? "torv-mcp: no audit files in " : "torv-mcp: no audit lines in ")
        << cfg.VerifyAudit << (found->EmptyFiles.empty() ? "\n" : ": every audit file there is empty\n") << std::flush;
    return VerifyBroken;
  }
  if (std::any_of(chains.begin(), chains.end(), [](const auto& c) { return !c.Intact; })) {
    if (const auto* b = loglib::FirstBroken(chains)) {
      const auto& first = b->Breaks.front();
      err << fmt::format("torv-mcp: the audit trail is broken: first at {} line {}: {}\n", first.File, first.Line,
                         first.Reason);
    } else {
      err << "torv-mcp: the audit trail is broken\n";
    }
    if (keyLooksWrong(chains)) {
      err << "torv-mcp: the first line of every chain fails its code: the key may not be the one that signed this "
             "trail\n";
    }
    err << std::flush;
    return VerifyBroken;
  }
  const auto open = std::count_if(chains.begin(), chains.end(), [](const auto& c) { return !c.Closed; });
  if (open > 0) {
    err << fmt::format(
               "torv-mcp: every chain is intact, but {} without its end line: cut short at its end, or its writer is "
               "still running or was killed\n",
               open == 1 ? std::string("one is") : fmt::format("{} are", open))
        << std::flush;
    return VerifyNotClosed;
  }
  return VerifyIntact;
}

}  // namespace torv::app
