/*
 * Maps a request path to a route and turns route templates back into concrete paths. Find splits
 * the path before decoding, tests the routes of equal length and ranks those that fit by where
 * their literals stand. FillPath goes the other way and encodes each value again, so a slash
 * inside a value stays within its segment.
 */
#include "sandbox/router.h"

#include <cctype>

#include <fmt/format.h>

namespace torv::sandbox {

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two characters after the percent sign: in "a%2" i is 1, and 1 + 2 reaches
      // the size 3, so it fails.
      if (i + 2 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        return false;
      }
      c = static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
    if (c == '\0') return false;
    out += c;
  }
  return true;
}

std::string EncodeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '@' || c == ':') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string FillPath(const std::vector<std::string>& segments, const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& seg : segments) {
    out += '/';
    if (IsPlaceholder(seg)) {
      auto it = params.find(seg.substr(1, seg.size() - 2));
      // A placeholder without a value stays in the path as written.
      out += it == params.end() ? seg : EncodeSegment(it->second);
    } else {
      out += seg;
    }
  }
  return out;
}

Router::Router(const Model& model) {
  // Only pointers are kept, so the routes must outlive the router.
  for (const auto& r : model.Routes()) routes_.push_back(&r);
}

Match Router::Find(std::string_view method, std::string_view path) const {
  Match best;
  std::vector<std::string> raw = SplitPath(path);
  std::vector<std::string> decoded(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!PercentDecode(raw[i], decoded[i])) return best;
  }
  std::vector<bool> bestScore;
  for (const Route* r : routes_) {
    if (r->segments.size() != raw.size()) continue;
    std::vector<bool> score;
    bool ok = true;
    for (size_t i = 0; i < raw.size() && ok; ++i) {
      const std::string& seg = r->segments[i];
      if (IsPlaceholder(seg)) {
        ok = !decoded[i].empty();
        score.push_back(false);
      } else {
        // Literals are compared undecoded, so an escaped spelling of one does not match.
        ok = seg == raw[i];
        score.push_back(true);
      }
    }
    if (!ok) continue;
    if (r->method != method) {
      best.otherMethods = true;
      continue;
    }
    // Scores compare from the left and true beats false, so literal then placeholder (10) beats
    // placeholder then literal (01); on a tie the earlier route stays.
    if (best.route && !(score > bestScore)) continue;
    best.route = r;
    bestScore = std::move(score);
  }
  if (best.route) {
    best.values = decoded;
    for (size_t i = 0; i < raw.size(); ++i) {
      const std::string& seg = best.route->segments[i];
      if (IsPlaceholder(seg)) best.params[seg.substr(1, seg.size() - 2)] = decoded[i];
    }
  }
  return best;
}

}  // namespace torv::sandbox
