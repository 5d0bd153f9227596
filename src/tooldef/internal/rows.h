#pragma once

#include <span>
#include <string_view>

namespace torv::tooldef::internal {

// Row is one line of the tool table as written in table.cpp; Table() turns each into a
// ToolDef. Query names are separated by ", "; flags are the letters B (HasBody), D (DryRun),
// M (IfMatch), I (Idempotency) and C (Confirm); lead is the row's own first sentence of its
// description.
struct Row {
  std::string_view plane, kind, name, perm, operationID, method, path, query, flags, getPath, lead;
};

// Rows are the 205 rows, sorted by plane ("adm" first), then name.
std::span<const Row> Rows();

}  // namespace torv::tooldef::internal
