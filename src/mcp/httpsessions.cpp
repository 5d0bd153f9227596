// Legacy sessions over HTTP: opened by initialize, named by Mcp-Session-Id, bound to the
// principal that opened them, bounded in number and idle time.

#include <algorithm>

#include <fmt/format.h>

#include "mcp/internal/era.h"
#include "mcp/internal/httpparts.h"

namespace torv::mcp::internal {

using Clock = std::chrono::steady_clock;

void LegacySession::toStream(std::string msg) {
  std::lock_guard lk(streamMu);
  if (stream) stream->Write(std::move(msg));
}

void LegacySession::end() {
  session->EndOfInput();
  cancel();
  std::lock_guard lk(streamMu);
  if (stream) stream->Close();
  stream = nullptr;
}

HTTPFront::InUse::~InUse() {
  std::lock_guard lk(front->sessionsMu_);
  --ls->busy;
  ls->lastUsed = front->deps_.now();
}

void HTTPFront::postLegacy(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, std::shared_ptr<LegacySession> ls,
                           std::shared_ptr<const Incoming> in, size_t label, bool opening) {
  InUse use{this, ls.get()};  // until the answer is out
  std::string_view version = req.Header(versionHeader);
  if (!version.empty() && std::ranges::find(legacyVersions, version) == legacyVersions.end()) {
    if (opening) dropSession(ls);
    answer(*ex, label, failure(400, fmt::format("bad request: unsupported MCP-Protocol-Version {}", quote(version.substr(0, 32)))));
    return;
  }
  // A question holds its worker until the answer comes in another request, which needs a
  // worker of its own: with one worker, nothing is asked.
  const bool canStream = acceptable(req.Header("Accept"), streamType) && opts_.workers > 1;
  auto mine = std::make_shared<Incoming>(Incoming{in->principal, canStream, in->ctx});
  auto sink = std::make_shared<Sink>(ex, canStream);
  std::vector<Job> deferred;
  Current cur{ls.get(), sink.get(), &deferred};
  {
    std::lock_guard lk(ls->lineMu);
    CurrentScope scope(cur);
    ls->session->HandleLine(req.body, std::move(mine));
  }
  runDeferred(cur);
  HeaderList extra;
  if (opening) {
    if (sink->FirstIsResult()) {
      extra.emplace_back(std::string(sessionHeader), ls->id);
    } else {
      dropSession(ls);
    }
  }
  if (auto r = sink->Finish(std::move(extra))) {
    answer(*ex, label, std::move(*r));
  } else {
    count(label, ok);
  }
}

void HTTPFront::openSessionStream(const HTTPRequest& req, const std::shared_ptr<Exchange>& ex, const Principal& who) {
  std::string_view sid = req.Header(sessionHeader);
  if (sid.empty()) {
    answer(*ex, otherLabel,
           failure(405, "no stream without a session: GET /mcp needs the Mcp-Session-Id of a legacy session", nullptr,
                   codeInvalidRequest, {{"Allow", "POST"}}));
    return;
  }
  auto ls = findSession(sid, who);
  if (!ls) {
    answer(*ex, otherLabel, failure(404, "session not found: it expired or was ended; initialize again"));
    return;
  }
  InUse use{this, ls.get()};
  std::lock_guard lk(ls->streamMu);
  if (ls->stream && ls->stream->Alive()) {
    answer(*ex, otherLabel, failure(409, "conflict: the session's stream is already open"));
    return;
  }
  if (!takeStream()) {
    answer(*ex, otherLabel, busyAnswer(fmt::format("too many open streams: {} are open", opts_.maxStreams)));
    return;
  }
  auto sink = std::make_shared<Sink>(ex, true);
  sink->Open({{std::string(sessionHeader), ls->id}});
  // A first comment tells the client (and any proxy) that the stream is live.
  sink->Greet();
  ls->stream = sink;
  count(otherLabel, ok);
  std::lock_guard slk(streamsMu_);
  streams_.push_back(std::make_shared<Stream>(Stream{sink, nullptr, ls}));
}

void HTTPFront::endSession(const HTTPRequest& req, Exchange& ex, const Principal& who) {
  std::string_view sid = req.Header(sessionHeader);
  if (sid.empty()) {
    answer(ex, otherLabel, failure(400, "bad request: DELETE /mcp needs the Mcp-Session-Id header"));
    return;
  }
  auto ls = findSession(sid, who);
  if (!ls) {
    answer(ex, otherLabel, failure(404, "session not found: it expired or was ended"));
    return;
  }
  {
    std::lock_guard lk(sessionsMu_);
    --ls->busy;
  }
  dropSession(ls);
  answer(ex, otherLabel, HTTPResponse{204, {}, ""});
}

std::string HTTPFront::newID() {
  if (deps_.sessionID) return deps_.sessionID();
  static std::atomic<uint64_t> n{0};
  return fmt::format("{:032x}", n.fetch_add(1) + 1);
}

std::shared_ptr<LegacySession> HTTPFront::newSession(const Principal& who, std::string_view& full) {
  Clock::time_point now = deps_.now();
  sweep(now);
  auto ls = std::make_shared<LegacySession>();
  ls->binding = who.Binding();
  std::tie(ls->ctx, ls->cancel) = base::WithCancel(base::Context::Background());
  LegacySession* raw = ls.get();
  SessionIO io{[raw](std::string m) {
                 if (current.owner == raw && current.sink) {
                   current.sink->Write(std::move(m));
                 } else {
                   raw->toStream(std::move(m));
                 }
               },
               [raw](uint64_t, size_t, Job job) { return deferOrRun(raw, std::move(job)); },
               opts_.errorLogger,
               {},
               std::max<size_t>(1, static_cast<size_t>(std::max(1, opts_.workers)) / 2),
               &questions_};
  ls->session = std::make_unique<Session>(st_, ls->ctx, std::move(io));
  std::lock_guard lk(sessionsMu_);
  if (sessions_.size() >= opts_.maxSessions) {
    full = "all";
    return nullptr;
  }
  size_t mine = 0;
  for (const auto& [id, other] : sessions_) mine += other->binding == ls->binding;
  if (mine >= opts_.maxSessionsPerCaller) {
    full = "caller";
    return nullptr;
  }
  do {
    ls->id = newID();
  } while (sessions_.contains(ls->id));
  ls->busy = 1;
  ls->lastUsed = now;
  sessions_.emplace(ls->id, ls);
  return ls;
}

std::shared_ptr<LegacySession> HTTPFront::findSession(std::string_view id, const Principal& who) {
  Clock::time_point now = deps_.now();
  std::shared_ptr<LegacySession> expired;
  {
    std::lock_guard lk(sessionsMu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    auto ls = it->second;
    if (ls->busy == 0 && now - ls->lastUsed > opts_.sessionIdle) {
      sessions_.erase(it);
      expired = std::move(ls);
    } else {
      // Another token's request learns nothing: the session does not exist for it.
      if (ls->binding != who.Binding()) return nullptr;
      ++ls->busy;
      ls->lastUsed = now;
      return ls;
    }
  }
  expired->end();
  return nullptr;
}

void HTTPFront::dropSession(const std::shared_ptr<LegacySession>& ls) {
  {
    std::lock_guard lk(sessionsMu_);
    auto it = sessions_.find(ls->id);
    if (it != sessions_.end() && it->second == ls) sessions_.erase(it);
  }
  ls->end();
}

void HTTPFront::sweep(Clock::time_point now) {
  std::vector<std::shared_ptr<LegacySession>> expired;
  {
    std::lock_guard lk(sessionsMu_);
    lastSweep_ = now;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto& ls = it->second;
      bool streaming = false;
      {
        std::lock_guard slk(ls->streamMu);
        streaming = ls->stream && ls->stream->Alive();
      }
      if (ls->busy == 0 && !streaming && now - ls->lastUsed > opts_.sessionIdle) {
        expired.push_back(std::move(ls));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& ls : expired) ls->end();
}

}  // namespace torv::mcp::internal
