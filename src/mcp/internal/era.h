#pragma once

// The two protocol eras: the legacy session that initialize opens (2024-11-05 to
// 2025-11-25), and the stateless requests of 2026-07-28 that carry their version and the
// client's capabilities in their own _meta. Both serve the one table of methods
// (methods.cpp); a Front is how each writes its answers.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "mcp/internal/jsonrpc.h"
#include "mcp/internal/session.h"

namespace torv::mcp::internal {

inline constexpr std::string_view modernVersion = "2026-07-28";
// legacyVersions are the versions initialize agrees to, newest first.
inline constexpr std::array<std::string_view, 4> legacyVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The _meta keys of the stateless era.
inline constexpr std::string_view metaVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view metaCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view metaLogLevel = "io.modelcontextprotocol/logLevel";
inline constexpr std::string_view metaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view metaSubscription = "io.modelcontextprotocol/subscriptionId";

// Front is how one era writes answers. A modern result carries resultType and the server's
// identity, and a cacheable one its freshness (ttlMs) and a private cache scope, since what
// the lists hold depends on the token. A modern "resource not found" is invalid params.
struct Front {
  const State* st = nullptr;  // set for the modern era
  bool modern = false;

  // result is the answer line for the result object text `object`.
  std::string result(const RequestID& id, std::string_view object, bool cacheable = false) const;
  // inputRequired is the interim answer line of a modern call that asks the user first.
  std::string inputRequired(const RequestID& id, const InputRequired& in) const;
  // error is the error answer line; a legacy one is exactly errorLine's.
  std::string error(const RequestID& id, int code, std::string_view message, std::string_view data = {}) const;
};

// StatelessClient is the client of a tools/call of the stateless era as its handler sees
// it: nothing can be sent to it, and a retry brings the answers along.
class StatelessClient : public Client {
 public:
  StatelessClient(bool elicitForm, std::optional<RetryInput> retry) : form_(elicitForm), retry_(std::move(retry)) {}
  bool CanElicit() const override { return form_; }
  base::Result<ElicitResult> Elicit(const base::Context&, std::string_view, std::string_view,
                                    std::chrono::milliseconds) override;
  bool Stateless() const override { return true; }
  const RetryInput* Retry() const override { return retry_ ? &*retry_ : nullptr; }

 private:
  bool form_;
  std::optional<RetryInput> retry_;
};

// ModernMeta is what a stateless request says of itself.
struct ModernMeta {
  bool elicitForm = false;  // the client takes elicitation requests in form mode
};

// MetaError is the error answer for a stateless request whose _meta is unusable.
struct MetaError {
  int code = 0;
  std::string message;
  std::string data;  // JSON text or empty
};

// readModernMeta tells the era of a request from its params: std::monostate for a legacy
// request (no _meta object, or one with neither required key of the stateless era), the
// request's ModernMeta, or the error its _meta earns (-32602 for a missing or malformed
// key, -32022 for a version other than 2026-07-28).
std::variant<std::monostate, ModernMeta, MetaError> readModernMeta(const base::JSON& params);

// Req is one request as a method of the table sees it.
struct Session::Req {
  const RequestID& id;
  base::JSON& params;  // an object, except for a legacy ping
  size_t bytes;        // the size of its message, held against the transport's budget
  const Reply& reply;
  Front front;
  ModernMeta meta;  // modern requests only
  std::shared_ptr<const Incoming> in;  // nullptr over stdio
};

// traceParentOf is the request's _meta["traceparent"] when it is well-formed; empty
// otherwise.
std::string traceParentOf(const base::JSON& params);

// supportedVersionsJSON is the JSON array of every version served, newest first.
std::string supportedVersionsJSON();

}  // namespace torv::mcp::internal
