#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "tooldef/tooldef.h"

namespace torv::tools {

// Drift is the outcome of comparing the server's published specification with the pinned one.
struct Drift {
  bool Published = false;
  std::string ServerVersion;
  std::map<std::string, std::string> Missing;  // tool name -> "METHOD /path"
  int Unknown = 0;

  // MissingList is "name (METHOD /path)" for every missing tool, sorted.
  std::vector<std::string> MissingList() const;
};

// CheckDrift fetches /openapi.json without the token and leaves out the rows whose route the
// server lacks. No failure escapes it: any failure means "not published", all rows kept.
std::pair<Drift, std::vector<tooldef::ToolDef>> CheckDrift(const base::Context& ctx, const client::Client& client,
                                                           std::vector<tooldef::ToolDef> defs);

}  // namespace torv::tools
