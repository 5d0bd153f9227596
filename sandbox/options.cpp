/*
 * Turns the argument list of torv-sandbox into Options or into a single error text. ParseOptions
 * walks the arguments once and hands address values to parseAddr and route values to
 * ParseRouteKey. The first bad argument ends the walk, so one error is reported at a time. Only
 * hosts that pass IsLoopbackHost get through, and no name is looked up for that check.
 */
#include "sandbox/options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace torv::sandbox {

const char* const Usage =
    "usage: torv-sandbox --dir DIR [--addr HOST:PORT] [--quiet] [--publish-openapi]\n"
    "                    [--omit \"METHOD /path\"]... [--extra \"METHOD /path\"]...\n"
    "\n"
    "A simulated Torvandel management API over HTTPS on a loopback address.\n"
    "  --dir DIR           state directory: ca.pem, server certificate, tokens.json,\n"
    "                      faults.json (optional) and url (written once listening)\n"
    "  --addr HOST:PORT    loopback address to listen on (default 127.0.0.1:0, a free port)\n"
    "  --quiet             no log line per request (warnings and the start and stop\n"
    "                      lines remain), for a sandbox left running in a terminal\n"
    "  --publish-openapi   serve GET /api/v1/openapi.json without credentials\n"
    "  --omit ROUTE        remove a route from the API and the published document\n"
    "  --extra ROUTE       add an operation to the published document only\n";

// "localhost" counts by its exact spelling; another name fails both inet_pton calls and ends at
// false.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

namespace {

base::Result<std::pair<std::string, int>> parseAddr(const std::string& addr) {
  auto bad = [&](std::string_view why) {
    return base::Fail(fmt::format("--addr {}: {}", addr, why));
  };
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // The length test must come before the index. For "[::1]:9000" close is 4, the host is the 3
    // characters after the bracket and the port starts at 6.
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return bad("expected HOST:PORT");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return bad("expected HOST:PORT");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return bad("write an IPv6 address in brackets");
  }
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first character that is no digit, so end must be the end of the text:
  // "80x" fails here. ec catches values too big for int, and p < 0 a leading minus.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return bad("the port must be a number from 0 to 65535");
  }
  if (host.empty()) host = "127.0.0.1";
  if (!IsLoopbackHost(host)) {
    return bad("the sandbox listens on loopback addresses only (127.0.0.1, ::1, localhost)");
  }
  return std::pair{host, p};
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ParseRouteKey(const std::string& key) {
  auto blank = key.find(' ');
  // npos is tested first because npos + 1 wraps to 0 and would pass as an index.
  if (blank == std::string::npos || blank == 0 || blank + 1 >= key.size() || key[blank + 1] != '/' ||
      key.find(' ', blank + 1) != std::string::npos) {
    return base::Fail(fmt::format("route \"{}\" is not METHOD /path", key));
  }
  std::string method = key.substr(0, blank);
  for (char& c : method) {
    if (!std::isalpha(static_cast<unsigned char>(c))) {
      return base::Fail(fmt::format("route \"{}\" is not METHOD /path", key));
    }
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return std::pair{method, key.substr(blank + 1)};
}

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], value;
    bool inlineValue = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    // An inline value wins, even an empty one; otherwise the next argument is consumed whatever it
    // looks like, and i moves on so that the loop does not read it again.
    auto next = [&]() -> base::Result<std::string> {
      if (inlineValue) return value;
      if (i + 1 >= args.size()) return base::Fail(fmt::format("{} needs a value", a));
      return args[++i];
    };
    if (a == "--help" || a == "-h") return base::Fail("help");
    // A switch takes no value: "--quiet=1" matches neither branch and ends as an unknown argument.
    if (a == "--publish-openapi" && !inlineValue) {
      o.publishOpenAPI = true;
      continue;
    }
    if (a == "--quiet" && !inlineValue) {
      o.quiet = true;
      continue;
    }
    if (a != "--dir" && a != "--addr" && a != "--omit" && a != "--extra") {
      return base::Fail(fmt::format("unknown argument {}", args[i]));
    }
    auto v = next();
    if (!v) return base::Fail(v.error());
    if (a == "--dir") {
      if (v->empty()) return base::Fail("--dir must not be empty");
      o.dir = *v;
    } else if (a == "--addr") {
      auto hp = parseAddr(*v);
      if (!hp) return base::Fail(hp.error());
      o.host = hp->first;
      o.port = hp->second;
    } else {
      // The key is rebuilt from the parsed parts, so "get /adm/x" is kept as "GET /adm/x", the
      // form Route::Key gives.
      auto rk = ParseRouteKey(*v);
      if (!rk) return base::Fail(fmt::format("{}: {}", a, rk.error().Text()));
      (a == "--omit" ? o.omit : o.extra).push_back(rk->first + " " + rk->second);
    }
  }
  if (o.dir.empty()) return base::Fail("--dir is required");
  return o;
}

}  // namespace torv::sandbox
