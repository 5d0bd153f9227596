#include "app/check.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torv::app {
namespace {

// curlLine ends every report.
const std::string curlLine = "libcurl:  " + std::string(LinkedCurl) + "\n";

config::Config cfg(bool readOnly) {
  config::Config c;
  c.Server = "https://mft.example.com:8443";
  c.Plane = "adm";
  c.Token = "tvat_secret";
  c.ReadOnly = readOnly;
  return c;
}

tools::Scope scope(std::string vsite, std::string expires) {
  tools::Scope s;
  s.TokenID = "tok-7";
  s.Name = "ci bot";
  s.Plane = "admin";
  s.VSite = std::move(vsite);
  s.Owner = "ops";
  s.View = {"Users", "Vfs"};
  s.Edit = {"Users"};
  s.ServiceActions = true;
  if (!expires.empty()) {
    auto t = tools::parseRFC3339(expires);
    EXPECT_TRUE(t.has_value());
    s.ExpiresAt = *t;
  }
  return s;
}

tools::Drift published(std::map<std::string, std::string> missing, int unknown) {
  tools::Drift d;
  d.Published = true;
  d.ServerVersion = "8.11.0";
  d.Missing = std::move(missing);
  d.Unknown = unknown;
  return d;
}

TEST(PrintCheckTest, Report) {
  struct Case {
    const char* name;
    config::Config cfg;
    tools::Scope scope;
    tools::Drift drift;
    std::vector<std::string> active;
    std::string want;
  };
  const std::string head =
      "server:   https://mft.example.com:8443\n"
      "plane:    adm\n";
  const std::string scopeLines =
      "service:  true\n"
      "view:     Users, Vfs\n"
      "edit:     Users\n";
  const std::string notPublished =
      "server specification: not published (serveOpenApi is off); the pinned specification is used\n";
  tools::Scope bare;
  bare.TokenID = "t";
  bare.Owner = "o";
  const Case cases[] = {
      {"virtual site, not published", cfg(false), scope("acme", "2026-12-31T23:59:59Z"), {}, {"get_user", "list_users"},
       head +
           "token:    tok-7 (ci bot) owned by ops, virtual site acme\n"
           "expires:  2026-12-31T23:59:59Z\n"
           "readOnly: false (adapter flag false)\n" +
           scopeLines + notPublished +
           "tools offered: 2\n"
           "  get_user\n"
           "  list_users\n"},
      {"no virtual site, offset kept, read-only flag, tools left out", cfg(true), scope("", "2027-01-01T08:30:00+02:00"),
       published({{"create_user", "POST /adm/users"}, {"clone_user", "POST /adm/users/{id}/clone"}}, 3),
       {"list_users"},
       head +
           "token:    tok-7 (ci bot) owned by ops\n"
           "expires:  2027-01-01T08:30:00+02:00\n"
           "readOnly: false (adapter flag true)\n" +
           scopeLines +
           "server specification: 8.11.0, 3 operations unknown to this adapter, 2 tools left out\n"
           "  left out: clone_user (POST /adm/users/{id}/clone)\n"
           "  left out: create_user (POST /adm/users)\n"
           "tools offered: 1\n"
           "  list_users\n"},
      {"nothing allowed, no expiry, published and matching", cfg(false), bare, published({}, 0), {},
       head +
           "token:    t () owned by o\n"
           "expires:  0001-01-01T00:00:00Z\n"
           "readOnly: false (adapter flag false)\n"
           "service:  false\n"
           "view:     \n"
           "edit:     \n"
           "server specification: 8.11.0, 0 operations unknown to this adapter, 0 tools left out\n"
           "tools offered: 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    printCheck(out, c.cfg, c.scope, c.drift, c.active);
    EXPECT_EQ(out.str(), c.want + curlLine);
    EXPECT_EQ(out.str().find("tvat_secret"), std::string::npos);
  }
}

TEST(PrintCheckTest, AuditDestination) {
  config::Config c = cfg(false);
  c.AuditDir = "/var/log/torv-audit";
  c.AuditKeyFile = "/etc/torv/audit.key";
  c.AuditKey = "the key itself, never shown";
  std::ostringstream out;
  printCheck(out, c, scope("", ""), {}, {});
  EXPECT_NE(out.str().find("\naudit:    /var/log/torv-audit, signed with the key in /etc/torv/audit.key (readable by its owner only)\n"
                           "tools offered: 0\n"),
            std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find("never shown"), std::string::npos);
}

// The scope's texts and the server's version come from the server: an escape sequence, a
// line break or a bidirectional override must reach the terminal as visible escapes, and a
// forged report line must stay inside its value. Plain texts keep the report's form.
TEST(PrintCheckTest, ServerTextsAreEscaped) {
  tools::Scope s;
  s.TokenID = "tok\x1b";
  s.Name = "bot \"ci\"";
  s.Owner = "ops\x1b[2J\ntools offered: 0";
  s.VSite = "acme\xe2\x80\xae\xc2\x9b";
  s.View = {"Users", "Vfs\r\nedit:     *"};
  s.Edit = {"caf\xc3\xa9", "bad\xff"};
  tools::Drift d = published({}, 0);
  d.ServerVersion = "8.11.0\a";
  std::ostringstream out;
  printCheck(out, cfg(false), s, d, {});
  EXPECT_EQ(out.str(),
            "server:   https://mft.example.com:8443\n"
            "plane:    adm\n"
            R"(token:    "tok\x1b" ("bot \"ci\"") owned by "ops\x1b[2J\ntools offered: 0", virtual site "acme\u202e\u009b")"
            "\n"
            "expires:  0001-01-01T00:00:00Z\n"
            "readOnly: false (adapter flag false)\n"
            "service:  false\n"
            R"(view:     Users, "Vfs\r\nedit:     *")"
            "\n"
            R"(edit:     café, "bad\xff")"
            "\n"
            R"(server specification: "8.11.0\a", 0 operations unknown to this adapter, 0 tools left out)"
            "\n"
            "tools offered: 0\n" +
                curlLine);
}

// With a toolset flag the report lists every toolset with the tools the scope admits and
// whether it is on; without one (no statuses) the report is unchanged, as above.
TEST(PrintCheckTest, Toolsets) {
  tools::Scope bare;
  bare.TokenID = "t";
  bare.Owner = "o";
  const std::vector<tools::ToolsetStatus> sets = {
      {"core", "always", 2, true}, {"users", "accounts", 16, true}, {"skellig", "sync", 1, true}, {"vfs", "file systems", 0, false}};
  const std::string head =
      "server:   https://mft.example.com:8443\n"
      "plane:    adm\n"
      "token:    t () owned by o\n"
      "expires:  0001-01-01T00:00:00Z\n"
      "readOnly: false (adapter flag false)\n"
      "service:  false\n"
      "view:     \n"
      "edit:     \n"
      "server specification: not published (serveOpenApi is off); the pinned specification is used\n";
  const std::string rows =
      "  core             2 tools, on\n"
      "  users           16 tools, on\n"
      "  skellig          1 tool, on\n"
      "  vfs              0 tools\n"
      "tools offered: 1\n"
      "  get_token_scope\n";
  for (bool dynamic : {false, true}) {
    config::Config c = cfg(false);
    c.DynamicToolsets = dynamic;
    std::ostringstream out;
    printCheck(out, c, bare, {}, {"get_token_scope"}, sets);
    EXPECT_EQ(out.str(), head + (dynamic ? "toolsets: dynamic; the agent enables more with enable_toolsets\n" : "toolsets:\n") + rows +
                             curlLine);
  }
}

// The mode shows as one line after readOnly; without it the report is as before.
TEST(CheckTest, ConfirmWithUser) {
  tools::Scope bare;
  for (bool on : {false, true}) {
    config::Config c = cfg(false);
    c.ConfirmWithUser = on;
    std::ostringstream out;
    printCheck(out, c, bare, {}, {});
    const std::string line = "confirm:  with the user, through MCP elicitation where the host supports it\n";
    EXPECT_EQ(out.str().find(line) != std::string::npos, on) << out.str();
    if (on) {
      EXPECT_NE(out.str().find("(adapter flag false)\n" + line + "service:  false\n"), std::string::npos);
    }
  }
}

// The last line names the libcurl the build linked: its version, and which of the two kinds.
TEST(CheckTest, LinkedCurl) {
  const std::string_view v = LinkedCurl;
  ASSERT_FALSE(v.empty());
  EXPECT_TRUE(v.front() >= '7' && v.front() <= '9') << v;
  EXPECT_TRUE(v.ends_with(", the lean static build (HTTP and HTTPS only)") || v.ends_with(", the system's shared library"))
      << v;
}

}  // namespace
}  // namespace torv::app
