#include "config/config.h"

#include <charconv>
#include <system_error>

#include "config/flags.h"
#include "config/internal/serverurl.h"
#include "tooldef/toolsets.h"
#include "utilz/text.h"

namespace torv::config {

const base::Error ErrHelp = base::Error::New("help requested");

const std::set<std::string, std::less<>> logLevels = {"trace", "debug", "info", "warning", "error"};

namespace {

using utilz::Quote;
using utilz::ToLower;
using utilz::TrimSpace;

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

// namesToken reports whether an argument names the token: "token" or "token=..." after
// any number of dashes. Values and stray arguments count too, so a token can never slip
// in as the value of another flag.
bool namesToken(std::string_view arg) {
  size_t dashes = arg.find_first_not_of('-');
  if (dashes == std::string_view::npos) return false;
  arg.remove_prefix(dashes);
  return arg == "token" || arg.starts_with("token=");
}

void writeUsage(FlagSet& fs) {
  std::string& out = fs.Output();
  out += "torv-mcp: the Model Context Protocol adapter for the Torvandel Server management API\n";
  out += "Usage: torv-mcp --server https://host:6443 --plane sa|adm [--read-only] [--ca-cert file]\n";
  out += "The token is read from TORV_MCP_TOKEN or from --token-file, never from an argument.\n";
  for (const FlagSet::Flag* f : fs.Flags()) {
    bool isBool = f->Value->IsBool();
    out += "  -" + f->Name;
    if (!isBool) out += " string";
    out += "\n    \t" + f->Usage;
    if (isBool && f->DefValue == "true") out += " (default true)";
    if (!isBool && !f->DefValue.empty()) out += " (default " + Quote(f->DefValue) + ")";
    out += '\n';
  }
}

void defineFlags(FlagSet& fs, Config& c, const Getenv& getenv) {
  fs.StringVar(&c.Server, "server", getenv("TORV_MCP_SERVER"),
               "base URL of the Torvandel Server console, such as https://host:6443 (TORV_MCP_SERVER)");
  fs.StringVar(&c.Plane, "plane", getenv("TORV_MCP_PLANE"),
               "the plane the token was minted on: sa for a SuperAdmin token, adm for an Admin token "
               "(TORV_MCP_PLANE)");
  fs.StringVar(&c.CACert, "ca-cert", getenv("TORV_MCP_CA_CERT"),
               "PEM file with the certificate authority that signed the server's certificate (TORV_MCP_CA_CERT)");
  fs.BoolVar(&c.Insecure, "insecure", false,
             "skip certificate verification; refused unless TORV_MCP_ALLOW_INSECURE=1 is set as well");
  fs.BoolVar(&c.ReadOnly, "read-only", isTrue(getenv("TORV_MCP_READ_ONLY")),
             "offer read tools only, whatever the token allows (TORV_MCP_READ_ONLY)");
  fs.StringVar(&c.TokenFile, "token-file", getenv("TORV_MCP_TOKEN_FILE"),
               "file holding the automation token; TORV_MCP_TOKEN wins when both are set (TORV_MCP_TOKEN_FILE)");
  fs.StringVar(&c.LogLevel, "log-level", defaultString(getenv("TORV_MCP_LOG_LEVEL"), "info"),
               "stderr log severity: trace, debug, info, warning or error (TORV_MCP_LOG_LEVEL)");
  fs.StringVar(&c.Toolsets, "toolsets", defaultString(getenv("TORV_MCP_TOOLSETS"), "all"),
               "comma separated toolsets to offer (core is always on), or all (TORV_MCP_TOOLSETS)");
  fs.BoolVar(&c.DynamicToolsets, "dynamic-toolsets", isTrue(getenv("TORV_MCP_DYNAMIC_TOOLSETS")),
             "start with core and tools to list and enable toolsets on demand; --toolsets names the ones on at "
             "start (TORV_MCP_DYNAMIC_TOOLSETS)");
  fs.BoolVar(&c.ConfirmWithUser, "confirm-with-user", isTrue(getenv("TORV_MCP_CONFIRM_WITH_USER")),
             "before each write that takes a confirm token, ask the user to approve it through the MCP host, where "
             "the host supports elicitation; test_acme, test_ldap_settings, test_smtp_settings, "
             "test_user_sso_provider, test_webhook, check_acme_readiness, check_for_update, acknowledge_notification "
             "and acknowledge_all_notifications go out unasked (TORV_MCP_CONFIRM_WITH_USER)");
  fs.StringVar(&c.AuditDir, "audit-dir", getenv("TORV_MCP_AUDIT_DIR"),
               "keep a signed audit trail of every tool call in this directory (TORV_MCP_AUDIT_DIR)");
  fs.StringVar(&c.AuditKeyFile, "audit-key-file", getenv("TORV_MCP_AUDIT_KEY_FILE"),
               "file holding the key that signs the audit trail; keep it away from the trail's storage "
               "(TORV_MCP_AUDIT_KEY_FILE)");
  fs.StringVar(&c.auditMaxSize, "audit-max-size", defaultString(getenv("TORV_MCP_AUDIT_MAX_SIZE"), "16777216"),
               "bytes after which a new audit file is begun; the old one is compressed (TORV_MCP_AUDIT_MAX_SIZE)");
  fs.StringVar(&c.auditKeep, "audit-keep", defaultString(getenv("TORV_MCP_AUDIT_KEEP"), "200"),
               "rotated audit files kept besides the current one (TORV_MCP_AUDIT_KEEP)");
  fs.StringVar(&c.VerifyAudit, "verify-audit", "",
               "check the audit trail in this directory with the key of --audit-key-file, print one line per chain, "
               "then exit: 0 every chain intact and ending with its end line, 1 broken, 2 cannot run (or stopped), "
               "3 intact but a chain lacks its end line (cut short, or still being written)");
  fs.StringVar(&c.Listen, "listen", getenv("TORV_MCP_LISTEN"),
               "serve MCP over Streamable HTTP at HOST:PORT/mcp instead of stdio; every request brings its own token "
               "as Authorization: Bearer; plain HTTP only on a loopback address (TORV_MCP_LISTEN)");
  fs.StringVar(&c.TLSCert, "tls-cert", getenv("TORV_MCP_TLS_CERT"),
               "PEM file with the certificate --listen serves HTTPS with (TORV_MCP_TLS_CERT)");
  fs.StringVar(&c.TLSKey, "tls-key", getenv("TORV_MCP_TLS_KEY"),
               "PEM file with the private key of --tls-cert (TORV_MCP_TLS_KEY)");
  fs.StringVar(&c.ConfirmKeyFile, "confirm-key-file", getenv("TORV_MCP_CONFIRM_KEY_FILE"),
               "file holding the key that signs confirmations, the same for every replica behind one address; "
               "without it each process makes its own (TORV_MCP_CONFIRM_KEY_FILE)");
  fs.BoolVar(&c.Metrics, "metrics", isTrue(getenv("TORV_MCP_METRICS")),
             "with --listen, serve Prometheus metrics at GET /metrics (TORV_MCP_METRICS)");
  fs.StringVar(&c.AllowOrigins, "allow-origin", getenv("TORV_MCP_ALLOW_ORIGINS"),
               "with --listen, comma separated browser Origins accepted besides those of the local machine "
               "(TORV_MCP_ALLOW_ORIGINS)");
  fs.BoolVar(&c.Check, "check", false, "connect, print the token's scopes and the tools that would be offered, then exit");
  fs.BoolVar(&c.Version, "version", false, "print the version and exit");
}

base::Error validateServer(std::string& server) {
  std::string_view s = TrimSpace(server);
  while (s.ends_with('/')) s.remove_suffix(1);
  server = std::string(s);
  if (server.empty()) {
    return fail("--server (or TORV_MCP_SERVER) is required: the base URL of the console, such as https://host:6443");
  }
  // Before any message quotes the URL: a password in it must never be shown, nor sent
  // (the client would turn it into Basic authentication on the anonymous requests).
  if (internal::hasUserinfo(server)) {
    return fail("--server must not hold a user name or password: the adapter authenticates with the token alone");
  }
  auto u = internal::parseAbsoluteURL(server);
  if (!u || u->Host.empty()) return fail("--server " + Quote(server) + " is not a URL with a host");
  if (u->Scheme == "http") {
    std::string host = u->Hostname();
    if (host != "localhost" && !internal::isLoopbackIP(host)) {
      return fail("--server must be an https URL; plain http is accepted only for the local machine");
    }
  } else if (u->Scheme != "https") {
    return fail("--server " + Quote(server) + " must be an https URL");
  }
  if (!u->Path.empty() && u->Path != "/") {
    return fail("--server is the base URL of the console, without a path: the adapter adds /api/v1 itself");
  }
  return {};
}

base::Error validatePlane(std::string& plane) {
  std::string p = ToLower(TrimSpace(plane));
  if (p.empty()) {
    return fail("--plane (or TORV_MCP_PLANE) is required: sa for a SuperAdmin token, adm for an Admin token");
  }
  if (p == "sa" || p == "superadmin") {
    plane = "sa";
  } else if (p == "adm" || p == "admin") {
    plane = "adm";
  } else {
    return fail("--plane " + Quote(plane) + " is not sa or adm");
  }
  return {};
}

}  // namespace

bool isTrue(std::string_view text) {
  std::string t = ToLower(TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(TrimSpace(value).empty() ? fallback : value);
}

base::Error Config::validate(const Getenv& getenv, const ReadFile& readfile, const ReadFile& readKey) {
  if (auto err = validateServer(Server)) return err;
  if (auto err = validatePlane(Plane)) return err;
  if (Insecure && getenv("TORV_MCP_ALLOW_INSECURE") != "1") {
    return fail(
        "--insecure turns certificate verification off and is refused unless TORV_MCP_ALLOW_INSECURE=1 is set as "
        "well; prefer --ca-cert with the authority that signed the server's certificate");
  }
  auto toolsets = tooldef::ParseToolsets(Plane, Toolsets);
  if (!toolsets) return fail("--toolsets: " + toolsets.error().Text());
  ToolsetList = std::move(*toolsets);
  LogLevel = ToLower(TrimSpace(LogLevel));
  if (!logLevels.contains(LogLevel)) {
    return fail("--log-level " + Quote(LogLevel) + " is not trace, debug, info, warning or error");
  }
  Token = std::string(TrimSpace(getenv("TORV_MCP_TOKEN")));
  if (Token.empty() && !TokenFile.empty()) {
    auto content = readfile(TokenFile);
    if (!content) return base::Wrap(content.error(), "reading the token file");
    Token = std::string(TrimSpace(*content));
  }
  // A listening server takes each request's own token; one configured is for the checks.
  if (Token.empty() && Listen.empty()) return fail("no token: set TORV_MCP_TOKEN or name a file with --token-file");
  if (!Token.empty() && (Token.size() < TokenPrefix.size() || !Token.starts_with(TokenPrefix))) {
    return fail("the token does not look like an automation token (they start with " + std::string(TokenPrefix) + ")");
  }
  if (auto err = validateListen(readfile)) return err;
  return validateAudit(readKey ? readKey : readfile);
}

base::Error Config::validateAudit(const ReadFile& readKey) {
  if (AuditDir.empty() && VerifyAudit.empty()) return {};
  const char* with = VerifyAudit.empty() ? "--audit-dir" : "--verify-audit";
  if (AuditKeyFile.empty()) {
    return fail(std::string("--audit-key-file (or TORV_MCP_AUDIT_KEY_FILE) is required with ") + with +
                ": the file holding the key that signs the audit trail");
  }
  auto content = readKey(AuditKeyFile);
  if (!content) return base::Wrap(content.error(), "reading the audit key file");
  AuditKey = std::string(TrimSpace(*content));
  if (AuditKey.size() < 16) {
    return fail("the audit key file must hold a key of at least 16 bytes, such as the output of openssl rand -hex 32");
  }
  auto number = [](std::string_view text, int64_t min, int64_t max, int64_t& out) {
    text = TrimSpace(text);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out >= min && out <= max;
  };
  if (!number(auditMaxSize, 1024, int64_t{1} << 40, AuditMaxSize)) {
    return fail("--audit-max-size " + Quote(auditMaxSize) + " is not a number of bytes from 1024 on");
  }
  int64_t keep = 0;
  if (!number(auditKeep, 0, 100000, keep)) return fail("--audit-keep " + Quote(auditKeep) + " is not a number from 0 to 100000");
  AuditKeep = static_cast<int>(keep);
  return {};
}

namespace {

// splitListen reads HOST:PORT, [IPv6]:PORT included.
bool splitListen(std::string_view text, std::string& host, uint16_t& port) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon), p = text.substr(colon + 1);
  if (h.starts_with('[')) {
    if (!h.ends_with(']') || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

std::vector<std::string> splitOrigins(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view one = TrimSpace(text.substr(0, comma));
    while (one.ends_with('/')) one.remove_suffix(1);
    if (!one.empty()) out.emplace_back(one);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return out;
}

}  // namespace

base::Error Config::validateListen(const ReadFile& readfile) {
  if (!ConfirmKeyFile.empty()) {
    auto content = readfile(ConfirmKeyFile);
    if (!content) return base::Wrap(content.error(), "reading the confirm key file");
    ConfirmKey = std::string(TrimSpace(*content));
    if (ConfirmKey.size() < MinConfirmKeyBytes) {
      return fail("the confirm key file must hold a key of at least 32 bytes, such as the output of openssl rand -hex 32");
    }
  }
  Listen = std::string(TrimSpace(Listen));
  if (Listen.empty()) {
    const char* stray = !TLSCert.empty() ? "--tls-cert" : !TLSKey.empty() ? "--tls-key" : Metrics ? "--metrics"
                        : !TrimSpace(AllowOrigins).empty() ? "--allow-origin" : nullptr;
    if (stray) return fail(std::string(stray) + " applies only to serving over HTTP: add --listen HOST:PORT");
    return {};
  }
  if (!splitListen(Listen, ListenHost, ListenPort)) {
    return fail("--listen " + Quote(Listen) + " is not HOST:PORT, such as 127.0.0.1:8080 or [::1]:8080");
  }
  if (TLSCert.empty() != TLSKey.empty()) {
    return fail("--tls-cert and --tls-key go together: the certificate and its private key");
  }
  bool loopback = ListenHost == "localhost" || internal::isLoopbackIP(ListenHost);
  if (TLSCert.empty() && !loopback) {
    return fail("--listen " + Quote(Listen) +
                " would serve plain HTTP beyond this machine: give --tls-cert and --tls-key to serve HTTPS, or listen "
                "on a loopback address such as 127.0.0.1 behind a proxy that terminates TLS");
  }
  AllowedOrigins = splitOrigins(AllowOrigins);
  for (const auto& o : AllowedOrigins) {
    auto u = internal::parseAbsoluteURL(o);
    if (!u || u->Host.empty() || (u->Scheme != "http" && u->Scheme != "https") || (!u->Path.empty() && u->Path != "/")) {
      return fail("--allow-origin " + Quote(o) + " is not an Origin such as https://console.example.com");
    }
  }
  return {};
}

bool NamesVerifyAudit(std::span<const std::string> args) {
  Config c;
  FlagSet fs("torv-mcp");
  defineFlags(fs, c, [](const std::string&) { return std::string(); });
  return !fs.Parse(args) && !c.VerifyAudit.empty();
}

ParseResult Parse(std::span<const std::string> args, const Getenv& getenv, const ReadFile& readfile,
                  const ReadFile& readKey) {
  const ReadFile& keyReader = readKey ? readKey : readfile;
  for (const auto& arg : args) {
    if (namesToken(arg)) {
      return {std::nullopt, fail("the token is never accepted on the command line: set TORV_MCP_TOKEN or use --token-file")};
    }
  }
  Config c;
  FlagSet fs("torv-mcp");
  defineFlags(fs, c, getenv);
  fs.SetUsage([&fs] { writeUsage(fs); });
  base::Error err = fs.Parse(args);
  if (base::Is(err, ErrFlagHelp)) {
    c.Usage = fs.Output();
    return {std::move(c), ErrHelp};
  }
  if (err) return {std::nullopt, fail(err.Text() + "\n" + fs.Output())};
  if (c.Version) return {std::move(c), {}};
  // Verifying a trail needs its key and nothing of the server.
  if (!c.VerifyAudit.empty()) {
    if (auto verr = c.validateAudit(keyReader)) return {std::nullopt, verr};
    return {std::move(c), {}};
  }
  if (auto verr = c.validate(getenv, readfile, keyReader)) return {std::nullopt, verr};
  return {std::move(c), {}};
}

}  // namespace torv::config
