#pragma once

// Builds a tool's input schema from the pinned document; buildtools/schemagen writes the
// results into tooldef/schemas. Uses spec and base.

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "spec/document.h"
#include "tooldef/tooldef.h"

namespace torv::tooldef {

// SchemaPrefix is the URI prefix of the schema resource; input schemas point to it wherever
// they summarise a named schema.
inline constexpr std::string_view SchemaPrefix = "torvandel://schema/";

// SchemaDepthLimit is how deep a request body is inlined in an input schema, counted in
// steps into "properties" from the body itself. The body's own fields are always shown;
// objects nested below them become one-line summaries naming the schema resource.
inline constexpr int SchemaDepthLimit = 0;

// ConfirmDescription describes the "confirm" argument of every two-step tool.
inline constexpr std::string_view ConfirmDescription =
    "The confirmToken returned by the previous call of this tool with the same arguments. Leave "
    "it out to get the preview first.";

// BuildSchema returns the input schema of `def` as a JSON object, built from the operation at
// the row's route in `doc`: its path parameters, the row's query parameters, "body" and
// "confirm". Errors name the tool when the route, a parameter or the body is missing in `doc`.
base::Result<base::JSON> BuildSchema(const spec::Document& doc, const ToolDef& def);

// GenerateSchema is BuildSchema written as the committed file: two-space indentation, keys in
// byte order, a trailing newline.
base::Result<std::string> GenerateSchema(const spec::Document& doc, const ToolDef& def);

}  // namespace torv::tooldef
