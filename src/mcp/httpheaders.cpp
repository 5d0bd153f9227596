// What the HTTP front reads from request headers: media ranges, Origins, and the encoded
// values of the 2026-07-28 mirror headers.

#include <algorithm>
#include <array>
#include <cctype>

#include "mcp/internal/http.h"

namespace torv::mcp::internal {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// zeroQuality reports whether a media range's parameters say q=0 ("not acceptable").
bool zeroQuality(std::string_view params) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string_view q = p.substr(2);
    return !q.empty() && std::ranges::all_of(q, [](char c) { return c == '0' || c == '.'; });
  }
  return false;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64Value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace

std::string_view HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return {};
}

bool acceptable(std::string_view accept, std::string_view type) {
  if (trim(accept).empty()) return true;
  std::string_view major = type.substr(0, type.find('/'));
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    accept.remove_prefix(comma == std::string_view::npos ? accept.size() : comma + 1);
    size_t semi = range.find(';');
    std::string_view media = trim(range.substr(0, semi));
    if (semi != std::string_view::npos && zeroQuality(range.substr(semi + 1))) continue;
    size_t slash = media.find('/');
    if (slash == std::string_view::npos) continue;
    std::string_view sub = media.substr(slash + 1);
    if (iequal(media, type) || media == "*/*" || (sub == "*" && iequal(media.substr(0, slash), major))) return true;
  }
  return false;
}

bool loopbackOrigin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    port = rest.substr(close + 1);
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon);
  }
  if (!port.empty()) {
    if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
    if (!std::ranges::all_of(port.substr(1), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  if (iequal(host, "localhost") || host == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  while (!host.empty()) {
    size_t dot = host.find('.');
    std::string_view p = host.substr(0, dot);
    host.remove_prefix(dot == std::string_view::npos ? host.size() : dot + 1);
    if (p.empty() || p.size() > 3 || !std::ranges::all_of(p, [](char c) { return c >= '0' && c <= '9'; })) return false;
    if (std::stoi(std::string(p)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
  }
  return parts == 4;
}

std::optional<std::string> decodeHeaderValue(std::string_view v) {
  constexpr std::string_view prefix = "=?base64?";
  constexpr std::string_view suffix = "?=";
  if (!v.starts_with(prefix)) return std::string(v);
  if (v.size() < prefix.size() + suffix.size() || !v.ends_with(suffix)) return std::nullopt;
  return base64Decode(v.substr(prefix.size(), v.size() - prefix.size() - suffix.size()));
}

}  // namespace torv::mcp::internal
