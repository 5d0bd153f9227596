#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torv::config::internal {

// URL is an absolute URL (RFC 3986) taken apart. Host is the host with its port, percent
// escapes decoded and IPv6 brackets kept, as "host:6443" or "[::1]:8080"; the user part of
// the authority is dropped.
struct URL {
  std::string Scheme;  // lower case
  bool HasAuthority = false;
  std::string Host;
  std::string Path;
  std::string Query;
  std::string Fragment;

  // Hostname is Host without the port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
};

// parseAbsoluteURL takes `s` apart, or gives nothing when it is not an absolute URL: no
// scheme, a control character, a malformed authority (host characters, IPv6 literal,
// non-numeric port) or a malformed percent escape outside the query. Non-ASCII bytes are
// allowed in a host name, as internationalised names are written.
std::optional<URL> parseAbsoluteURL(std::string_view s);

// hasUserinfo reports whether `s` has an "@" in what would be its authority: after the
// scheme and "//" (either may be missing, as in a mistyped "user:pw@host") and before the
// first "/", "?" or "#". It looks at the text only, so that a URL that is malformed
// elsewhere is caught too.
bool hasUserinfo(std::string_view s);

// isLoopbackIP reports whether `host` is an IP address of the local machine: IPv4
// 127.0.0.0/8, also as an IPv4-mapped IPv6 address, or IPv6 ::1.
bool isLoopbackIP(const std::string& host);

}  // namespace torv::config::internal
