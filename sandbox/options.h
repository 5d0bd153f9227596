#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace torv::sandbox {

// Options is the command line of torv-sandbox.
struct Options {
  std::string dir;                 // --dir: state directory (certificates, tokens, url)
  std::string host = "127.0.0.1";  // --addr host part, a loopback address
  int port = 0;                    // --addr port part; 0 picks a free port
  bool publishOpenAPI = false;     // --publish-openapi
  bool quiet = false;              // --quiet: no log line per request
  std::vector<std::string> omit;   // --omit "METHOD /path", repeatable
  std::vector<std::string> extra;  // --extra "METHOD /path", repeatable
};

// Usage is the help text printed for --help and after a usage error.
extern const char* const Usage;

// ParseOptions reads argv (without the program name). Errors name the offending argument:
// an unknown flag, a missing value, a malformed --addr, a non-loopback host, a route that is
// not "METHOD /path". The error "help" means --help was given.
base::Result<Options> ParseOptions(const std::vector<std::string>& args);

// ParseRouteKey splits "METHOD /path" into the upper-cased method and the path; the path
// must begin with "/". Errors: "route %q is not METHOD /path".
base::Result<std::pair<std::string, std::string>> ParseRouteKey(const std::string& key);

// IsLoopbackHost reports whether `host` (an IPv4 or IPv6 literal, or "localhost") only
// reaches this machine.
bool IsLoopbackHost(const std::string& host);

}  // namespace torv::sandbox
