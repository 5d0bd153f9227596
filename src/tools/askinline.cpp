#include "tools/askinline.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/json.h"
#include "tools/askuser.h"
#include "tools/audit.h"
#include "tools/confirm.h"
#include "tools/handler.h"
#include "tools/registry.h"
#include "tools/scopes.h"

namespace torv::tools {

using base::JSON;

namespace {

ToolResult refused(std::string text) { return ToolResult{std::move(text), true}; }

class consumedStates : public ConsumedStates {
 public:
  consumedStates(std::function<std::chrono::steady_clock::time_point()> now, std::chrono::seconds keep, size_t max)
      : now_(std::move(now)), keep_(keep), max_(max) {}

  bool Consume(std::string_view state) override {
    auto now = now_();
    std::lock_guard lk(mu_);
    while (!byTime_.empty() && byTime_.begin()->first <= now) {
      used_.erase(byTime_.begin()->second);
      byTime_.erase(byTime_.begin());
    }
    std::string key(state);
    if (used_.contains(key) || used_.size() >= max_) return false;
    used_.insert(key);
    byTime_.emplace(now + keep_, std::move(key));
    return true;
  }

 private:
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::seconds keep_;
  size_t max_;
  std::mutex mu_;
  std::set<std::string> used_;
  std::multimap<std::chrono::steady_clock::time_point, std::string> byTime_;
};

}  // namespace

std::string stateTool(std::string_view tool, std::string_view tokenID) {
  return "input_required " + std::string(tokenID) + " " + std::string(tool);
}

std::shared_ptr<ConsumedStates> NewConsumedStates(std::function<std::chrono::steady_clock::time_point()> now,
                                                  std::chrono::seconds keep, size_t max) {
  return std::make_shared<consumedStates>(std::move(now), keep, max);
}

std::shared_ptr<ConsumedStates> ProcessConsumedStates() {
  static auto states = NewConsumedStates([] { return std::chrono::steady_clock::now(); }, std::chrono::minutes(11), 100000);
  return states;
}

std::string Registry::tokenID() const {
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
  auto state = confirm_->Issue(stateTool(def.Name, tokenID()), rest, p.ETag);
  if (!state) return refused(state.error().Text());
  ToolResult r{R"({"status":"inputRequired","tool":)" + base::EncodeJSON(JSON(def.Name)).value_or("\"\"") + "}", false};
  r.inputRequired = mcp::InputRequired{std::string(AskKey),
                                       {askMessage(def.Name, def.Method, path, p.Preview), std::string(AskSchema)},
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
  auto confirmed = answer->content.find("confirm");
  bool yes = answer->action == "accept" && confirmed != answer->content.end() && confirmed->is_boolean() &&
             confirmed->get<bool>();
  noteUserAnswer(yes);
  if (!yes) return notApprovedResult(def.Name, answer->action, nullptr);
  std::string token = CanonicalToken(retry.requestState);
  auto used = opts_.consumedStates ? opts_.consumedStates : ProcessConsumedStates();
  if (!used->Consume(token)) {
    return refused("nothing was written: this approval was already used: call the tool again to be asked anew");
  }
  return approvedResult(def.Name, confirmedWrite(ctx, path, query, body, def, *etag, token));
}

}  // namespace torv::tools
