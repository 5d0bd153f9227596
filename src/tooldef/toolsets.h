#pragma once

// The toolsets of each plane: which tools a --toolsets choice offers. Uses the tool table
// only.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::tooldef {

// CoreToolset is the toolset that is always offered, whatever toolsets were chosen.
inline constexpr std::string_view CoreToolset = "core";
// AllToolsets is the word that chooses every toolset of the plane.
inline constexpr std::string_view AllToolsets = "all";

// Toolset is a named group of tools of one plane; every catalogue row belongs to exactly one.
struct Toolset {
  std::string_view Plane;
  std::string_view Name;
  std::string_view Description;  // one line, shown to the agent and in --check
};

// ToolsetsOf returns the toolsets of `plane`: core first, then by name.
std::vector<Toolset> ToolsetsOf(std::string_view plane);

// ToolsetOf returns the toolset of the tool `name` on `plane`, or an empty view when the
// table does not list it.
std::string_view ToolsetOf(std::string_view plane, std::string_view name);

// ToolsetNames is the comma separated list of the toolset names of `plane`, for messages.
std::string ToolsetNames(std::string_view plane);

// ParseToolsets reads a comma separated list of toolset names of `plane` (white space and
// case ignored, repeats dropped) and returns them in the order given. "all" anywhere gives
// the empty list, which means every toolset. Errors: "unknown toolset %q; the toolsets of
// plane %s are: ...", and "no toolset named" for a list without names.
base::Result<std::vector<std::string>> ParseToolsets(std::string_view plane, std::string_view text);

namespace internal {

// Member is one row of the toolset map: the tool `tool` of `plane` belongs to `toolset`.
struct Member {
  std::string_view plane, toolset, tool;
};

// Members are the rows of the toolset map, one for each catalogue row.
std::vector<Member> Members();

}  // namespace internal

}  // namespace torv::tooldef
