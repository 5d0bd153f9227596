#pragma once

// The tool table: one ToolDef per tool (route, kind, toolset, description) and the
// embedded input schemas. Uses spec and base; knows nothing of MCP or the client.

#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace torv::tooldef {

// Kind is what a tool does: "read", "write", "service" or "destructive".
using Kind = std::string;

// ToolDef is one row of the static tool table; a plain value, copied freely.
struct ToolDef {
  std::string Name;
  std::string Description;
  torv::tooldef::Kind Kind;
  std::string Plane;  // "adm" or "sa"
  std::string Perm;
  std::string OperationID;
  std::string Method;
  std::string Path;
  std::vector<std::string> PathParams;
  std::vector<std::string> QueryParams;
  bool HasBody = false;
  bool DryRun = false;
  bool IfMatch = false;
  bool Idempotency = false;
  bool Confirm = false;
  std::string GetPath;
  std::string Schema;
  std::string Toolset;  // the toolset the row belongs to (see toolsets.h)

  // Writes is true for every kind but "read".
  bool Writes() const { return Kind != "read"; }
};

// Table is the constant list of the 205 rows, sorted by plane ("adm" first), then name.
const std::vector<ToolDef>& Table();

// ForPlane returns the rows of Table whose Plane equals `plane`, in table order.
std::vector<ToolDef> ForPlane(std::string_view plane);

// InputSchema returns the row's input schema as compact JSON text. Errors: "tool %s has no
// input schema: %w" and "tool %s: input schema: %w".
base::Result<std::string> InputSchema(const ToolDef& def);

}  // namespace torv::tooldef
