#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace torv::sandbox {

// TokenPrefix starts every automation token the sandbox mints: the adapter's own prefix, so
// the two can never disagree.
inline constexpr std::string_view TokenPrefix = config::TokenPrefix;

// Permissions are the configuration objects an Admin-plane token can be scoped to.
extern const std::vector<std::string> Permissions;

using Clock = std::chrono::system_clock;

// Token is one automation token of tokens.json. `plane` is the server's word: "sa" or
// "admin". `expires` is the parsed `expiresAt` (epoch when the file gave none).
struct Token {
  std::string token;
  std::string tokenId;
  std::string name;
  std::string plane;
  std::string vsite;
  std::string owner;
  bool readOnly = false;
  std::vector<std::string> view;
  std::vector<std::string> edit;
  bool serviceActions = false;
  std::string expiresAt;
  Clock::time_point expires{};

  // PlanePath is the plane as API paths spell it: "adm" for "admin", else the plane.
  std::string PlanePath() const { return plane == "admin" ? "adm" : plane; }
  // Scope is the token's scope as the self route answers it (never the token itself).
  base::JSON Scope() const;
};

// TokenSet is a parsed tokens.json, looked up by the SHA-256 of the presented token so that
// the comparison does not depend on how many leading characters match.
class TokenSet {
 public:
  TokenSet() = default;
  explicit TokenSet(std::vector<Token> tokens);
  const std::vector<Token>& All() const { return tokens_; }
  // Find returns the token equal to `presented`, or nullptr.
  const Token* Find(std::string_view presented) const;

 private:
  std::vector<Token> tokens_;
  std::map<std::string, size_t> byDigest_;
};

// ParseTokens reads {"tokens":[...]}. Errors name the entry and the member: a token that is
// empty or given twice, a plane other than "sa" or "admin", an Admin token without vsite, a
// member of the wrong type, an expiresAt that is not an RFC 3339 date-time.
base::Result<TokenSet> ParseTokens(std::string_view text);

// DefaultTokensJSON is the tokens.json written when the file is missing: fresh random tokens
// named sa-full, sa-readonly, sa-noservice, adm-full, adm-users-view, adm-readonly,
// adm-partners (full Admin of another site) and expired. Admin tokens belong to `vsite`.
std::string DefaultTokensJSON(Clock::time_point now);

// DefaultVSite is the virtual site of the default Admin tokens.
inline constexpr std::string_view DefaultVSite = "main";

// ParseTime reads an RFC 3339 date-time ("2026-01-02T03:04:05Z", fractions and offsets
// allowed). Errors: not such a text.
base::Result<Clock::time_point> ParseTime(std::string_view text);

// FormatTime writes a UTC RFC 3339 date-time with whole seconds and "Z".
std::string FormatTime(Clock::time_point t);

// Denial is why a token may not call a route; None admits it.
enum class Denial { None, RouteForbidden, PlaneMismatch, ReadOnly, ServiceActionsRequired, ViewRequired, EditRequired };

// RouteKind is what a route does, from the token's point of view.
enum class RouteKind { Read, Write, Service };

// Admit applies the admission rule of the server: the route's plane must be the token's;
// routes the document marks "forbidden" are never open to tokens; writes need a token that
// is not read only; service routes also need serviceActions; on the Admin plane reads need
// `perm` in view or edit and writes need it in edit (an empty perm needs neither). On the
// SuperAdmin plane the lists are not consulted.
Denial Admit(const Token& t, std::string_view routePlane, RouteKind kind, std::string_view perm,
             bool forbidden);

}  // namespace torv::sandbox
