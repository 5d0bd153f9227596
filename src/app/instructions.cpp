#include "app/instructions.h"

namespace torv::app {

namespace {

// opening names the plane, and the token's site and owner when one token is served.
std::string opening(std::string_view plane, const tools::Scope* scope) {
  std::string text = "Torvandel Server management API, ";
  if (plane == "sa") {
    text += "SuperAdmin plane (the whole server: virtual sites, nodes, global configuration, cluster, updates).";
  } else if (scope) {
    text += "Admin plane of virtual site ";
    text += scope->VSite;
    text += " (users, storage, scripts, site configuration).";
  } else {
    text += "Admin plane of the token's virtual site (users, storage, scripts, site configuration).";
  }
  if (scope) {
    text += " The tools are the REST operations the automation token of owner ";
    text += scope->Owner;
    text += " may call; the list changes when the token's scopes change.";
  } else {
    // Served to every caller alike, so it names nobody's token.
    text += " The tools are the REST operations the automation token sent with each request may call; the list "
            "changes when the token's scopes change.";
  }
  return text;
}

}  // namespace

std::string instructions(std::string_view plane, const tools::Scope& scope, bool dynamicToolsets,
                         bool confirmWithUser) {
  return instructionsFor(plane, &scope, dynamicToolsets, confirmWithUser);
}

std::string instructionsFor(std::string_view plane, const tools::Scope* scope, bool dynamicToolsets,
                            bool confirmWithUser) {
  std::string text = opening(plane, scope);
  text +=
      " Reads answer at once. Every write is two steps: call the tool without confirm to get a preview (a server "
      "side dry run where the route has one) and a confirmToken, show the preview to the user, then call the same "
      "tool with the same arguments plus confirm. A confirmation is valid for ten minutes and only for those exact "
      "arguments; a 412 means the object changed meanwhile, start over without confirm.";
  if (confirmWithUser) {
    text +=
        " Where the MCP host supports elicitation, the adapter asks the user itself: the first call of a write shows "
        "the user what will change and writes only if the user approves, then answers with status approvedByUser "
        "and the write's result, or with status notApprovedByUser when nothing was written; do not call again "
        "unless the user asks.";
  }
  text +=
      " Prefer update_* (partial) over replace_* (whole object). Lists are paged with limit and offset. Before "
      "composing a body with nested objects, read the schema resource the tool's body description names "
      "(torvandel://schema/<Name>).";
  text +=
      " This adapter administers the server only: it never lists folders or reads files; file transfers use SFTP, "
      "FTPS or HTTPS with a user account.";
  if (dynamicToolsets) {
    text +=
        " Only a few tools are on at start: the tools are grouped in toolsets. Call list_toolsets to see them with "
        "how many tools the token admits, describe_toolset to see the tools of one, and enable_toolsets with the "
        "names you need; their tools then join the tool list.";
  }
  return text;
}

}  // namespace torv::app
