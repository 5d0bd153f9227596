#include "app/check.h"

#include <fmt/format.h>

#include "utilz/text.h"

namespace torv::app {

#ifndef TORV_CURL_LINKED
#define TORV_CURL_LINKED "unknown"
#endif
const std::string_view LinkedCurl = TORV_CURL_LINKED;

namespace {

const char* boolText(bool b) { return b ? "true" : "false"; }

// shown is a text the server sent, as it may reach a terminal: unchanged when it is plain
// printable text, else in double quotes with backslash escapes (as the log prints every
// text), so that no escape sequence, line break or quote of the server's own can pass for
// the report's.
std::string shown(const std::string& s) {
  std::string q = utilz::Quote(s);
  return q.size() == s.size() + 2 ? s : q;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += shown(s);
  }
  return out;
}

}  // namespace

void printCheck(std::ostream& out, const config::Config& cfg, const tools::Scope& scope, const tools::Drift& drift,
                const std::vector<std::string>& active, const std::vector<tools::ToolsetStatus>& toolsets) {
  out << checkReport(cfg, &scope, drift, active, toolsets);
  out.flush();
}

std::string checkReport(const config::Config& cfg, const tools::Scope* scope, const tools::Drift& drift,
                        const std::vector<std::string>& active, const std::vector<tools::ToolsetStatus>& toolsets) {
  std::string r;
  r += "server:   " + cfg.Server + "\n";
  r += "plane:    " + cfg.Plane + "\n";
  if (scope) {
    r += "token:    " + shown(scope->TokenID) + " (" + shown(scope->Name) + ") owned by " + shown(scope->Owner);
    if (!scope->VSite.empty()) r += ", virtual site " + shown(scope->VSite);
    r += "\n";
    r += "expires:  " + scope->ExpiresAt.RFC3339() + "\n";
    r += fmt::format("readOnly: {} (adapter flag {})\n", boolText(scope->ReadOnly), boolText(cfg.ReadOnly));
  } else {
    r += "token:    none configured: each request brings its own\n";
    r += fmt::format("readOnly: adapter flag {}\n", boolText(cfg.ReadOnly));
  }
  if (cfg.ConfirmWithUser) r += "confirm:  with the user, through MCP elicitation where the host supports it\n";
  if (scope) {
    r += fmt::format("service:  {}\n", boolText(scope->ServiceActions));
    r += "view:     " + joined(scope->View) + "\n";
    r += "edit:     " + joined(scope->Edit) + "\n";
  }
  if (drift.Published) {
    r += fmt::format("server specification: {}, {} operations unknown to this adapter, {} tools left out\n",
                     shown(drift.ServerVersion), drift.Unknown, drift.Missing.size());
    for (const auto& m : drift.MissingList()) r += "  left out: " + m + "\n";
  } else {
    r += "server specification: not published (serveOpenApi is off); the pinned specification is used\n";
  }
  if (!toolsets.empty()) {
    r += cfg.DynamicToolsets ? "toolsets: dynamic; the agent enables more with enable_toolsets\n" : "toolsets:\n";
    for (const auto& s : toolsets) {
      r += fmt::format("  {:<14} {:>3} tool{}{}\n", s.name, s.admitted, s.admitted == 1 ? "" : "s", s.enabled ? ", on" : "");
    }
  }
  if (!cfg.AuditDir.empty()) {
    r += "audit:    " + cfg.AuditDir + ", signed with the key in " + cfg.AuditKeyFile + " (readable by its owner only)\n";
  }
  r += scope ? fmt::format("tools offered: {}\n", active.size())
             : fmt::format("tools served, each request sees those its token admits: {}\n", active.size());
  for (const auto& name : active) r += "  " + name + "\n";
  r += "libcurl:  " + std::string(LinkedCurl) + "\n";
  return r;
}

}  // namespace torv::app
