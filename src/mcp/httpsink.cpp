// How the HTTP front writes: whole JSON answers, or events once an answer is a stream.

#include <algorithm>

#include <fmt/format.h>

#include "mcp/internal/httpparts.h"

namespace torv::mcp::internal {

namespace {

std::string event(std::string_view msg) { return fmt::format("event: message\ndata: {}\n\n", msg); }

HeaderList streamHead(HeaderList extra) {
  extra.emplace_back("Content-Type", std::string(streamType));
  extra.emplace_back("Cache-Control", "no-cache");
  return extra;
}

bool isAnswer(std::string_view msg) { return !rawMember(msg, "method") && rawMember(msg, "id"); }
bool isRequestOfOurs(std::string_view msg) { return rawMember(msg, "method") && rawMember(msg, "id"); }

}  // namespace

HTTPResponse jsonAnswer(int status, std::string body, HeaderList headers) {
  headers.emplace_back("Content-Type", std::string(jsonType));
  return HTTPResponse{status, std::move(headers), std::move(body)};
}

// failure is a transport-level refusal: the status, and a JSON-RPC error that says why.
HTTPResponse failure(int status, std::string_view message, const RequestID* id, int code, HeaderList headers) {
  return jsonAnswer(status, errorLine(id, code, message), std::move(headers));
}

HTTPResponse busyAnswer(std::string_view message) {
  return failure(503, message, nullptr, codeInternal, {{"Retry-After", "1"}});
}

void Sink::Write(std::string msg) {
  std::lock_guard lk(mu_);
  if (ended_) return;
  answered_ = answered_ || isAnswer(msg);
  if (streaming_) {
    if (!ex_->Send(event(msg))) ended_ = true;
    return;
  }
  bool ours = isRequestOfOurs(msg);
  held_.push_back(std::move(msg));
  if (ours && canStream_) openLocked({});
}

void Sink::Open(HeaderList extra) {
  std::lock_guard lk(mu_);
  if (!streaming_ && !ended_) openLocked(std::move(extra));
}

bool Sink::Greet() {
  std::lock_guard lk(mu_);
  if (streaming_ && !ended_ && !ex_->Send(": \n\n")) ended_ = true;
  return !ended_;
}

bool Sink::Alive() const {
  std::lock_guard lk(mu_);
  return !ended_;
}

bool Sink::Answered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

bool Sink::FirstIsResult() const {
  std::lock_guard lk(mu_);
  return !held_.empty() && rawMember(held_.front(), "result").has_value();
}

std::optional<HTTPResponse> Sink::Finish(HeaderList extra) {
  std::lock_guard lk(mu_);
  if (streaming_ || ended_) {
    closeLocked();
    return std::nullopt;
  }
  ended_ = true;
  if (held_.empty()) return HTTPResponse{202, std::move(extra), ""};
  if (held_.size() == 1) return jsonAnswer(200, std::move(held_.front()), std::move(extra));
  // Notifications beside the answer: a client that takes no stream gets the answer alone.
  if (canStream_) {
    ended_ = false;
    openLocked(std::move(extra));
    closeLocked();
    return std::nullopt;
  }
  auto it = std::ranges::find_if(held_, [](const std::string& m) { return isAnswer(m); });
  if (it == held_.end()) return HTTPResponse{202, std::move(extra), ""};
  return jsonAnswer(200, std::move(*it), std::move(extra));
}

void Sink::Close() {
  std::lock_guard lk(mu_);
  closeLocked();
}

void Sink::openLocked(HeaderList extra) {
  streaming_ = true;
  ex_->Open(HTTPResponse{200, streamHead(std::move(extra)), ""});
  for (auto& m : held_) {
    if (!ex_->Send(event(m))) {
      ended_ = true;
      break;
    }
  }
  held_.clear();
}

void Sink::closeLocked() {
  if (streaming_) ex_->Close();
  ended_ = true;
}

Queued deferOrRun(const void* owner, Job job) {
  if (current.owner == owner && current.deferred) {
    current.deferred->push_back(std::move(job));
  } else {
    job(true);
  }
  return Queued::yes;
}

void runDeferred(Current c) {
  CurrentScope scope(c);
  // A call may start no other call; the loop still takes any it finds.
  for (size_t i = 0; i < c.deferred->size(); ++i) {
    Job job = std::move((*c.deferred)[i]);
    job(true);
  }
}

}  // namespace torv::mcp::internal
