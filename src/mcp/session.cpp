#include "mcp/internal/session.h"

#include <exception>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/internal/era.h"

namespace torv::mcp::internal {

using base::JSON;
using base::JSONWriter;

namespace {

// The one revision that had JSON-RPC batches.
constexpr std::string_view batchVersion = "2025-03-26";
// JSON-RPC leaves -32000..-32099 to servers, but MCP clients read codes there as claims of
// newer protocol features; a full queue is an internal error with a text that says why.
constexpr std::string_view busyText = "the adapter is busy: too many calls waiting; try again shortly";
constexpr std::string_view notStartedText = "the adapter is shutting down: the call was not started";

}  // namespace

void State::notifyToolsChanged() {
  if (!opts.toolsListChanged) return;
  std::lock_guard lk(sessionsMu);
  for (Session* s : sessions) s->NotifyToolsChanged();
}

struct Session::Call {
  uint64_t ticket = 0;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::atomic<bool> suppressed{false};
  // reply is how the call's answer leaves; a call withdrawn before it ran still answers
  // nothing through it, so that a batch holding the call is not left waiting for it.
  Reply reply;
  // Guarded by callsMu_: the entry in calls_ while the call waits or runs.
  bool listed = false;
  std::multimap<std::string, std::shared_ptr<Call>>::iterator pos;
};

Session::Session(std::shared_ptr<State> st, base::Context ctx, SessionIO io)
    : st_(std::move(st)), ctx_(std::move(ctx)), io_(std::move(io)), peer_(newPeer()) {
  std::lock_guard lk(st_->sessionsMu);
  st_->sessions.insert(this);
}

Session::~Session() {
  std::lock_guard lk(st_->sessionsMu);
  st_->sessions.erase(this);
}

void Session::log(std::string_view line) const {
  if (io_.log) io_.log(line);
}

void Session::WriteError(int code, std::string_view message) { io_.write(errorLine(nullptr, code, message)); }

void Session::NotifyToolsChanged() {
  if (initialized_.load()) io_.write(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  // Streams of the stateless era get it only when they asked, tagged with their id.
  std::lock_guard lk(subsMu_);
  for (const auto& [key, id] : subs_) {
    JSONWriter w;
    w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String("notifications/tools/list_changed");
    w.Key("params").BeginObject().Key("_meta").BeginObject().Key(metaSubscription).Raw(id).EndObject().EndObject();
    io_.write(w.EndObject().Take());
  }
}

void Session::HandleLine(std::string_view line, std::shared_ptr<const Incoming> in) {
  if (blank(line)) return;
  in_ = std::move(in);
  struct Clear {
    std::shared_ptr<const Incoming>& in;
    ~Clear() { in = nullptr; }
  } clear{in_};
  auto msg = base::ParseJSON(line);
  if (!msg) {
    std::string text = "parse error: " + msg.error().Text();
    log("handling a message: " + text);
    io_.write(errorLine(nullptr, codeParse, text));
    return;
  }
  if (msg->is_array()) {
    handleBatch(line, *msg);
    return;
  }
  handleValue(line, *msg, [this](std::string answer) {
    if (!answer.empty()) io_.write(std::move(answer));
  });
}

void Session::handleBatch(std::string_view raw, JSON& msgs) {
  if (!initAnswered_ || version_ != batchVersion) {
    io_.write(errorLine(nullptr, codeInvalidRequest, "invalid request: batches are only accepted in a 2025-03-26 session"));
    return;
  }
  auto elems = rawElements(raw);
  if (msgs.empty() || elems.size() != msgs.size()) {
    io_.write(errorLine(nullptr, codeInvalidRequest, "invalid request: empty batch"));
    return;
  }
  // The answers go out as one array once every element has answered (or chosen not to).
  struct Batch {
    std::mutex mu;
    std::vector<std::string> answers;
    size_t left = 0;
  };
  auto batch = std::make_shared<Batch>();
  batch->answers.resize(msgs.size());
  batch->left = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    Reply reply = [this, batch, i](std::string answer) {
      std::string out;
      {
        std::lock_guard lk(batch->mu);
        batch->answers[i] = std::move(answer);
        if (--batch->left > 0) return;
        for (const auto& a : batch->answers) {
          if (a.empty()) continue;
          out += out.empty() ? '[' : ',';
          out += a;
        }
      }
      if (!out.empty()) io_.write(out + "]");
    };
    if (msgs[i].is_array()) {
      reply(errorLine(nullptr, codeInvalidRequest, "invalid request: not a JSON-RPC message"));
    } else {
      handleValue(elems[i], msgs[i], reply);
    }
  }
}

void Session::handleValue(std::string_view raw, JSON& msg, const Reply& reply) {
  if (!msg.is_object()) {
    reply(errorLine(nullptr, codeInvalidRequest, "invalid request: not a JSON-RPC message"));
    return;
  }
  std::optional<RequestID> id;
  if (auto it = msg.find("id"); it != msg.end()) {
    id = parseRequestID(rawMember(raw, "id").value_or(""), *it);
    if (!id) {
      reply(errorLine(nullptr, codeInvalidRequest, "invalid request: id must be a string or an integer"));
      return;
    }
  }
  const RequestID* idp = id ? &*id : nullptr;
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    reply(errorLine(idp, codeInvalidRequest, R"(invalid request: jsonrpc must be "2.0")"));
    return;
  }
  auto method = msg.find("method");
  if (method == msg.end()) {
    // An answer to one of our requests; it is never answered itself.
    if (msg.contains("result") || msg.contains("error")) {
      handleAnswer(raw, idp, msg);
      reply("");
      return;
    }
    reply(errorLine(idp, codeInvalidRequest, "invalid request: no method"));
    return;
  }
  if (!method->is_string()) {
    reply(errorLine(idp, codeInvalidRequest, "invalid request: method must be a string"));
    return;
  }
  const auto& name = method->get_ref<const std::string&>();
  if (!id) {
    handleNotification(raw, name);
    reply("");
    return;
  }
  JSON noParams = JSON::object();
  auto params = msg.find("params");
  // The size of the message stands for what the request holds while it waits or runs.
  handleRequest(*id, name, params == msg.end() || params->is_null() ? noParams : *params, raw.size(), reply);
}

void Session::handleNotification(std::string_view raw, const std::string& method) {
  if (method == "notifications/initialized") {
    if (initAnswered_) initialized_.store(true);
    return;
  }
  if (method != "notifications/cancelled") return;
  auto params = rawMember(raw, "params");
  if (!params) return;
  auto rawID = rawMember(*params, "requestId");
  if (!rawID) return;
  auto value = base::ParseJSON(*rawID);
  if (!value) return;
  auto id = parseRequestID(*rawID, *value);
  if (!id) return;
  {
    // A cancelled subscription stream ends without another word.
    std::lock_guard lk(subsMu_);
    subs_.erase(id->key);
  }
  std::vector<std::shared_ptr<Call>> hit;
  {
    std::lock_guard lk(callsMu_);
    auto [first, last] = calls_.equal_range(id->key);
    for (auto it = first; it != last; ++it) hit.push_back(it->second);
  }
  // Cancel outside the lock: the context runs the handler's OnDone callbacks. A call that
  // still waits for a worker leaves the queue at once, so it never runs and its arguments
  // are freed now rather than when a worker gets to it.
  for (auto& c : hit) {
    c->suppressed.store(true);
    if (io_.withdraw && io_.withdraw(c->ticket)) {
      forget(c);
      c->reply("");
    }
    c->cancel();
  }
}

void Session::forget(const std::shared_ptr<Call>& call) {
  std::lock_guard lk(callsMu_);
  if (!call->listed) return;
  calls_.erase(call->pos);
  call->listed = false;
}

void Session::runCall(const Req& r, Work work) {
  const RequestID& id = r.id;
  const Reply& reply = r.reply;
  auto call = std::make_shared<Call>();
  call->ticket = ++lastTicket_;
  std::tie(call->ctx, call->cancel) = base::WithCancel(r.in && r.in->ctx ? *r.in->ctx : ctx_);
  call->reply = reply;
  {
    std::lock_guard lk(callsMu_);
    call->pos = calls_.emplace(id.key, call);
    call->listed = true;
  }
  Job job = [this, call, work = std::move(work), reply, id](bool run) mutable {
    std::string answer;
    if (call->suppressed.load()) {
      // Cancelled by the client: no answer at all.
    } else if (!run || call->ctx.IsDone()) {
      // Serving stopped before a worker took the call: it never starts, so that nothing is
      // done on behalf of a client that has gone.
      answer = errorLine(&id, codeInternal, notStartedText);
    } else {
      answer = work(call->ctx);
    }
    work = nullptr;  // the arguments go before the answer is written
    forget(call);
    call->cancel();
    reply(call->suppressed.load() ? std::string() : std::move(answer));
  };
  if (!io_.submit) {
    job(true);
    return;
  }
  Queued q = io_.submit(call->ticket, r.bytes, std::move(job));
  if (q == Queued::yes) return;
  forget(call);
  call->cancel();
  reply(errorLine(&id, codeInternal, q == Queued::busy ? busyText : notStartedText));
}

}  // namespace torv::mcp::internal
