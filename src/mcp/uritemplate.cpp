/*
 * Splits a URI template such as "a/{x}/b" into the literal pieces around its expressions and tests
 * whole URIs against them. Parse checks each expression's name and then discards it, so Matches
 * can say that a URI fits but not what an expression stood for. Parse leaves one more literal than
 * there are expressions, and Matches relies on that count.
 */
#include "mcp/internal/uritemplate.h"

#include <fmt/format.h>

#include "mcp/internal/jsonrpc.h"

namespace torv::mcp::internal {

base::Result<URITemplate> URITemplate::Parse(std::string_view tmpl) {
  URITemplate t;
  t.parts_.emplace_back();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    char c = tmpl[i];
    if (c == '}') return base::Fail(fmt::format("uri template {}: '}}' without '{{'", quote(tmpl)));
    if (c != '{') {
      t.parts_.back() += c;
      continue;
    }
    size_t close = tmpl.find('}', i);
    if (close == std::string_view::npos) return base::Fail(fmt::format("uri template {}: unclosed '{{'", quote(tmpl)));
    std::string_view name = tmpl.substr(i + 1, close - i - 1);
    if (name.empty()) return base::Fail(fmt::format("uri template {}: empty expression", quote(tmpl)));
    for (char n : name) {
      bool ok = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_';
      if (!ok) {
        return base::Fail(fmt::format("uri template {}: only simple {{name}} expressions are supported", quote(tmpl)));
      }
    }
    // Opened even when no text follows, so "{x}" yields two empty literals.
    t.parts_.emplace_back();
    i = close;
  }
  return t;
}

bool URITemplate::Matches(std::string_view uri) const {
  // Backtracking over the literal parts; templates hold one or two expressions.
  auto match = [&](auto& self, size_t k, size_t pos) -> bool {
    const std::string& part = parts_[k];
    if (uri.substr(pos, part.size()) != part) return false;
    pos += part.size();
    if (k + 1 == parts_.size()) return pos == uri.size();
    for (size_t end = pos; end <= uri.size(); ++end) {
      // An expression may take zero characters but never a '/': with literals "a/" and "/b",
      // "a/1/b" fits and "a/1/2/b" does not.
      if (end > pos && uri[end - 1] == '/') break;
      if (self(self, k + 1, end)) return true;
    }
    return false;
  };
  return match(match, 0, 0);
}

}  // namespace torv::mcp::internal
