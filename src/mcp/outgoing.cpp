#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/internal/session.h"

// Requests from the server to the client: sent from the call threads, answered through
// the line thread, which only hands an answer over and never waits.

namespace torv::mcp::internal {

using base::Error;
using base::JSON;
using base::JSONWriter;

namespace {

// Our requests carry string ids of their own shape: a client's answer with a number, or
// with any other string, can never be taken for the answer to one of ours, and the
// transcripts tell the two directions apart at a glance.
constexpr std::string_view outgoingPrefix = "torv-";

thread_local Client* callingClient = nullptr;

}  // namespace

CallingClientScope::CallingClientScope(Client* c) : prev_(callingClient) { callingClient = c; }
CallingClientScope::~CallingClientScope() { callingClient = prev_; }

// Outgoing is one request of ours waiting for the client's answer.
struct Session::Outgoing {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<JSON>> answer;  // set once, by the line thread or EndOfInput
};

// Peer is the session as tool handlers see it.
class Session::Peer : public Client {
 public:
  explicit Peer(Session* s) : s_(s) {}
  bool CanElicit() const override { return s_->elicitForm_.load(); }
  base::Result<ElicitResult> Elicit(const base::Context& ctx, std::string_view message, std::string_view requestedSchema,
                                    std::chrono::milliseconds limit) override;

 private:
  Session* s_;
};

base::Result<ElicitResult> Session::Peer::Elicit(const base::Context& ctx, std::string_view message,
                                                 std::string_view requestedSchema, std::chrono::milliseconds limit) {
  if (!CanElicit()) return base::Fail("the client did not declare elicitation");
  auto schema = base::CompactJSON(requestedSchema);
  if (!schema) return base::Fail(base::Wrap(schema.error(), "the requested schema"));
  // A question holds its worker for as long as the user takes; past the bound it is not
  // asked, so that the workers left serve every other call.
  const size_t most = s_->io_.questions;
  std::atomic<size_t>& waiting = s_->io_.sharedQuestions ? *s_->io_.sharedQuestions : s_->questions_;
  if (most > 0 && waiting.fetch_add(1) >= most) {
    waiting.fetch_sub(1);
    return base::Fail(fmt::format("{} {} to the user already {} for an answer; answer one, then try again", most,
                                  most == 1 ? "question" : "questions", most == 1 ? "waits" : "wait"));
  }
  struct Leave {
    std::atomic<size_t>* n;
    ~Leave() {
      if (n) n->fetch_sub(1);
    }
  } leave{most > 0 ? &waiting : nullptr};
  JSONWriter w;
  w.BeginObject();
  if (s_->elicitModes_.load()) w.Key("mode").String("form");
  w.Key("message").String(message).Key("requestedSchema").Raw(*schema).EndObject();
  auto result = s_->Request(ctx, "elicitation/create", w.Text(), limit);
  if (!result) return base::Fail(result.error());
  return elicitResultFrom(std::move(*result));
}

base::Result<ElicitResult> elicitResultFrom(JSON result) {
  if (!result.is_object()) return base::Fail("the client's answer is not an elicitation result: it is no object");
  auto action = result.find("action");
  if (action == result.end() || !action->is_string()) {
    return base::Fail("the client's answer is not an elicitation result: it has no action");
  }
  ElicitResult r{action->get<std::string>(), JSON::object()};
  if (r.action != "accept" && r.action != "decline" && r.action != "cancel") {
    return base::Fail("the client's answer is not an elicitation result: unknown action " + quote(r.action.substr(0, 64)));
  }
  if (auto c = result.find("content"); c != result.end() && c->is_object()) r.content = std::move(*c);
  return r;
}

base::Result<ElicitResult> RequestClient::Elicit(const base::Context& ctx, std::string_view message,
                                                 std::string_view requestedSchema, std::chrono::milliseconds limit) {
  if (in_ && !in_->canStream) {
    return base::Fail("the client cannot be asked during this call: its request did not accept an event stream");
  }
  return base_->Elicit(ctx, message, requestedSchema, limit);
}

std::unique_ptr<Client> Session::newPeer() { return std::make_unique<Peer>(this); }

Client& Session::ClientView() { return *peer_; }

void Session::EndOfInput() {
  std::map<std::string, std::shared_ptr<Outgoing>> waiting;
  {
    std::lock_guard lk(outMu_);
    inputEnded_ = true;
    waiting.swap(outgoing_);
  }
  for (auto& [id, o] : waiting) {
    std::lock_guard lk(o->mu);
    if (!o->answer) o->answer = base::Fail("the client closed its input before answering");
    o->cv.notify_all();
  }
}

base::Result<JSON> Session::Request(const base::Context& ctx, std::string_view method, std::string_view params,
                                    std::chrono::milliseconds limit) {
  auto o = std::make_shared<Outgoing>();
  std::string id;
  {
    std::lock_guard lk(outMu_);
    if (inputEnded_) return base::Fail("the client closed its input");
    if (outgoing_.size() >= MaxOutgoing) return base::Fail("too many requests to the client are waiting for answers");
    id = fmt::format("{}{}", outgoingPrefix, ++lastOutgoing_);
    outgoing_.emplace(id, o);
  }
  JSONWriter w;
  w.BeginObject().Key("jsonrpc").String("2.0").Key("id").String(id).Key("method").String(method);
  w.Key("params").Raw(params).EndObject();
  io_.write(w.Take());

  auto wake = ctx.OnDone([o] {
    std::lock_guard lk(o->mu);
    o->cv.notify_all();
  });
  bool answered = false;
  {
    std::unique_lock lk(o->mu);
    o->cv.wait_for(lk, limit, [&] { return o->answer.has_value() || ctx.IsDone(); });
    answered = o->answer.has_value();
  }
  wake.Stop();
  {
    std::lock_guard lk(outMu_);
    outgoing_.erase(id);
  }
  if (answered) return std::move(*o->answer);
  // The client may still show the question: tell it that it is no longer wanted.
  std::string_view reason = ctx.IsDone() ? "the tool call ended" : "no answer in time";
  JSONWriter n;
  n.BeginObject().Key("jsonrpc").String("2.0").Key("method").String("notifications/cancelled");
  n.Key("params").BeginObject().Key("requestId").String(id).Key("reason").String(reason).EndObject().EndObject();
  io_.write(n.Take());
  if (Error e = ctx.Err()) return base::Fail(e);
  std::string within = limit >= std::chrono::seconds(1)
                           ? fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(limit).count())
                           : fmt::format("{} ms", limit.count());
  return base::Fail(Error::Typed(NoAnswer{}, "no answer from the client within " + within));
}

void Session::handleAnswer(std::string_view raw, const RequestID* id, JSON& msg) {
  std::shared_ptr<Outgoing> o;
  {
    std::lock_guard lk(outMu_);
    if (id && id->key.starts_with('s')) {
      if (auto it = outgoing_.find(id->key.substr(1)); it != outgoing_.end()) {
        o = it->second;
        outgoing_.erase(it);
      }
    }
    // A client that never got a request of ours answers nothing; a stray answer there is
    // ignored quietly, as it always was.
    if (!o) {
      if (lastOutgoing_ > 0) {
        std::string shown = id ? id->json.substr(0, 80) : "null";
        log("an answer for the unknown request id " + shown + " was ignored");
      }
      return;
    }
  }
  base::Result<JSON> answer;
  if (raw.size() > MaxAnswerBytes) {
    answer = base::Fail(fmt::format("the client's answer is larger than {} bytes", MaxAnswerBytes));
  } else if (auto e = msg.find("error"); e != msg.end()) {
    std::string text = "the client answered with an error";
    if (e->is_object()) {
      auto code = e->find("code");
      auto m = e->find("message");
      if (code != e->end() && code->is_number()) text += " " + base::FormatNumber(code->get<double>());
      if (m != e->end() && m->is_string()) text += ": " + m->get<std::string>();
    }
    answer = base::Fail(std::move(text));
  } else if (auto r = msg.find("result"); r != msg.end() && r->is_object()) {
    answer = std::move(*r);
  } else {
    answer = base::Fail("the client's answer has no result object");
  }
  std::lock_guard lk(o->mu);
  o->answer = std::move(answer);
  o->cv.notify_all();
}

}  // namespace torv::mcp::internal

namespace torv::mcp {

Client* CallingClient() { return internal::callingClient; }

base::Result<ElicitResult> RetryInput::Answer(std::string_view key) const {
  auto it = inputResponses.find(key);
  if (it == inputResponses.end()) return base::Fail("the client brought no answer to the question " + internal::quote(key));
  return internal::elicitResultFrom(*it);
}

}  // namespace torv::mcp
