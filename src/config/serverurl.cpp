/*
 * Takes absolute URLs apart and answers two narrower questions about URL text and addresses.
 * parseAbsoluteURL peels off the scheme, fragment, query and authority in that order, and what is
 * left is the path; parseAuthority checks the host and port before it decodes them into Host.
 * hasUserinfo scans the raw text without validating it, while isLoopbackIP leaves address syntax
 * to inet_pton. Nothing is shared between calls.
 */
#include "config/internal/serverurl.h"

#include <arpa/inet.h>

#include <cstring>

namespace torv::config::internal {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that passed isHex. Setting bit 0x20 folds letters to lower case: "B" becomes
// "b", which gives 1 + 10 = 11.
int hexVal(char c) { return isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also finds the terminating NUL of its string, so without the first test a zero byte would
// count as a delimiter.
bool isSubDelim(char c) { return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr; }

// validEscapes checks that every "%" starts a two-digit hexadecimal escape.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= s.size()) return false;
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// decodeEscapes assumes validEscapes.
std::string decodeEscapes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // For "%3A" this is 3 * 16 + 10 = 58, the code of ":".
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (!isUnreserved(c) && !isSubDelim(c) && c != ':' && c != '%') return false;
  }
  return validEscapes(s);
}

bool validRegName(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
    // compare as below 0x80.
    if (!isUnreserved(c) && !isSubDelim(c) && c != '%' && static_cast<unsigned char>(c) < 0x80) return false;
  }
  return validEscapes(s);
}

bool validPort(std::string_view s) {
  // An empty port passes, so "host:" is accepted.
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// validIPLiteral checks the inside of "[...]": an IPv6 address with an optional zone
// ("%25" and the zone's name, RFC 6874), or an IPvFuture form.
bool validIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    // Asks for at least one character between the "v" and the dot, and at least one after the dot.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!isHex(s[i])) return false;
    }
    for (char c : s.substr(dot + 1)) {
      if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
    }
    return true;
  }
  std::string_view addr = s;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    std::string_view zone = s.substr(pct);
    // "fe80::1%25eth0" splits into the address "fe80::1" and the zone "eth0"; a bare "%eth0" or an
    // empty zone is refused.
    if (zone.substr(0, 3) != "%25" || zone.size() == 3 || !validRegName(zone.substr(3))) return false;
    addr = s.substr(0, pct);
  }
  unsigned char buf[16];
  return inet_pton(AF_INET6, std::string(addr).c_str(), buf) == 1;
}

// parseAuthority fills u.Host from "userinfo@host:port"; false when malformed.
bool parseAuthority(std::string_view a, URL& u) {
  // Splitting at the last "@" leaves any earlier one in the user part, where validUserinfo refuses
  // it.
  if (size_t at = a.rfind('@'); at != std::string_view::npos) {
    if (!validUserinfo(a.substr(0, at))) return false;
    a = a.substr(at + 1);
  }
  std::string_view port;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || !validIPLiteral(a.substr(1, close - 1))) return false;
    std::string_view after = a.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after;
  } else {
    // An IPv6 address without brackets fails here: in "::1" the name is empty and the port text is
    // ":1", which is not all digits.
    size_t colon = a.find(':');
    std::string_view name = a.substr(0, colon);
    if (!validRegName(name)) return false;
    if (colon != std::string_view::npos) port = a.substr(colon);
  }
  if (!port.empty() && !validPort(port.substr(1))) return false;
  // Decoding comes last, so an escaped delimiter such as "%3A" cannot change where the host was
  // split.
  u.Host = decodeEscapes(a);
  return true;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    // "[::1]:8080" gives "::1"; looking for the first ":" would cut inside the address.
    size_t close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

std::optional<URL> parseAbsoluteURL(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  if (s.empty() || !isAlpha(s[0])) return std::nullopt;
  size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  URL u;
  for (char c : s.substr(0, i)) u.Scheme += static_cast<char>(isAlpha(c) ? (c | 0x20) : c);
  std::string_view rest = s.substr(i + 1);
  // The fragment goes first because it may hold "?" itself: in "x:/p#a?b" the fragment is "a?b"
  // and there is no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
    if (!validEscapes(u.Fragment)) return std::nullopt;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.Query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // With the query already gone, a "/" inside it cannot be taken for the end of the authority.
    size_t slash = rest.find('/');
    u.HasAuthority = true;
    if (!parseAuthority(rest.substr(0, slash), u)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!validEscapes(rest)) return std::nullopt;
  // Unlike Host, the path keeps its percent escapes.
  u.Path = std::string(rest);
  return u;
}

bool hasUserinfo(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && isAlpha(s[0])) {
    i = 1;
    while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Without a ":" the scan restarts at 0, so "user@host" is searched whole. In "user:pw@host"
    // the word "user" passes for a scheme and "pw@host" still holds the "@".
    i = i < s.size() && s[i] == ':' ? i + 1 : 0;
  }
  std::string_view rest = s.substr(i);
  if (rest.starts_with("//")) rest.remove_prefix(2);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  return rest.find('@') != std::string_view::npos;
}

bool isLoopbackIP(const std::string& host) {
  unsigned char v4[4];
  // Expects a bare address, as Hostname() gives for "[::1]:8080". Names are not resolved, so
  // "localhost" gives false.
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, loopback6, 16) == 0) return true;
  return std::memcmp(v6, mappedPrefix, 12) == 0 && v6[12] == 127;
}

}  // namespace torv::config::internal
