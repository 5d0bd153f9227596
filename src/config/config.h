#pragma once

// The program's configuration: flags and environment read into Config, validated, and the
// messages a wrong setting gives. Uses base, utilz and tooldef (toolset names); knows
// nothing of the logger, the client or the tools.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::config {

// TokenPrefix begins every automation token the server mints.
inline constexpr std::string_view TokenPrefix = "tvat_";

// Getenv returns an environment variable's value, empty when it is unset.
using Getenv = std::function<std::string(const std::string& name)>;
// ReadFile returns a file's whole content or the reader's error.
using ReadFile = std::function<base::Result<std::string>(const std::string& path)>;

// ErrHelp is the error Parse returns when help was requested ("help requested").
extern const base::Error ErrHelp;

// logLevels are the accepted words of --log-level.
extern const std::set<std::string, std::less<>> logLevels;

// Config holds the validated settings. It holds the token: never print or log it whole.
struct Config {
  std::string Server;     // base URL of the console, trimmed, without trailing slashes
  std::string Plane;      // "sa" or "adm"
  std::string CACert;     // PEM file with the server's certificate authority, or empty
  bool Insecure = false;  // skip verification of the server's certificate
  bool ReadOnly = false;  // offer read tools only
  std::string Token;      // the automation token, trimmed
  std::string TokenFile;  // file holding the token, or empty
  std::string LogLevel;   // trace, debug, info, warning or error
  std::string Toolsets;                  // --toolsets as given: comma separated names or "all"
  std::vector<std::string> ToolsetList;  // the chosen toolsets, validated; empty: every toolset
  bool DynamicToolsets = false;          // start with core and let the agent enable toolsets
  bool ConfirmWithUser = false;          // ask the user through the client before each write
  std::string AuditDir;      // directory of the audit trail; empty: no trail
  std::string AuditKeyFile;  // file holding the audit chain key
  std::string AuditKey;      // the key read from it, trimmed: never print or log it
  int64_t AuditMaxSize = int64_t{16} << 20;  // a new audit file past this many bytes
  int AuditKeep = 200;                       // rotated audit files kept
  std::string auditMaxSize, auditKeep;       // the two above as given, read by validateAudit
  std::string VerifyAudit;   // verify the trail in this directory and exit
  bool Check = false;     // print the check report and exit
  // Serving over HTTP instead of stdio.
  std::string Listen;          // --listen HOST:PORT as given; empty: stdio
  std::string ListenHost;      // its host, without the brackets of an IPv6 literal
  uint16_t ListenPort = 0;     // its port; 0: any free one
  std::string TLSCert, TLSKey; // PEM files of the HTTPS certificate and its key
  std::string ConfirmKeyFile;  // file holding the key that signs confirmations
  std::string ConfirmKey;      // the key read from it, trimmed: never print or log it
  bool Metrics = false;        // serve GET /metrics
  std::string AllowOrigins;    // --allow-origin as given
  std::vector<std::string> AllowedOrigins;  // the Origins accepted besides loopback ones
  bool Version = false;   // print the version and exit
  std::string Usage;      // the usage text; set only when help was requested

  // validate normalises the fields in place and returns the first rule that fails, or no
  // error. It reads TORV_MCP_ALLOW_INSECURE and TORV_MCP_TOKEN through `getenv` and the
  // token file through `readfile` and the audit key file through `readKey` (none: through
  // `readfile`); a reader's error comes back wrapped, reachable by As/Is.
  base::Error validate(const Getenv& getenv, const ReadFile& readfile, const ReadFile& readKey = {});
  // validateAudit reads the audit key through `readKey` and checks the audit settings;
  // only --verify-audit needs nothing else.
  base::Error validateAudit(const ReadFile& readKey);
  // validateListen checks the HTTP settings and reads the confirm key through `readfile`.
  base::Error validateListen(const ReadFile& readfile);
};

// MinConfirmKeyBytes is the shortest key --confirm-key-file may hold.
inline constexpr size_t MinConfirmKeyBytes = 32;

// ParseResult is what Parse gives: a Config and no error; a Config with Usage and ErrHelp;
// or no Config and the error whose text the program prints.
struct ParseResult {
  std::optional<Config> config;
  base::Error err;
};

// Parse turns the arguments (without the program path), the environment and the token
// file into a validated Config. It touches the environment and the file system only
// through `getenv`, `readfile` and `readKey`, which reads the audit key file (none: through
// `readfile`); a reader meant for secrets refuses a key file others may read. No message it
// gives holds the token.
ParseResult Parse(std::span<const std::string> args, const Getenv& getenv, const ReadFile& readfile,
                  const ReadFile& readKey = {});

// NamesVerifyAudit reports whether `args` ask for --verify-audit, read as Parse reads them
// but without the environment or any file: a caller learns the mode before Parse reads
// the key. False when the arguments cannot be read.
bool NamesVerifyAudit(std::span<const std::string> args);

// isTrue reports whether `text`, trimmed and lower-cased, is 1, on, yes or true.
bool isTrue(std::string_view text);

// defaultString returns `value`, or `fallback` when `value` is only white space.
std::string defaultString(std::string_view value, std::string_view fallback);

}  // namespace torv::config
