#include "client/internal/url.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace torv::client::internal {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string quotedForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> parseBaseURL(std::string_view server) {
  std::string s(server);
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return base::Fail("out of memory");
  // PATH_AS_IS: a base path is used as written, like the paths of requests.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    return base::Fail(fmt::format("parse {}: {}", quotedForError(redactURL(s)), curl_url_strerror(rc)));
  }
  // The parser accepted the text, so query and fragment start at the first ? or #.
  s = s.substr(0, s.find_first_of("?#"));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [name, values] : query) {
    std::string key = queryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += queryEscape(v);
    }
  }
  return out;
}

std::string redactURL(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

base::Error checkPath(std::string_view path) {
  for (unsigned char c : path) {
    // Anything outside visible ASCII would need escaping, and ? or # would change what the
    // server reads as the path: the caller escapes, so such a byte is a caller's mistake.
    if (c <= 0x20 || c >= 0x7f || c == '?' || c == '#') {
      return base::Error::New(fmt::format("the request path {} holds a character that must be escaped", quotedForError(path)));
    }
  }
  return {};
}

}  // namespace torv::client::internal
