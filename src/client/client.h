#pragma once

// The HTTPS client of the management API: requests, answers, bounds and timeouts over
// libcurl. Uses base only; knows nothing of tools or MCP.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/errors.h"

namespace torv::client {

// MaxAnswerBytes is the largest answer body accepted: 32 MiB.
inline constexpr size_t MaxAnswerBytes = 33554432;

// MaxURLBytes is the longest request URL Do sends: 64 KiB, far above any real request and
// far below what libcurl takes (whose failures on longer ones read like an unreachable
// server).
inline constexpr size_t MaxURLBytes = 65536;
// MaxTargetBytes is the longest path and query (with its "?") a caller should hand to Do:
// MaxURLBytes less 4 KiB for the server's base URL.
inline constexpr size_t MaxTargetBytes = MaxURLBytes - 4096;

// QueryString is the query Do sends for `query`, without the "?": names in byte order,
// the values of one name in their order, escaped as URL query components. Thread-safe.
std::string QueryString(const std::map<std::string, std::vector<std::string>>& query);

// Header is a response header map: several values per name, names compared without
// regard to case.
class Header {
 public:
  void Add(std::string name, std::string value);
  // Get is the first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // Values are all values of `name`, in arrival order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Response is one answer of the server: status, headers, the whole body.
struct Response {
  int Status = 0;
  Header Headers;
  std::string Body;

  // Total is the first X-Total-Count value as a number; second is false when absent,
  // empty or not a decimal integer with optional sign.
  std::pair<int64_t, bool> Total() const;
  // JSON is the body decoded as JSON; a non-JSON body as a JSON string; nullopt when the
  // body is empty or only white space.
  std::optional<base::JSON> JSON() const;
  // ETag is the ETag header's value, or "".
  std::string ETag() const;
};

// RequestOptions are the optional parts of one request.
struct RequestOptions {
  std::optional<std::map<std::string, std::vector<std::string>>> Query;
  std::optional<base::JSON> Body;  // nullopt: no body; JSON null: a body holding null
  bool DryRun = false;
  std::string IfMatch;
  std::string IdempotencyKey;
  bool Anonymous = false;
  // Acts marks a GET that changes state on the server (the service routes that start or
  // stop something): it is sent like a write. Every method but GET and HEAD is a write
  // without it.
  bool Acts = false;
  // Token, when not empty, is sent as the bearer token of this request instead of the
  // client's own (a listening server calls with each caller's token). Never logged and
  // never put in an error text.
  std::string Token;
  // TraceParent, when not empty, is sent as the W3C "traceparent" header.
  std::string TraceParent;
};

// DoResult is what Do gives: a response (absent on transport and encoding failures) and an
// error (an APIError for statuses of 400 and above, a TransportError, or a plain error).
struct DoResult {
  std::optional<Response> response;
  base::Error err;
};

// Client is the one REST client of the process. Thread-safe; never changed after New.
class Client {
 public:
  virtual ~Client() = default;
  // Do sends one request to base + "/api/v1" + path (path already escaped, sent unchanged).
  // A URL longer than MaxURLBytes is refused before anything is sent.
  // Cancellation or the deadline of `ctx` aborts it with a TransportError. A write (see
  // RequestOptions::Acts) goes out at most once, on a connection of its own: libcurl would
  // send a request again, unasked, when a kept-alive connection closes before any answer.
  // A write that fails after it may have reached the server gives a TransportError whose
  // OutcomeUnknown is set.
  virtual DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path,
                      RequestOptions options) const = 0;
};

// New builds the client: TLS 1.2 or later, extra roots from the PEM file `caCert` (added to
// the system's), `insecure` turns verification off, no proxy, no redirects, `timeout` over
// each whole exchange. Errors: "server URL: ...", "reading the CA certificate: ...", "the CA
// certificate file holds no PEM certificate".
base::Result<std::shared_ptr<const Client>> New(std::string server, std::string token, std::string userAgent,
                                                std::string caCert, bool insecure,
                                                std::chrono::milliseconds timeout);

// WithToken wraps `inner` so that every Do carries `token` and `traceparent` (see
// RequestOptions::Token and TraceParent) unless the request names its own. Costs one small
// object: no connection or TLS state of its own. Thread-safe.
std::shared_ptr<const Client> WithToken(std::shared_ptr<const Client> inner, std::string token,
                                        std::string traceparent);

}  // namespace torv::client
