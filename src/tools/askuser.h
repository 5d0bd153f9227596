#pragma once

// What the adapter asks the user before a write when the client relays questions
// (--confirm-with-user), and how the answer is reported to the agent.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/result.h"

namespace torv::tools {

// AskMessageLimit is the longest question text, in bytes; the list of changes is cut to
// keep it readable in a dialog.
inline constexpr size_t AskMessageLimit = 1000;

// AskSchema is the form of the question: one required boolean "confirm", titled "perform
// this change", false by default.
inline constexpr std::string_view AskSchema =
    R"({"type":"object","properties":{"confirm":{"type":"boolean","title":"perform this change",)"
    R"("description":"the write is sent only when this is checked","default":false}},"required":["confirm"]})";

// askMessage is the question for a write by `tool` of `method` `path` whose preview is
// `preview` (the server's dry run, or the request where the route has none): the tool, the
// object and what will change, at most AskMessageLimit bytes, cut on a character boundary.
std::string askMessage(std::string_view tool, std::string_view method, std::string_view path, const base::JSON& preview);

// approvedResult is the answer of a write the user approved: {"status":"approvedByUser",
// "tool", "result"} with the write's own result (its JSON, or its text), and its error flag.
ToolResult approvedResult(std::string_view tool, const ToolResult& write);

// notApprovedResult says that nothing was written because the user did not approve:
// `answer` is "decline", "cancel", "accept" (without confirm true) or "none" (no answer in
// time). Not an error: the tool did what it was asked to.
ToolResult notApprovedResult(std::string_view tool, std::string_view answer, const base::JSON& preview);

}  // namespace torv::tools
