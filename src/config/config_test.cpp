#include "config/config.h"

#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace torv::config {
namespace {

using Env = std::map<std::string, std::string>;
using Files = std::map<std::string, std::string>;

const std::string kUsage =
    "torv-mcp: the Model Context Protocol adapter for the Torvandel Server management API\n"
    "Usage: torv-mcp --server https://host:6443 --plane sa|adm [--read-only] [--ca-cert file]\n"
    "The token is read from TORV_MCP_TOKEN or from --token-file, never from an argument.\n"
    "  -allow-origin string\n"
    "    \twith --listen, comma separated browser Origins accepted besides those of the local machine "
    "(TORV_MCP_ALLOW_ORIGINS)\n"
    "  -audit-dir string\n"
    "    \tkeep a signed audit trail of every tool call in this directory (TORV_MCP_AUDIT_DIR)\n"
    "  -audit-keep string\n"
    "    \trotated audit files kept besides the current one (TORV_MCP_AUDIT_KEEP) (default \"200\")\n"
    "  -audit-key-file string\n"
    "    \tfile holding the key that signs the audit trail; keep it away from the trail's storage "
    "(TORV_MCP_AUDIT_KEY_FILE)\n"
    "  -audit-max-size string\n"
    "    \tbytes after which a new audit file is begun; the old one is compressed (TORV_MCP_AUDIT_MAX_SIZE) "
    "(default \"16777216\")\n"
    "  -ca-cert string\n"
    "    \tPEM file with the certificate authority that signed the server's certificate (TORV_MCP_CA_CERT)\n"
    "  -check\n"
    "    \tconnect, print the token's scopes and the tools that would be offered, then exit\n"
    "  -confirm-key-file string\n"
    "    \tfile holding the key that signs confirmations, the same for every replica behind one address; without it "
    "each process makes its own (TORV_MCP_CONFIRM_KEY_FILE)\n"
    "  -confirm-with-user\n"
    "    \tbefore each write that takes a confirm token, ask the user to approve it through the MCP host, where the "
    "host supports elicitation; test_acme, test_ldap_settings, test_smtp_settings, test_user_sso_provider, "
    "test_webhook, check_acme_readiness, check_for_update, acknowledge_notification and "
    "acknowledge_all_notifications go out unasked (TORV_MCP_CONFIRM_WITH_USER)\n"
    "  -dynamic-toolsets\n"
    "    \tstart with core and tools to list and enable toolsets on demand; --toolsets names the ones on at start "
    "(TORV_MCP_DYNAMIC_TOOLSETS)\n"
    "  -insecure\n"
    "    \tskip certificate verification; refused unless TORV_MCP_ALLOW_INSECURE=1 is set as well\n"
    "  -listen string\n"
    "    \tserve MCP over Streamable HTTP at HOST:PORT/mcp instead of stdio; every request brings its own token as "
    "Authorization: Bearer; plain HTTP only on a loopback address (TORV_MCP_LISTEN)\n"
    "  -log-level string\n"
    "    \tstderr log severity: trace, debug, info, warning or error (TORV_MCP_LOG_LEVEL) (default \"info\")\n"
    "  -metrics\n"
    "    \twith --listen, serve Prometheus metrics at GET /metrics (TORV_MCP_METRICS)\n"
    "  -plane string\n"
    "    \tthe plane the token was minted on: sa for a SuperAdmin token, adm for an Admin token (TORV_MCP_PLANE)\n"
    "  -read-only\n"
    "    \toffer read tools only, whatever the token allows (TORV_MCP_READ_ONLY)\n"
    "  -server string\n"
    "    \tbase URL of the Torvandel Server console, such as https://host:6443 (TORV_MCP_SERVER)\n"
    "  -tls-cert string\n"
    "    \tPEM file with the certificate --listen serves HTTPS with (TORV_MCP_TLS_CERT)\n"
    "  -tls-key string\n"
    "    \tPEM file with the private key of --tls-cert (TORV_MCP_TLS_KEY)\n"
    "  -token-file string\n"
    "    \tfile holding the automation token; TORV_MCP_TOKEN wins when both are set (TORV_MCP_TOKEN_FILE)\n"
    "  -toolsets string\n"
    "    \tcomma separated toolsets to offer (core is always on), or all (TORV_MCP_TOOLSETS) (default \"all\")\n"
    "  -verify-audit string\n"
    "    \tcheck the audit trail in this directory with the key of --audit-key-file, print one line per chain, "
    "then exit: 0 every chain intact and ending with its end line, 1 broken, 2 cannot run (or stopped), 3 intact but "
    "a chain lacks its end line (cut short, or still being written)\n"
    "  -version\n"
    "    \tprint the version and exit\n";

const std::string kToken = "tvat_0123456789abcdef";

// fakeOS stands in for the environment and the file system and records which files were
// opened.
struct fakeOS {
  Env env;
  Files files;
  std::vector<std::string> opened;

  Getenv getenv() const {
    return [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
  }
  ReadFile readfile() {
    return [this](const std::string& path) -> base::Result<std::string> {
      opened.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return base::Fail("open " + path + ": no such file or directory");
      return it->second;
    };
  }
  ParseResult parse(const std::vector<std::string>& args) { return Parse(args, getenv(), readfile()); }
};

// A configuration that passes every rule; cases change one thing.
const std::vector<std::string> kOK = {"--server", "https://host:6443", "--plane", "sa"};
const Env kTokenEnv = {{"TORV_MCP_TOKEN", kToken}};

std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> out = kOK;
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Env envWith(Env extra) {
  Env out = kTokenEnv;
  for (auto& [k, v] : extra) out[k] = v;
  return out;
}

std::string complaint(const std::string& c) { return c + "\n" + c + "\n" + kUsage; }

const std::string kNoServer = "--server (or TORV_MCP_SERVER) is required: the base URL of the console, such as https://host:6443";
const std::string kPlainHTTP = "--server must be an https URL; plain http is accepted only for the local machine";
const std::string kPath = "--server is the base URL of the console, without a path: the adapter adds /api/v1 itself";
const std::string kNoPlane = "--plane (or TORV_MCP_PLANE) is required: sa for a SuperAdmin token, adm for an Admin token";
const std::string kInsecure =
    "--insecure turns certificate verification off and is refused unless TORV_MCP_ALLOW_INSECURE=1 is set as well; "
    "prefer --ca-cert with the authority that signed the server's certificate";
const std::string kTokenArg = "the token is never accepted on the command line: set TORV_MCP_TOKEN or use --token-file";
const std::string kNoToken = "no token: set TORV_MCP_TOKEN or name a file with --token-file";
const std::string kBadToken = "the token does not look like an automation token (they start with tvat_)";

struct ConfigCase {
  std::string name{};
  std::vector<std::string> args{};
  Env env{};
  Files files{};
  std::string wantErr{};  // whole message; empty: success
  // Checked on success, when not empty.
  std::string server{}, plane{}, logLevel{}, token{};
  std::vector<std::string> opened{};
  bool readOnly = false;
  // Compared on every success.
  bool insecure = false;
  std::string caCert{};
  bool check = false;
  std::string tokenFile{};
};

TEST(Parse, EdgeCases) {
  const ConfigCase cases[] = {
      // The server URL.
      {.name = "trailing slash dropped", .args = {"--server=https://host:6443/", "--plane", "sa"}, .env = kTokenEnv,
       .server = "https://host:6443", .plane = "sa"},
      {.name = "blanks and slashes", .args = {"--server", "\xc2\xa0 HTTPS://host// \t", "--plane", "sa"},
       .env = kTokenEnv, .server = "HTTPS://host"},
      {.name = "server from env", .args = {"--plane", "sa"}, .env = envWith({{"TORV_MCP_SERVER", " https://h "}}),
       .server = "https://h"},
      {.name = "flag wins over env", .args = kOK, .env = envWith({{"TORV_MCP_SERVER", "ftp://x"}}),
       .server = "https://host:6443"},
      {.name = "api path", .args = {"--server=https://host:6443/api/v1", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPath},
      {.name = "query not looked at", .args = {"--server=https://host/?a=b#f", "--plane=sa"}, .env = kTokenEnv},
      {.name = "no server", .args = {"--plane=sa"}, .env = kTokenEnv, .wantErr = kNoServer},
      {.name = "only blanks", .args = {"--server", " / ", "--plane=sa"}, .env = kTokenEnv, .wantErr = kNoServer},
      {.name = "no scheme", .args = {"--server", "host:6443", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "host:6443" is not a URL with a host)"},
      {.name = "no host", .args = {"--server", "https:///x", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "https:///x" is not a URL with a host)"},
      {.name = "bad port", .args = {"--server", "https://host:x", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "https://host:x" is not a URL with a host)"},
      {.name = "control byte quoted", .args = {"--server", "https://ho\x01st", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "https://ho\x01st" is not a URL with a host)"},
      {.name = "bad ipv6", .args = {"--server", "https://[::g]", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "https://[::g]" is not a URL with a host)"},
      {.name = "ftp", .args = {"--server", "ftp://host", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = R"(--server "ftp://host" must be an https URL)"},
      {.name = "http 127.0.0.1", .args = {"--server=http://127.0.0.1:8080", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http 127.1.2.3", .args = {"--server=http://127.1.2.3", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http ::1", .args = {"--server=http://[::1]:8080", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http mapped", .args = {"--server=http://[::ffff:127.0.0.2]", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http mapped hex", .args = {"--server=HTTP://[::ffff:7f00:1]:80/", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http localhost", .args = {"--server=http://localhost", "--plane=sa"}, .env = kTokenEnv},
      {.name = "http LOCALHOST", .args = {"--server=http://LOCALHOST", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPlainHTTP},
      {.name = "http localhost.", .args = {"--server=http://localhost.", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPlainHTTP},
      {.name = "http 10.0.0.5", .args = {"--server=http://10.0.0.5", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPlainHTTP},
      {.name = "http mapped other", .args = {"--server=http://[::ffff:10.0.0.1]", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPlainHTTP},
      {.name = "http 127.0.0.1 with zeros", .args = {"--server=http://127.000.0.1", "--plane=sa"}, .env = kTokenEnv,
       .wantErr = kPlainHTTP},
      {.name = "http path checked after scheme", .args = {"--server=http://10.0.0.5/x", "--plane=sa"},
       .env = kTokenEnv, .wantErr = kPlainHTTP},
      // The plane.
      {.name = "SuperAdmin", .args = {"--server=https://h", "--plane=SuperAdmin"}, .env = kTokenEnv, .plane = "sa"},
      {.name = "Admin with blanks", .args = {"--server=https://h"}, .env = envWith({{"TORV_MCP_PLANE", " Admin\t"}}),
       .plane = "adm"},
      {.name = "adm", .args = {"--server=https://h", "-plane", "ADM"}, .env = kTokenEnv, .plane = "adm"},
      {.name = "plane x", .args = {"--server=https://h", "--plane=x"}, .env = kTokenEnv,
       .wantErr = R"(--plane "x" is not sa or adm)"},
      {.name = "plane shown untrimmed", .args = {"--server=https://h", "--plane", " Root "}, .env = kTokenEnv,
       .wantErr = R"(--plane " Root " is not sa or adm)"},
      {.name = "no plane", .args = {"--server=https://h"}, .env = kTokenEnv, .wantErr = kNoPlane},
      {.name = "blank plane", .args = {"--server=https://h", "--plane= "}, .env = kTokenEnv, .wantErr = kNoPlane},
      // The token scan.
      {.name = "--token=", .args = with({"--token=x"}), .env = kTokenEnv, .wantErr = kTokenArg},
      {.name = "-token", .args = {"-token", "x"}, .wantErr = kTokenArg},
      {.name = "value named token", .args = {"--server", "token"}, .wantErr = kTokenArg},
      {.name = "bare token after flags", .args = with({"token"}), .env = kTokenEnv, .wantErr = kTokenArg},
      {.name = "after --", .args = with({"--", "---token=y"}), .env = kTokenEnv, .wantErr = kTokenArg},
      {.name = "before the parser", .args = {"--nope", "token="}, .wantErr = kTokenArg},
      {.name = "with --version", .args = {"--version", "--token=x"}, .wantErr = kTokenArg},
      {.name = "token-file is not token", .args = with({"--token-file=x"}), .env = kTokenEnv, .tokenFile = "x"},
      {.name = "tokens is not token", .args = with({"--", "tokens", "-Token"}), .env = kTokenEnv},
      // The token sources.
      {.name = "env token trimmed", .args = kOK, .env = {{"TORV_MCP_TOKEN", " " + kToken + "\n"}}, .token = kToken},
      {.name = "env wins, file never opened", .args = with({"--token-file", "/missing"}), .env = kTokenEnv,
       .token = kToken, .opened = {}, .tokenFile = "/missing"},
      {.name = "blank env reads file", .args = with({"--token-file", " f "}), .env = {{"TORV_MCP_TOKEN", " \t"}},
       .files = {{" f ", kToken + "\r\n"}}, .token = kToken, .opened = {" f "}, .tokenFile = " f "},
      {.name = "file from env", .args = kOK, .env = {{"TORV_MCP_TOKEN_FILE", "f"}}, .files = {{"f", kToken}},
       .token = kToken, .opened = {"f"}, .tokenFile = "f"},
      {.name = "missing file", .args = with({"--token-file=/missing"}),
       .wantErr = "reading the token file: open /missing: no such file or directory"},
      {.name = "no token", .args = kOK, .wantErr = kNoToken},
      {.name = "empty file", .args = with({"--token-file=f"}), .files = {{"f", "\n"}}, .wantErr = kNoToken},
      {.name = "short token", .args = kOK, .env = {{"TORV_MCP_TOKEN", "tvat"}}, .wantErr = kBadToken},
      {.name = "foreign token", .args = kOK, .env = {{"TORV_MCP_TOKEN", "ghp_abcdefgh"}}, .wantErr = kBadToken},
      {.name = "bare prefix", .args = kOK, .env = {{"TORV_MCP_TOKEN", "tvat_"}}, .token = "tvat_"},
      // The insecure guard.
      {.name = "insecure refused", .args = with({"--insecure"}), .env = kTokenEnv, .wantErr = kInsecure},
      {.name = "insecure with true", .args = with({"--insecure"}),
       .env = envWith({{"TORV_MCP_ALLOW_INSECURE", "true"}}), .wantErr = kInsecure},
      {.name = "insecure with blank 1", .args = with({"--insecure"}),
       .env = envWith({{"TORV_MCP_ALLOW_INSECURE", " 1"}}), .wantErr = kInsecure},
      {.name = "insecure with 1", .args = with({"--insecure"}), .env = envWith({{"TORV_MCP_ALLOW_INSECURE", "1"}}),
       .insecure = true},
      {.name = "insecure with 1 and a CA", .args = with({"--insecure", "--ca-cert", "ca.pem"}),
       .env = envWith({{"TORV_MCP_ALLOW_INSECURE", "1"}}), .insecure = true, .caCert = "ca.pem"},
      {.name = "insecure=false", .args = with({"--insecure=false"}), .env = kTokenEnv},
      {.name = "insecure before plane rule", .args = {"--server=https://h", "--insecure"}, .env = kTokenEnv,
       .wantErr = kNoPlane},
      // The CA file and the check switch.
      {.name = "CA from env, untrimmed", .args = kOK, .env = envWith({{"TORV_MCP_CA_CERT", " /etc/ca.pem"}}),
       .caCert = " /etc/ca.pem"},
      {.name = "CA flag wins over env", .args = with({"--ca-cert=mine.pem"}),
       .env = envWith({{"TORV_MCP_CA_CERT", "env.pem"}}), .caCert = "mine.pem"},
      {.name = "check", .args = with({"--check"}), .env = kTokenEnv, .check = true},
      {.name = "check=false", .args = with({"-check=false"}), .env = kTokenEnv},
      // Log levels.
      {.name = "default info", .args = kOK, .env = kTokenEnv, .logLevel = "info"},
      {.name = "WARNING", .args = with({"--log-level", "WARNING"}), .env = kTokenEnv, .logLevel = "warning"},
      {.name = "env Warning with blanks", .args = kOK, .env = envWith({{"TORV_MCP_LOG_LEVEL", " Warning "}}),
       .logLevel = "warning"},
      {.name = "blank env is info", .args = kOK, .env = envWith({{"TORV_MCP_LOG_LEVEL", "  "}}), .logLevel = "info"},
      {.name = "dotted capital I", .args = with({"--log-level=\xc4\xb0NFO"}), .env = kTokenEnv, .logLevel = "info"},
      {.name = "explicitly empty", .args = with({"--log-level="}), .env = kTokenEnv,
       .wantErr = R"(--log-level "" is not trace, debug, info, warning or error)"},
      {.name = "normalised in message", .args = with({"--log-level", " Verbose "}), .env = kTokenEnv,
       .wantErr = R"(--log-level "verbose" is not trace, debug, info, warning or error)"},
      {.name = "level before token", .args = with({"--log-level=x"}), .wantErr =
       R"(--log-level "x" is not trace, debug, info, warning or error)"},
      // Read-only.
      {.name = "READ_ONLY=Yes", .args = kOK, .env = envWith({{"TORV_MCP_READ_ONLY", "Yes"}}), .readOnly = true},
      {.name = "READ_ONLY=y", .args = kOK, .env = envWith({{"TORV_MCP_READ_ONLY", "y"}}), .readOnly = false},
      {.name = "--read-only=false wins", .args = with({"--read-only=false"}),
       .env = envWith({{"TORV_MCP_READ_ONLY", "on"}}), .readOnly = false},
      {.name = "--read-only", .args = with({"--read-only"}), .env = kTokenEnv, .readOnly = true},
      // The command line.
      {.name = "after a non-flag ignored", .args = with({"stray", "--nope", "--server=ftp://x"}), .env = kTokenEnv,
       .server = "https://host:6443"},
      {.name = "after -- ignored", .args = {"--server=https://h", "--plane=sa", "--", "--nope"}, .env = kTokenEnv},
      {.name = "undefined flag", .args = with({"--nope"}), .env = kTokenEnv,
       .wantErr = complaint("flag provided but not defined: -nope")},
      {.name = "undefined with value", .args = {"-x=1"}, .wantErr = complaint("flag provided but not defined: -x")},
      {.name = "missing value", .args = {"--plane=sa", "--server"},
       .wantErr = complaint("flag needs an argument: -server")},
      {.name = "three dashes", .args = {"---server=x"}, .wantErr = complaint("bad flag syntax: ---server=x")},
      {.name = "dash equals", .args = {"-=x"}, .wantErr = complaint("bad flag syntax: -=x")},
      {.name = "bad boolean", .args = {"--read-only=yes"},
       .wantErr = complaint(R"(invalid boolean value "yes" for -read-only: parse error)")},
      {.name = "bad boolean quoted", .args = {"-check=\"\n"},
       .wantErr = complaint(R"(invalid boolean value "\"\n" for -check: parse error)")},
      {.name = "version skips validation", .args = {"--version", "--server=ftp://x"}},
      {.name = "version=false validates", .args = {"--version=false"}, .wantErr = kNoServer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOS os{c.env, c.files, {}};
    ParseResult r = os.parse(c.args);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err.Text(), c.wantErr);
      EXPECT_FALSE(r.config);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.config);
    const Config& cfg = *r.config;
    auto expectIfSet = [](const std::string& want, const std::string& got) {
      if (!want.empty()) {
        EXPECT_EQ(got, want);
      }
    };
    expectIfSet(c.server, cfg.Server);
    expectIfSet(c.plane, cfg.Plane);
    expectIfSet(c.logLevel, cfg.LogLevel);
    expectIfSet(c.token, cfg.Token);
    if (!c.token.empty()) {
      EXPECT_EQ(os.opened, c.opened);
    }
    EXPECT_EQ(cfg.ReadOnly, c.readOnly);
    EXPECT_EQ(cfg.Insecure, c.insecure);
    EXPECT_EQ(cfg.CACert, c.caCert);
    EXPECT_EQ(cfg.Check, c.check);
    EXPECT_EQ(cfg.TokenFile, c.tokenFile);
    EXPECT_EQ(cfg.Usage, "");
  }
}

// A user name or password in the server URL is refused before any message could quote it:
// the password must appear in no message, whatever else is wrong with the URL.
TEST(Parse, UserinfoInTheServerURLIsRefused) {
  const std::string refused =
      "--server must not hold a user name or password: the adapter authenticates with the token alone";
  const struct {
    const char* server;
    std::string wantErr;
  } cases[] = {
      {"https://alice:s3cret@host:6443", refused},
      {"https://alice@host", refused},
      {"https://:s3cret@host", refused},
      {"https://@host", refused},
      {"http://u:s3cret@localhost:1", refused},
      {"HTTPS://alice:s3cret@[::1]:6443/", refused},
      {"https://alice:s3 cret@host", refused},              // malformed userinfo: not quoted as a bad URL
      {"https://alice:s3cret@host/api/v1", refused},        // not the path message either
      {"ftp://alice:s3cret@host", refused},                 // nor the scheme message
      {"alice:s3cret@host:6443", refused},                  // no "//": still read as user and password
      {"https://host/path@s3cret", kPath},                  // "@" in the path is not userinfo
      {"https://host/?contact=a@s3cret", ""},               // nor in the query, which is not looked at
      {"https://host#s3cret@x", ""},                        // nor in the fragment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    fakeOS os{kTokenEnv, {}, {}};
    ParseResult r = os.parse({"--server", c.server, "--plane", "sa"});
    EXPECT_EQ(r.err.Text(), c.wantErr);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err.Text().find("s3cret"), std::string::npos);
    }
  }
}

// --toolsets is checked against the toolsets of the plane chosen, whether it came from the
// flag or the environment; the flag wins, and "all" (the default) narrows nothing.
TEST(Parse, Toolsets) {
  const std::string admKnown = "core, certs, config, dashboard, ldap, notifications, reports, scripts, secrets, "
                               "shield, skellig, users, vfs, webhooks (or all)";
  const struct {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::vector<std::string> want;
    bool dynamic = false;
    std::string wantErr{};
  } cases[] = {
      {"default is all", kOK, kTokenEnv, {}},
      {"flag", with({"--toolsets", "vsites,cluster"}), kTokenEnv, {"vsites", "cluster"}},
      {"env", kOK, envWith({{"TORV_MCP_TOOLSETS", " Updates "}}), {"updates"}},
      {"flag wins over env", with({"--toolsets=vsites"}), envWith({{"TORV_MCP_TOOLSETS", "nonsense"}}), {"vsites"}},
      {"blank env is all", kOK, envWith({{"TORV_MCP_TOOLSETS", " "}}), {}},
      {"all among others", with({"--toolsets=vsites,all"}), kTokenEnv, {}},
      {"dynamic flag", with({"--dynamic-toolsets"}), kTokenEnv, {}, true},
      {"dynamic env", kOK, envWith({{"TORV_MCP_DYNAMIC_TOOLSETS", "yes"}}), {}, true},
      {"dynamic with sets", with({"--dynamic-toolsets", "--toolsets=certs"}), kTokenEnv, {"certs"}, true},
      {"admin name on the sa plane", with({"--toolsets=users"}), kTokenEnv, {}, false,
       "--toolsets: unknown toolset \"users\"; the toolsets of plane sa are: core, certs, cluster, config, "
       "notifications, shield, updates, vsites, webhooks (or all)"},
      {"unknown admin name", {"--server=https://h", "--plane=admin", "--toolsets=users,usres"}, kTokenEnv, {}, false,
       "--toolsets: unknown toolset \"usres\"; the toolsets of plane adm are: " + admKnown},
      {"explicitly empty", with({"--toolsets="}), kTokenEnv, {}, false,
       "--toolsets: no toolset named; the toolsets of plane sa are: core, certs, cluster, config, notifications, "
       "shield, updates, vsites, webhooks (or all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOS os{c.env, {}, {}};
    ParseResult r = os.parse(c.args);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err.Text(), c.wantErr);
      EXPECT_FALSE(r.config);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.config->ToolsetList, c.want);
    EXPECT_EQ(r.config->DynamicToolsets, c.dynamic);
  }
}

// The question to the user is off unless the flag or the environment turns it on; the
// flag wins.
TEST(Parse, ConfirmWithUser) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    bool want;
  } cases[] = {
      {"off by default", kOK, kTokenEnv, false},
      {"flag", with({"--confirm-with-user"}), kTokenEnv, true},
      {"env", kOK, envWith({{"TORV_MCP_CONFIRM_WITH_USER", " On "}}), true},
      {"env not a yes", kOK, envWith({{"TORV_MCP_CONFIRM_WITH_USER", "y"}}), false},
      {"flag false wins over env", with({"--confirm-with-user=false"}), envWith({{"TORV_MCP_CONFIRM_WITH_USER", "1"}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOS os{c.env, {}, {}};
    ParseResult r = os.parse(c.args);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.config->ConfirmWithUser, c.want);
  }
}

TEST(Parse, Help) {
  const std::vector<std::vector<std::string>> helps = {
      {"-h"}, {"-help"}, {"--help"}, {"--version", "-h"}, {"--help=1"}, {"--server=ftp://x", "--h"}};
  for (const auto& args : helps) {
    SCOPED_TRACE(args.back());
    fakeOS os;
    ParseResult r = os.parse(args);
    EXPECT_TRUE(base::Is(r.err, ErrHelp));
    EXPECT_EQ(r.err.Text(), "help requested");
    ASSERT_TRUE(r.config);
    EXPECT_EQ(r.config->Usage, kUsage);
  }
}

TEST(Parse, UsageShowsDefaultsFromTheEnvironment) {
  fakeOS os{{{"TORV_MCP_READ_ONLY", "Yes"},
             {"TORV_MCP_SERVER", " https://a\"b\\ "},
             {"TORV_MCP_LOG_LEVEL", " \t"},
             {"TORV_MCP_TOKEN_FILE", "\xc3\xa4\xff"}},
            {},
            {}};
  ParseResult r = os.parse({"-h"});
  ASSERT_TRUE(r.config);
  std::string want = kUsage;
  auto addDefault = [&](const std::string& afterHelp, const std::string& suffix) {
    size_t at = want.find(afterHelp);
    ASSERT_NE(at, std::string::npos);
    want.insert(at + afterHelp.size(), suffix);
  };
  addDefault("whatever the token allows (TORV_MCP_READ_ONLY)", " (default true)");
  addDefault("such as https://host:6443 (TORV_MCP_SERVER)", R"( (default " https://a\"b\\ "))");
  addDefault("(TORV_MCP_TOKEN_FILE)", " (default \"\xc3\xa4\\xff\")");
  EXPECT_EQ(r.config->Usage, want);
}

struct readerPayload {
  int code;
};

TEST(Parse, TokenFileErrorStaysReachable) {
  const base::Error sentinel = base::Error::Typed(readerPayload{2}, "open t: no such file or directory");
  ReadFile readfile = [&](const std::string&) -> base::Result<std::string> { return base::Fail(sentinel); };
  Getenv getenv = [](const std::string&) { return std::string(); };
  std::vector<std::string> args = with({"--token-file=t"});
  ParseResult r = Parse(args, getenv, readfile);
  EXPECT_EQ(r.err.Text(), "reading the token file: open t: no such file or directory");
  EXPECT_TRUE(base::Is(r.err, sentinel));
  const readerPayload* p = base::As<readerPayload>(r.err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->code, 2);
}

TEST(Parse, TokenNeverInMessages) {
  const std::string secret = "tvat_SeCrEt-VaLuE-0042";
  const std::vector<std::vector<std::string>> failing = {
      {},
      {"--nope"},
      {"--server=ftp://x", "--plane=sa"},
      {"--server=https://h", "--plane=q"},
      with({"--insecure"}),
      with({"--log-level=loud"}),
      with({"--read-only=maybe"}),
      with({"--token=" + secret}),
  };
  for (const auto& envName : {"TORV_MCP_TOKEN", "FILE"}) {
    for (const auto& args : failing) {
      fakeOS os{{}, {{"f", secret + "\n"}}, {}};
      if (std::string(envName) == "FILE") {
        os.env["TORV_MCP_TOKEN_FILE"] = "f";
      } else {
        os.env[envName] = secret;
      }
      ParseResult r = os.parse(args);
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.Text().find("SeCrEt"), std::string::npos) << r.err.Text();
    }
  }
  // A token that fails the shape rule is not echoed either.
  fakeOS os{{{"TORV_MCP_TOKEN", "SeCrEt-VaLuE"}}, {}, {}};
  ParseResult r = os.parse(kOK);
  EXPECT_EQ(r.err.Text(), kBadToken);
}

TEST(Parse, AuditSettings) {
  const std::string key = "0123456789abcdef0123";
  const Files keyFile = {{"/k", "  " + key + "\n"}};
  struct auditCase {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Files files;
    std::string wantErr;  // empty: success
  };
  const std::string noKey =
      "--audit-key-file (or TORV_MCP_AUDIT_KEY_FILE) is required with --audit-dir: the file holding the key that "
      "signs the audit trail";
  const std::string shortKey =
      "the audit key file must hold a key of at least 16 bytes, such as the output of openssl rand -hex 32";
  const auditCase cases[] = {
      {"dir and key file", with({"--audit-dir", "/a", "--audit-key-file", "/k"}), kTokenEnv, keyFile, ""},
      {"from the environment", kOK, envWith({{"TORV_MCP_AUDIT_DIR", "/a"}, {"TORV_MCP_AUDIT_KEY_FILE", "/k"}}), keyFile, ""},
      {"dir without key file", with({"--audit-dir", "/a"}), kTokenEnv, {}, noKey},
      {"unreadable key file", with({"--audit-dir", "/a", "--audit-key-file", "/k"}), kTokenEnv, {},
       "reading the audit key file: open /k: no such file or directory"},
      {"short key", with({"--audit-dir", "/a", "--audit-key-file", "/k"}), kTokenEnv, {{"/k", " short \n"}}, shortKey},
      {"small files", with({"--audit-dir", "/a", "--audit-key-file", "/k", "--audit-max-size", "100"}), kTokenEnv,
       keyFile, "--audit-max-size \"100\" is not a number of bytes from 1024 on"},
      {"keep not a number", with({"--audit-dir", "/a", "--audit-key-file", "/k", "--audit-keep", "x"}), kTokenEnv,
       keyFile, "--audit-keep \"x\" is not a number from 0 to 100000"},
      {"key file without dir is not read", with({"--audit-key-file", "/missing"}), kTokenEnv, {}, ""},
      // Verifying needs neither server nor token.
      {"verify", {"--verify-audit", "/a", "--audit-key-file", "/k"}, {}, keyFile, ""},
      {"verify without key", {"--verify-audit", "/a"}, {}, {},
       "--audit-key-file (or TORV_MCP_AUDIT_KEY_FILE) is required with --verify-audit: the file holding the key "
       "that signs the audit trail"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOS os{c.env, c.files, {}};
    ParseResult r = os.parse(c.args);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err.Text(), c.wantErr);
      EXPECT_EQ(r.err.Text().find(key), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    const bool audited = !r.config->AuditDir.empty() || !r.config->VerifyAudit.empty();
    EXPECT_EQ(r.config->AuditKey, audited ? key : "");
    EXPECT_EQ(r.config->AuditMaxSize, int64_t{16} << 20);
    EXPECT_EQ(r.config->AuditKeep, 200);
  }
}

TEST(Parse, ListenSettings) {
  const std::string key(40, 'k');
  const Files keyFile = {{"/ck", " " + key + "\n"}};
  struct listenCase {
    std::string name;
    std::vector<std::string> args;
    Env env;
    Files files;
    std::string wantErr;  // empty: success
    std::string host;
    uint16_t port = 0;
  };
  const std::string plainAbroad =
      "--listen \"0.0.0.0:8080\" would serve plain HTTP beyond this machine: give --tls-cert and --tls-key to serve "
      "HTTPS, or listen on a loopback address such as 127.0.0.1 behind a proxy that terminates TLS";
  const listenCase cases[] = {
      {"loopback plain", with({"--listen", "127.0.0.1:8080"}), kTokenEnv, {}, "", "127.0.0.1", 8080},
      {"no token needed", with({"--listen", "localhost:0"}), {}, {}, "", "localhost", 0},
      {"from the environment", kOK, envWith({{"TORV_MCP_LISTEN", "[::1]:9"}}), {}, "", "::1", 9},
      {"abroad with TLS", with({"--listen", "0.0.0.0:8443", "--tls-cert", "/c", "--tls-key", "/k"}), {}, {}, "",
       "0.0.0.0", 8443},
      {"abroad plain", with({"--listen", "0.0.0.0:8080"}), kTokenEnv, {}, plainAbroad, "", 0},
      {"no port", with({"--listen", "127.0.0.1"}), kTokenEnv, {},
       "--listen \"127.0.0.1\" is not HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080", "", 0},
      {"port too big", with({"--listen", "127.0.0.1:65536"}), kTokenEnv, {},
       "--listen \"127.0.0.1:65536\" is not HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080", "", 0},
      {"bare IPv6", with({"--listen", "::1:80"}), kTokenEnv, {},
       "--listen \"::1:80\" is not HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080", "", 0},
      {"cert without key", with({"--listen", "127.0.0.1:1", "--tls-cert", "/c"}), kTokenEnv, {},
       "--tls-cert and --tls-key go together: the certificate and its private key", "", 0},
      {"metrics without listen", with({"--metrics"}), kTokenEnv, {},
       "--metrics applies only to serving over HTTP: add --listen HOST:PORT", "", 0},
      {"stdio still needs a token", kOK, {}, {}, "no token: set TORV_MCP_TOKEN or name a file with --token-file", "", 0},
      {"bad origin", with({"--listen", "127.0.0.1:1", "--allow-origin", "https://a.example, ftp://b"}), kTokenEnv, {},
       "--allow-origin \"ftp://b\" is not an Origin such as https://console.example.com", "", 0},
      {"confirm key", with({"--listen", "127.0.0.1:1", "--confirm-key-file", "/ck"}), kTokenEnv, keyFile, "",
       "127.0.0.1", 1},
      {"short confirm key", with({"--listen", "127.0.0.1:1", "--confirm-key-file", "/ck"}), kTokenEnv,
       {{"/ck", "short"}},
       "the confirm key file must hold a key of at least 32 bytes, such as the output of openssl rand -hex 32", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeOS os{c.env, c.files, {}};
    ParseResult r = os.parse(c.args);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err.Text(), c.wantErr);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.config->ListenHost, c.host);
    EXPECT_EQ(r.config->ListenPort, c.port);
    EXPECT_EQ(r.config->ConfirmKey, c.files.empty() ? "" : key);
  }
  fakeOS os{kTokenEnv, {}, {}};
  ParseResult r = os.parse(with({"--listen", "127.0.0.1:1", "--allow-origin", " https://a.example/ ,,http://b:8"}));
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.config->AllowedOrigins, (std::vector<std::string>{"https://a.example", "http://b:8"}));
}

TEST(IsTrue, Words) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {{"1", true},      {"on", true},  {" Yes ", true}, {"TRUE", true}, {"", false},
               {"y", false},     {"0", false},  {"t", false},    {"true!", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(isTrue(c.in), c.want);
  }
}

TEST(DefaultString, KeepsValueUntrimmed) {
  EXPECT_EQ(defaultString(" Warning ", "info"), " Warning ");
  EXPECT_EQ(defaultString(" \t\n", "info"), "info");
  EXPECT_EQ(defaultString("", "info"), "info");
}

}  // namespace
}  // namespace torv::config
