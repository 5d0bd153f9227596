#pragma once

// The pieces of a tool call that turn arguments into a request. Internal to the tools
// module; declared here so that tests and the fuzz target reach them.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tooldef/tooldef.h"

namespace torv::tools {

// queryValues maps a query parameter name to its texts, in the order they are sent.
using queryValues = std::map<std::string, std::vector<std::string>>;

// fillTemplate replaces every {name} of `tmpl` by the argument `name` (scalarString,
// trimmed), percent-encoded as one path segment. Errors, of the rightmost failing
// placeholder: "the argument %s is required" (absent or null), "the argument %s must not be
// empty", "the argument %s must not be . or .." (a dot-segment would make servers and
// proxies resolve the path to another route). Thread-safe.
base::Result<std::string> fillTemplate(std::string_view tmpl, const base::JSON& args);

// queryOf collects the values of the row's query parameters from `args`: scalars as one
// text, lists as one text per element; absent and null members are skipped. Errors: "the
// argument %s must be a scalar or a list" for an object. Thread-safe.
base::Result<queryValues> queryOf(const base::JSON& args, const tooldef::ToolDef& def);

// scalarString is the text of one argument value: booleans as true/false, integral numbers
// in decimal digits, other numbers in their shortest round-trip form without exponent,
// strings unchanged, anything else (null, list, object) as its compact JSON.
std::string scalarString(const base::JSON& value);

// IdempotencyKeyFor is "torvmcp-" + the first 32 hex digits of SHA-256 of the confirm
// token's canonical form (CanonicalToken): the same key for every use and every accepted
// spelling of one token, so the server recognises a repeated write.
std::string IdempotencyKeyFor(std::string_view token);

// pathSegmentEscape percent-encodes `s` as one path segment (RFC 3986): unreserved
// characters and $&+:=@ stay, every other byte becomes %XX with upper-case digits.
std::string pathSegmentEscape(std::string_view s);

}  // namespace torv::tools
