#include "tools/askinline.h"

#include <optional>

#include <fmt/format.h>

#include "base/json.h"
#include "tools/askuser.h"
#include "tools/audit.h"
#include "tools/confirm.h"
#include "tools/internal/toolcall.h"
#include "tools/registry.h"
#include "tools/scopes.h"

namespace torv::tools {

using base::JSON;

namespace {

ToolResult refused(std::string text) { return ToolResult{std::move(text), true}; }

}  // namespace

std::string stateTool(std::string_view tool, std::string_view tokenID) {
  return "input_required " + std::string(tokenID) + " " + std::string(tool);
}

std::string Registry::tokenID() const {
  if (const Caller* c = caller()) return c->Key();
  std::lock_guard lk(mu_);
  return scope_ ? scope_->TokenID : std::string();
}

mcp::Client* Registry::statelessAsker() const {
  mcp::Client* client = opts_.confirmWithUser && opts_.callingClient ? opts_.callingClient() : nullptr;
  return client && client->Stateless() && client->CanElicit() ? client : nullptr;
}

ToolResult Registry::askInline(const tooldef::ToolDef& def, const std::string& path, const JSON& rest,
                               const previewResult& p) {
  // The preview's confirm token never leaves the adapter: the state is signed for another
  // name, so the agent cannot use it as `confirm`.
  auto question = userQuestion(def, path, p.Preview);
  if (!question) {
    noteQuestionNotAsked();
    return refused(fmt::format("nothing was written: {}; {}", question.error().Text(), kTooLargeToAsk));
  }
  auto state = confirm_->Issue(stateTool(def.Name, tokenID()), rest, p.ETag);
  if (!state) return refused(state.error().Text());
  ToolResult r{R"({"status":"inputRequired","tool":)" + base::EncodeJSON(JSON(def.Name)).value_or("\"\"") + "}", false};
  r.inputRequired = mcp::InputRequired{std::string(AskKey),
                                       {std::move(*question), std::string(AskSchema)},
                                       std::move(state->token)};
  return r;
}

ToolResult Registry::answeredInline(const base::Context& ctx, const std::string& path, const queryValues& query,
                                    const std::optional<JSON>& body, const tooldef::ToolDef& def, const JSON& rest,
                                    const mcp::RetryInput& retry) {
  auto etag = confirm_->Verify(retry.requestState, stateTool(def.Name, tokenID()), rest);
  if (!etag) {
    if (etag.error().Text() == ForeignTokenText) {
      return refused("nothing was written: the requestState is not one this adapter issued");
    }
    return refused(
        "nothing was written: the requestState does not match these arguments or has expired: call the tool again "
        "to be asked anew");
  }
  auto answer = retry.Answer(AskKey);
  if (!answer) {
    noteUserAnswer(false);
    if (!retry.inputResponses.contains(AskKey)) return notApprovedResult(def.Name, "none", nullptr);
    return refused("nothing was written: " + answer.error().Text());
  }
  const bool yes = userApproved(*answer);
  noteUserAnswer(yes);
  if (!yes) return notApprovedResult(def.Name, answer->action, nullptr);
  std::string token = CanonicalToken(retry.requestState);
  // The same record as the confirm tokens': one write per approval, however often and
  // however concurrently the retry comes.
  if (base::Error used = confirm_->Claim(token)) {
    if (used.Text() == UsedText) {
      return refused("nothing was written: this approval was already used: call the tool again to be asked anew");
    }
    if (used.Text() == MismatchText) {
      return refused("nothing was written: the requestState has expired: call the tool again to be asked anew");
    }
    return refused(used.Text());
  }
  return approvedResult(def.Name, sendClaimed(ctx, path, query, body, def, *etag, token));
}

}  // namespace torv::tools
