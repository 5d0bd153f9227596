#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::mcp::internal {

// URITemplate is a parsed level-1 URI template.
class URITemplate {
 public:
  // Parse refuses operators, unclosed braces and empty or invalid variable names.
  static base::Result<URITemplate> Parse(std::string_view tmpl);
  // Matches reports whether some expansion of the template is `uri`.
  bool Matches(std::string_view uri) const;

 private:
  // Literal parts; between two consecutive parts sits one variable.
  std::vector<std::string> parts_;
};

}  // namespace torv::mcp::internal
