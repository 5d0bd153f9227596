/*
 * Finds the schema of a tool in the embedded directory: InputSchema hands embeddedSchema to
 * inputSchema as the lookup, and inputSchema compacts the text it gets. A failure of either step
 * is wrapped with the tool's name.
 */
#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "base/json.h"
#include "tooldef/internal/input_schema.h"
#include "tooldef/tooldef.h"

namespace torv::embedded {
extern const File tooldef_schemas[];
extern const std::size_t tooldef_schemas_count;
}  // namespace torv::embedded

namespace torv::tooldef {

namespace internal {

std::span<const embedded::File> SchemaFiles() {
  return {embedded::tooldef_schemas, embedded::tooldef_schemas_count};
}

base::Result<std::string_view> embeddedSchema(std::string_view file) {
  auto files = SchemaFiles();
  // The binary search relies on the files being sorted by name. It stops at the first name not
  // less than `file`, which may be another file, so the name is compared as well.
  auto it = std::ranges::lower_bound(files, file, {}, &embedded::File::name);
  if (it == files.end() || it->name != file) {
    return base::Fail(fmt::format("open schemas/{}: file does not exist", file));
  }
  return it->data;
}

base::Result<std::string> inputSchema(const ToolDef& def, const SchemaLookup& lookup) {
  auto text = lookup(def.Schema);
  if (!text) return base::Fail(base::Wrap(text.error(), fmt::format("tool {} has no input schema", def.Name)));
  auto compact = base::CompactJSON(*text);
  if (!compact) return base::Fail(base::Wrap(compact.error(), fmt::format("tool {}: input schema", def.Name)));
  return compact;
}

}  // namespace internal

base::Result<std::string> InputSchema(const ToolDef& def) {
  return internal::inputSchema(def, internal::embeddedSchema);
}

}  // namespace torv::tooldef
