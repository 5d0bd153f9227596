#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::client::internal {

// parseBaseURL checks `server` as a URL and returns what requests are built on: scheme,
// authority and path, without query, fragment or trailing slashes. Errors carry the
// parser's reason, never the URL's password.
base::Result<std::string> parseBaseURL(std::string_view server);

// queryEscape escapes a text as a URL query component: letters, digits and -_.~ stay,
// a blank becomes +, every other byte %XX in upper case.
std::string queryEscape(std::string_view s);

// encodeQuery joins name=value pairs with &, names in ascending byte order and the values
// of one name in their order; "" for no pairs.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& query);

// redactURL replaces the password of a URL's user information with "xxxxx".
std::string redactURL(std::string_view url);

// checkPath reports a request path that cannot go into a request line as it is.
base::Error checkPath(std::string_view path);

}  // namespace torv::client::internal
