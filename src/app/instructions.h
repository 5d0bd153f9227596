#pragma once

#include <string>
#include <string_view>

#include "tools/scopes.h"

namespace torv::app {

// instructions is the text handed to the MCP client at initialize: which plane and site
// the agent administers, on whose behalf, how reads and two-step writes behave and what
// the adapter does not do. `plane` is "sa" or "adm"; `scope` is the start-up scope, whose
// VSite and Owner are inserted as they are. With `dynamicToolsets` a last sentence tells
// the agent how to enable toolsets; with `confirmWithUser` a sentence after the two-step
// writes says that the user approves each write where the host relays questions. One
// line, built once at start.
std::string instructions(std::string_view plane, const tools::Scope& scope, bool dynamicToolsets = false,
                         bool confirmWithUser = false);
// instructionsFor is instructions for the token of `scope`, or, with no scope, the text a
// listening server gives every caller: it names no token, owner or site.
std::string instructionsFor(std::string_view plane, const tools::Scope* scope, bool dynamicToolsets = false,
                            bool confirmWithUser = false);

}  // namespace torv::app
