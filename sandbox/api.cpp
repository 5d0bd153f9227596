/*
 * Turns one management API request into one reply. The path is matched to a route, the credential
 * and its scopes are checked, then the query, headers and body, and what passes goes to Serve. The
 * checking helpers answer with a Reply whose status 0 means "carry on"; another status ends the
 * request there. Outcome is filled along the way, so a refused request can still be logged with
 * its route and token name. The checks run without the mutex, which is taken just before the
 * idempotency cache and the store are used.
 */
#include "sandbox/api.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "sandbox/resources.h"

namespace torv::sandbox {

namespace {

// The sizes are compared first because this form of std::equal takes no end for b and would read
// past it if a were longer.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, so bytes above 127 go through unsigned
           // char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the raw digest bytes, 32 for SHA-256, not hex text. The length is passed on explicitly
// because the digest may contain zero bytes.
std::string sha256Of(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// An empty string counts as blank too, since all_of holds on an empty range.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// queryValueOK checks one query value against its parameter schema.
bool queryValueOK(const JSON& s, const std::string& v) {
  // A schema without a type is treated as a string, so an empty schema accepts whatever value is
  // given.
  std::string type = s.value("type", "string");
  if (type == "array") {
    // The whole value is checked as one item; it is not split at commas.
    const JSON& items = s.contains("items") ? s["items"] : JSON::object();
    return queryValueOK(items, v);
  }
  if (type == "integer" || type == "number") {
    double d = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars stops at the first character it can't use, so the end pointer must reach the end
    // of the text: "10x" is refused. isfinite drops "inf" and "nan", which from_chars would
    // accept.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return false;
    // Integers are judged by value, so "1e3" passes as 1000 and "1.5" fails. The bound is 2^53,
    // above which a double can't hold every whole number exactly.
    if (type == "integer" && (std::floor(d) != d || std::fabs(d) > 9007199254740992.0)) return false;
    if (s.contains("minimum") && d < s["minimum"].get<double>()) return false;
    if (s.contains("maximum") && d > s["maximum"].get<double>()) return false;
    return true;
  }
  if (type == "boolean") return v == "true" || v == "false";
  // Only values that are not numeric, boolean or array get here. A listed enum decides alone, and
  // the format below is then not looked at.
  if (auto e = s.find("enum"); e != s.end() && e->is_array()) return std::find(e->begin(), e->end(), JSON(v)) != e->end();
  if (s.value("format", "") == "date-time") return ParseTime(v).has_value();
  return true;
}

Reply refuseRoute(std::string_view method, std::string_view path) {
  return Refuse(404, "webrest.route.notFound", fmt::format("No route {} {}", method, path),
                {{"method", method}, {"path", path}});
}

}  // namespace

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The empty string is also the result for a missing header, so callers that must tell the two
    // apart ask HasHeader as well.
    if (iequals(k, name)) return v;
  }
  return "";
}

bool Request::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// router_ is built from the member model_, not from the parameter, which has been moved from by
// then. This works because model_ is declared before router_ in the class.
Api::Api(std::shared_ptr<const Model> model, std::shared_ptr<Reloading<TokenSet>> tokens, ApiOptions opts)
    : model_(std::move(model)), router_(*model_), tokens_(std::move(tokens)), opts_(std::move(opts)) {}

// Gives nullptr as well when the path exists only under other methods; handle looks at the whole
// Match to tell these cases apart.
const Route* Api::RouteOf(std::string_view method, std::string_view apiPath) const {
  return router_.Find(method, apiPath).route;
}

Reply Api::Handle(const Request& req, Outcome& out) {
  try {
    // When an exception leaves handle, its lock_guard releases the mutex on the way out, and out
    // keeps whatever was filled in before the throw.
    return handle(req, out);
  } catch (const std::exception& e) {
    return Refuse(500, "webrest.internal.error", "An internal error occurred; see the log entry -",
                  {{"requestId", "-"}, {"detail", e.what()}});
  }
}

// On success token points at the matching entry and the reply has status 0. The order of the
// checks decides which refusal a caller sees: missing, basic, unknown, expired, then scope.
Reply Api::authorize(const Request& req, const Route& route, const Token*& token, Outcome& out) {
  std::string auth = req.HeaderValue("Authorization");
  if (auth.empty()) return Refuse(401, "webrest.auth.required", "This route needs a credential");
  // Basic gets a code of its own, ahead of the token lookup, so the caller learns that the scheme
  // is wrong and not the credential.
  if (auth.size() >= 6 && iequals(auth.substr(0, 6), "basic ")) {
    return Refuse(401, "webrest.auth.basicNotAllowed",
                  "HTTP basic authentication is accepted only by POST /auth/login");
  }
  std::string presented;
  // The scheme name and its space take 7 characters. "Bearer " alone, or another scheme, leaves
  // presented empty and ends as an invalid token.
  if (auth.size() > 7 && iequals(auth.substr(0, 7), "bearer ")) presented = auth.substr(7);
  while (!presented.empty() && presented.front() == ' ') presented.erase(0, 1);
  while (!presented.empty() && presented.back() == ' ') presented.pop_back();
  auto set = tokens_->Current();
  token = presented.empty() ? nullptr : set->Find(presented);
  if (!token) return Refuse(401, "webrest.token.invalid", "The credential is not valid");
  // Set before the expiry check so that the log can name an expired token too.
  out.tokenName = token->name;
  // A token that expires exactly now is already expired.
  if (token->expires <= Clock::now()) {
    return Refuse(401, "webrest.token.expired", fmt::format("The automation token expired on {}", token->expiresAt),
                  {{"expiresAt", token->expiresAt}});
  }
  JSON who = {{"method", route.method}, {"route", route.path}};
  // A route without a plane is passed to Admit as forbidden, just like one marked so.
  switch (Admit(*token, route.plane, route.kind, route.perm, route.forbidden || route.plane.empty())) {
    case Denial::None:
      return Reply{0, {}, {}, {}};
    case Denial::RouteForbidden:
      return Refuse(403, "webrest.token.routeForbidden",
                    fmt::format("Automation tokens cannot call {} {}", route.method, route.path), who);
    case Denial::PlaneMismatch:
      return Refuse(403, "webrest.token.planeMismatch",
                    fmt::format("A token of the {} plane cannot call {}", token->plane, route.path),
                    {{"plane", token->plane}, {"route", route.path}});
    case Denial::ReadOnly:
      return Refuse(403, "webrest.token.readOnly",
                    fmt::format("The token is read only and cannot call {} {}", route.method, route.path), who);
    case Denial::ServiceActionsRequired:
      return Refuse(403, "webrest.token.serviceActionsRequired",
                    fmt::format("{} {} changes the running service and needs the serviceActions scope",
                                route.method, route.path),
                    who);
    case Denial::ViewRequired:
    case Denial::EditRequired: {
      // The list named in the message follows the route's kind: view for a read, edit for the
      // rest.
      bool view = route.kind == RouteKind::Read;
      JSON params = who;
      params["permission"] = route.perm;
      params["list"] = view ? "view" : "edit";
      return Refuse(403, "webrest.token.permissionRequired",
                    fmt::format("The token needs {} in its {} scope for {} {}", route.perm, view ? "view" : "edit",
                                route.method, route.path),
                    params);
    }
  }
  return Reply{0, {}, {}, {}};
}

Reply Api::checkQuery(const Request& req, const Route& route) {
  for (const auto& [name, value] : req.query) {
    // Tested before the lookup, so a route without dry runs says so instead of calling dryRun an
    // unknown parameter.
    if (name == "dryRun" && !route.dryRun) {
      return Refuse(400, "webrest.dryRun.notSupported",
                    fmt::format("{} {} cannot run as a dry run", route.method, route.path),
                    {{"method", route.method}, {"route", route.path}});
    }
    auto it = std::find_if(route.query.begin(), route.query.end(), [&](const auto* p) { return p->Name == name; });
    if (it == route.query.end()) {
      return Refuse(400, "webrest.query.unknown", fmt::format("Unknown query parameter {}", name), {{"name", name}});
    }
    const JSON& schema = (*it)->Schema ? model_->Resolve(*(*it)->Schema) : JSON::object();
    if (name == "order" && value != "ASC" && value != "DESC") {
      return Refuse(400, "webrest.query.invalidOrder", "order must be ASC or DESC", {{"value", value}});
    }
    if (!queryValueOK(schema, value)) {
      return Refuse(400, "webrest.query.invalidValue",
                    fmt::format("The query parameter {} has an invalid value: {}", name, value),
                    {{"name", name}, {"value", value}});
    }
    // Comes after the schema check, so limit=50000 is a well-formed value that is too large, while
    // limit=ten has already been refused as invalid.
    if (name == "limit" && std::stod(value) > static_cast<double>(MaxListLimit)) {
      return Refuse(400, "webrest.query.limitTooLarge", fmt::format("limit may be at most {}", MaxListLimit),
                    {{"max", MaxListLimit}});
    }
  }
  return Reply{0, {}, {}, {}};
}

// Routing comes before the credential check, so an unknown path gives 404 and a wrong method 405
// even without a token.
Reply Api::handle(const Request& req, Outcome& out) {
  // The character after the prefix must be a slash, or "/api/v1x" would be taken for an API path.
  if (!req.path.starts_with(ApiPrefix) ||
      (req.path.size() > ApiPrefix.size() && req.path[ApiPrefix.size()] != '/')) {
    return refuseRoute(req.method, req.path);
  }
  std::string path = req.path.substr(ApiPrefix.size());
  // Answered before routing and without a credential. When publishing is off it looks like any
  // unknown route.
  if (path == "/openapi.json" && req.method == "GET") {
    out.routeKey = "GET /openapi.json";
    if (!opts_.publishOpenAPI) return refuseRoute(req.method, path);
    Reply r;
    r.body = opts_.publishedDocument;
    return r;
  }
  Match match = router_.Find(req.method, path);
  if (!match.route) {
    if (match.otherMethods) {
      std::vector<std::string> allowed;
      // The router is asked again for each method, and the hits form both the message and the
      // Allow header.
      for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        if (router_.Find(m, path).route) allowed.push_back(m);
      }
      std::string list = fmt::format("{}", fmt::join(allowed, ", "));
      Reply r = Refuse(405, "webrest.route.methodNotAllowed",
                       fmt::format("{} is not allowed on {}; allowed: {}", req.method, path, list),
                       {{"method", req.method}, {"path", path}, {"allowed", list}});
      r.Header("Allow", list);
      return r;
    }
    return refuseRoute(req.method, path);
  }
  const Route& route = *match.route;
  out.routeKey = route.Key();

  const Token* token = nullptr;
  // A route that is both public and forbidden still goes through authorize.
  bool open = route.isPublic && !route.forbidden;
  if (!open) {
    if (Reply denied = authorize(req, route, token, out); denied.status != 0) return denied;
  }
  if (Reply bad = checkQuery(req, route); bad.status != 0) return bad;

  std::string ifMatch = req.HeaderValue("If-Match");
  // HasHeader is needed because an If-Match sent with an empty value must be validated, while a
  // missing one must not.
  if (req.HasHeader("If-Match") && !ValidETagList(ifMatch)) {
    return Refuse(400, "webrest.precondition.invalidEtag", fmt::format("{} is not a valid entity tag", ifMatch),
                  {{"value", ifMatch}});
  }
  std::string idemKey = route.idempotency ? req.HeaderValue("Idempotency-Key") : "";
  // A key that is present but empty has length 0 and is refused here, not ignored. The range 33 to
  // 126 leaves out spaces and control characters.
  if (route.idempotency && req.HasHeader("Idempotency-Key") &&
      (idemKey.size() < 8 || idemKey.size() > 255 ||
       !std::all_of(idemKey.begin(), idemKey.end(), [](unsigned char c) { return c > 32 && c < 127; }))) {
    return Refuse(400, "webrest.idempotency.keyInvalid", "The Idempotency-Key must be 8 to 255 visible characters");
  }

  JSON body;
  // A body of nothing but whitespace counts as no body: it is accepted where none is allowed and
  // refused where one is required.
  if (!blank(req.body)) {
    if (!route.body) return Refuse(400, "webrest.request.bodyNotAllowed", "This route takes no request body");
    auto parsed = base::ParseJSON(req.body);
    if (!parsed) {
      std::string detail = parsed.error().Text();
      return Refuse(400, "webrest.request.malformedJson", fmt::format("The request body is not valid JSON: {}", detail),
                    {{"detail", detail}});
    }
    body = std::move(*parsed);
    if (model_->Resolve(*route.body).value("type", "") == "object" && !body.is_object()) {
      return Refuse(400, "webrest.request.notAnObject", "The request body must be a JSON object");
    }
  } else if (route.body && route.bodyRequired) {
    return Refuse(400, "webrest.request.bodyRequired", "This route needs a request body");
  }

  // Without a token, or outside the admin plane, the scope is "sa". Otherwise it names the token's
  // own virtual site, such as "adm:main", and token can't be null there.
  std::string scope = !token || route.plane == "sa" || route.plane.empty() ? "sa" : "adm:" + token->vsite;
  Call call{*model_, store_, route, match, token, scope, req.query, std::move(body), false, ifMatch};
  auto dry = req.query.find("dryRun");
  call.dryRun = dry != req.query.end() && dry->second == "true";

  // Held from the cache lookup through Serve to Remember, so a second request with the same key
  // waits and then finds the first one's reply.
  std::lock_guard lock(mu_);
  std::string idemSlot, bodyDigest;
  // Dry runs leave idemSlot empty, so they neither replay an answer nor store one under the key.
  if (!idemKey.empty() && !call.dryRun) {
    // The \x1f separators keep neighbouring fields from running together, and the key check above
    // rules that character out of idemKey. The token id keeps the keys of different tokens apart.
    idemSlot = fmt::format("{}\x1f{}\x1f{}\x1f{}", token ? token->tokenId : "", route.method, call.Concrete(), idemKey);
    // Taken over the raw bytes, so the same JSON with other spacing counts as another request.
    bodyDigest = sha256Of(req.body);
    auto found = idem_.Find(idemSlot, bodyDigest);
    if (found.outcome == IdempotencyCache::Outcome::Conflict) {
      return Refuse(409, "webrest.idempotency.keyReused",
                    fmt::format("The Idempotency-Key {} was used with another request", idemKey), {{"key", idemKey}});
    }
    if (found.outcome == IdempotencyCache::Outcome::Replay) {
      found.reply.Header("Idempotency-Replayed", "true");
      return found.reply;
    }
  }
  Reply reply = Serve(call);
  // Refusals in the 4xx range are remembered and replayed as well. A 5xx is not, so the client can
  // retry with the same key.
  if (!idemSlot.empty() && reply.status < 500) idem_.Remember(idemSlot, bodyDigest, reply);
  return reply;
}

}  // namespace torv::sandbox
