#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sandbox/errors.h"
#include "sandbox/idempotency.h"
#include "sandbox/model.h"
#include "sandbox/router.h"
#include "sandbox/store.h"
#include "sandbox/tokens.h"
#include "sandbox/watch.h"

namespace torv::sandbox {

// Request is what the API needs of an HTTP request.
struct Request {
  std::string method;
  std::string path;  // raw (still percent-encoded), without the query
  std::multimap<std::string, std::string> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // HeaderValue is the first header of that name, compared without regard to case.
  std::string HeaderValue(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Outcome tells the caller what a request was about, for the request log: never the token.
struct Outcome {
  std::string routeKey;  // "GET /adm/users/{id}", empty when no route matched
  std::string tokenName;
};

// ApiOptions configure the API.
struct ApiOptions {
  bool publishOpenAPI = false;
  std::string publishedDocument;  // the document served at /api/v1/openapi.json
};

// MaxListLimit is the largest limit a list accepts.
inline constexpr long long MaxListLimit = 10000;

// Api answers requests of the management API: routing, authentication and scopes, query and
// header checks, dry runs, If-Match, idempotency keys and the objects themselves. Handle
// may be called from many threads; object access is serialized inside.
class Api {
 public:
  Api(std::shared_ptr<const Model> model, std::shared_ptr<Reloading<TokenSet>> tokens, ApiOptions opts);

  // Handle answers one request. Never throws.
  Reply Handle(const Request& req, Outcome& out);

  // RouteOf finds the route of a request path below /api/v1 (for faults and logs), or nullptr.
  const Route* RouteOf(std::string_view method, std::string_view apiPath) const;

  const Model& model() const { return *model_; }

 private:
  Reply handle(const Request& req, Outcome& out);
  Reply authorize(const Request& req, const Route& route, const Token*& token, Outcome& out);
  Reply checkQuery(const Request& req, const Route& route);

  std::shared_ptr<const Model> model_;
  Router router_;
  std::shared_ptr<Reloading<TokenSet>> tokens_;
  ApiOptions opts_;
  std::mutex mu_;  // guards store_ and idem_
  Store store_;
  IdempotencyCache idem_;
};

// ApiPrefix is where every route lives.
inline constexpr std::string_view ApiPrefix = "/api/v1";

}  // namespace torv::sandbox
