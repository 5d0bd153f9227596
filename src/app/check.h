#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "tools/drift.h"
#include "tools/registry.h"
#include "tools/scopes.h"

namespace torv::app {

// LinkedCurl names the libcurl the program was linked with: its version, and whether it is
// the lean static build of scripts/lean-curl or the system's shared library.
extern const std::string_view LinkedCurl;

// printCheck writes the check report to `out`; `active` is the registry's Active(). The
// toolsets are shown when `toolsets` is not empty (a toolset flag was given).
void printCheck(std::ostream& out, const config::Config& cfg, const tools::Scope& scope, const tools::Drift& drift,
                const std::vector<std::string>& active, const std::vector<tools::ToolsetStatus>& toolsets = {});

// checkReport is the report printCheck writes, in one text (one write keeps it whole on
// the stream); a listening server without a configured token has no `scope`.
std::string checkReport(const config::Config& cfg, const tools::Scope* scope, const tools::Drift& drift,
                        const std::vector<std::string>& active, const std::vector<tools::ToolsetStatus>& toolsets = {});

}  // namespace torv::app
