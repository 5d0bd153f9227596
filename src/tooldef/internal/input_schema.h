#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "tooldef/tooldef.h"

namespace torv::embedded {
// File is one entry of a directory embedded by torv-embed --dir (see buildtools/embed).
struct File {
  std::string_view name;
  std::string_view data;
};
}  // namespace torv::embedded

namespace torv::tooldef::internal {

// SchemaLookup reads one file of the schema directory by its base name, or fails.
using SchemaLookup = std::function<base::Result<std::string_view>(std::string_view file)>;

// SchemaFiles is the embedded schema directory, sorted by name.
std::span<const embedded::File> SchemaFiles();

// embeddedSchema reads a file of SchemaFiles. Error: "open schemas/NAME: file does not exist".
base::Result<std::string_view> embeddedSchema(std::string_view file);

// inputSchema is InputSchema reading through `lookup`, so both of its errors can be shown.
base::Result<std::string> inputSchema(const ToolDef& def, const SchemaLookup& lookup);

}  // namespace torv::tooldef::internal
