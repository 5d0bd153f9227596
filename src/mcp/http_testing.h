#pragma once

// What the tests of the HTTP front share: principals by token, a recording exchange, and
// request builders for both eras.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "mcp/internal/http.h"
#include "mcp/server.h"

namespace torv::mcp::internal::testing {

// Person is a principal that may see and call the tools named.
class Person : public Principal {
 public:
  Person(std::set<std::string> tools, std::string binding) : tools_(std::move(tools)), binding_(std::move(binding)) {}
  bool Lists(std::string_view name) const override { return tools_.contains(std::string(name)); }
  bool Admits(std::string_view name) const override { return tools_.contains(std::string(name)); }
  std::string Binding() const override { return binding_; }

 private:
  std::set<std::string> tools_;
  std::string binding_;
};

// authenticator knows two tokens: "alice" (tools a and ask) and "bob" (tool b).
inline Authenticator authenticator() {
  return [](const base::Context&, const HTTPHeader& header) -> std::variant<std::shared_ptr<const Principal>, AuthRefusal> {
    std::string_view auth = header("Authorization");
    if (auth.empty()) return AuthRefusal{401, R"(Bearer realm="torv-mcp")", "a bearer token is required"};
    if (auth == "Bearer alice") return std::make_shared<Person>(std::set<std::string>{"a", "ask"}, "A");
    if (auth == "Bearer bob") return std::make_shared<Person>(std::set<std::string>{"b"}, "B");
    return AuthRefusal{401, R"(Bearer realm="torv-mcp", error="invalid_token")", "the token was refused"};
  };
}

// Recorder is an exchange that keeps what it was given. Thread-safe.
class Recorder : public Exchange {
 public:
  void Respond(HTTPResponse r) override { set(std::move(r), false); }
  void Open(HTTPResponse head) override { set(std::move(head), true); }
  bool Send(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    streamed_ += bytes;
    cv_.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  int Status() const {
    std::lock_guard lk(mu_);
    return head_ ? head_->status : 0;
  }
  std::string Body() const {
    std::lock_guard lk(mu_);
    return head_ ? head_->body : "";
  }
  bool Streaming() const {
    std::lock_guard lk(mu_);
    return stream_;
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::string Streamed() const {
    std::lock_guard lk(mu_);
    return streamed_;
  }
  std::string Header(std::string_view name) const {
    std::lock_guard lk(mu_);
    if (!head_) return "";
    for (const auto& [k, v] : head_->headers) {
      if (k == name) return v;
    }
    return "";
  }
  // WaitStreamed waits until the stream holds `text`; false if it ended first.
  bool WaitStreamed(std::string_view text) const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return streamed_.find(text) != std::string::npos || closed_; });
    return streamed_.find(text) != std::string::npos;
  }
  // WaitAnswered waits for the answer (or the head of a stream) and returns its status.
  int WaitAnswered() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return head_.has_value(); });
    return head_->status;
  }
  // JSON is the body parsed.
  base::JSON JSON() const {
    auto v = base::ParseJSON(Body());
    return v ? *v : base::JSON();
  }

 private:
  void set(HTTPResponse r, bool stream) {
    std::lock_guard lk(mu_);
    if (head_) return;
    head_ = std::move(r);
    stream_ = stream;
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<HTTPResponse> head_;
  bool stream_ = false;
  bool closed_ = false;
  std::string streamed_;
};

inline constexpr std::string_view modernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// modern is a POST of 2026-07-28 with its mirror headers: `params` is the text of params'
// members other than _meta ("" for none), `name` the Mcp-Name value (when not empty).
inline HTTPRequest modern(std::string_view token, std::string_view method, std::string_view params = "",
                          std::string_view name = "", std::string_view id = "1") {
  std::string body = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{{{}{}{}}}}})", id, method, params,
                                 params.empty() ? "" : ",", modernMeta);
  HTTPRequest r{"POST", "/mcp", {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"},
                                 {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", std::string(method)}},
                std::move(body)};
  if (!token.empty()) r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  if (!name.empty()) r.headers.emplace_back("Mcp-Name", std::string(name));
  return r;
}

// legacy is a POST of a legacy session (no session header when `session` is empty).
inline HTTPRequest legacy(std::string_view token, std::string_view session, std::string body,
                          std::string_view accept = "application/json, text/event-stream") {
  HTTPRequest r{"POST", "/mcp", {{"Content-Type", "application/json"}, {"Accept", std::string(accept)}}, std::move(body)};
  if (!token.empty()) r.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
  if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", std::string(session));
  return r;
}

inline std::string initializeBody(std::string_view caps = "{}") {
  return fmt::format(R"({{"jsonrpc":"2.0","id":0,"method":"initialize","params":{{"protocolVersion":"2025-11-25",)"
                     R"("capabilities":{},"clientInfo":{{"name":"t","version":"1"}}}}}})",
                     caps);
}

}  // namespace torv::mcp::internal::testing
