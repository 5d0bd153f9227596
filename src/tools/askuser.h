#pragma once

// What the adapter asks the user before a write when the client relays questions
// (--confirm-with-user), and how the answer is reported to the agent.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "mcp/server.h"
#include "tools/result.h"
#include "tools/secrets.h"

namespace torv::tools {

// AskMessageLimit is the longest question text, in bytes, to keep it readable in a dialog.
// The names of the fields that will change always fit whole; values are shortened to fit.
inline constexpr size_t AskMessageLimit = 1000;

// AskSchema is the form of the question: one required boolean "confirm", titled "perform
// this change", false by default.
inline constexpr std::string_view AskSchema =
    R"({"type":"object","properties":{"confirm":{"type":"boolean","title":"perform this change",)"
    R"("description":"the write is sent only when this is checked","default":false}},"required":["confirm"]})";

// askMessage is the question for a write by `tool` of `method` `path` whose preview is
// `preview` (the server's dry run, or the request where the route has none): the tool and
// the object, the names of all the fields that will change, then what will change, at most
// AskMessageLimit bytes. Values are shortened (their size said) before anything else, and
// control and bidirectional characters are escaped. Errors: "the change names N fields,
// more than a question to the user can show" when the names alone do not fit.
base::Result<std::string> askMessage(std::string_view tool, std::string_view method, std::string_view path,
                                     const base::JSON& preview);

// questionPreview is `preview` as the question may show it: where the route has no dry run
// and the preview repeats the request, its body and query masked with `secrets` as the
// audit trail masks them. A dry run's answer is the server's and stays as it is.
base::JSON questionPreview(const base::JSON& preview, const SecretPaths& secrets);

// userQuestion is the question about a write of `def` to `path` whose preview is `preview`:
// askMessage of the preview as questionPreview shows it with the tool's secretPathsFor. Every
// way of asking the user goes through it. Errors: those of askMessage.
base::Result<std::string> userQuestion(const tooldef::ToolDef& def, std::string_view path, const base::JSON& preview);

// kTooLargeToAsk ends the refusal of a change whose field names alone do not fit in a
// question: the confirm token is not handed out instead, or padding would pass the user.
inline constexpr std::string_view kTooLargeToAsk =
    "split it into smaller changes, each of which the user is asked about; a change this large can only be "
    "written through the two-step confirm token flow of an adapter run without --confirm-with-user";

// escapeControls writes the control characters (C0, DEL, C1, line and paragraph
// separators) and the bidirectional formatting characters of `text` in JSON's escaped form
// (a backslash, then n, r, t, or u and four hex digits), so that no text of a server's or a
// host's can pose as lines of ours or reorder what the user reads.
std::string escapeControls(std::string_view text);

// userApproved reports whether `answer` lets the write go out: accepted, with the AskSchema
// box `confirm` ticked. Anything else (decline, cancel, an unticked or missing box) is no.
bool userApproved(const mcp::ElicitResult& answer);

// approvedResult is the answer of a write the user approved: {"status":"approvedByUser",
// "tool", "result"} with the write's own result (its JSON, or its text), and its error flag.
ToolResult approvedResult(std::string_view tool, const ToolResult& write);

// notApprovedResult says that nothing was written because the user did not approve:
// `answer` is "decline", "cancel", "accept" (without confirm true) or "none" (no answer in
// time). Not an error: the tool did what it was asked to.
ToolResult notApprovedResult(std::string_view tool, std::string_view answer, const base::JSON& preview);

}  // namespace torv::tools
