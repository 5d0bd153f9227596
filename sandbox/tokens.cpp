/*
 * Reads and writes the automation tokens of tokens.json and decides which routes a token may call.
 * ParseTokens turns each entry into a Token through parseToken, stops at the first error, and
 * hands the list to a TokenSet that indexes it by digest. DefaultTokensJSON produces text that
 * ParseTokens accepts, and ParseTime and FormatTime convert the expiry dates for both. Admit looks
 * at plane, flags and permission lists but not at `expires`, so a caller has to check expiry
 * itself.
 */
#include "sandbox/tokens.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>

#include <fmt/format.h>

namespace torv::sandbox {

// Names are compared exactly, case included, so "users" does not match "Users".
const std::vector<std::string> Permissions = {
    "Dashboard", "Shield",  "VFS",       "LDAP",      "Events",       "Scripts", "Logging",
    "Users",     "Reports", "Skellig",   "SrvConfig", "CertsAndKeys", "Secrets", "Webhooks"};

namespace {

// Returns the 32 raw digest bytes, not hex; they serve only as a map key.
std::string tokenDigest(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Appends 40 random characters to the prefix. Bytes from 248 up are thrown away because 248 is 4 *
// 62: each letter then has exactly four byte values. Without that, a byte of 250 would map to
// index 2 and make "C" more likely than "9". If too many bytes are dropped, the outer loop draws
// another 64.
std::string randomToken() {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(TokenPrefix);
  while (out.size() < TokenPrefix.size() + 40) {
    unsigned char buf[64];
    if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // never hand out a guessable token
    for (unsigned char b : buf) {
      if (b < 248 && out.size() < TokenPrefix.size() + 40) out += alphabet[b % 62];
    }
  }
  return out;
}

// Writes two digits per byte, so 8 bytes give 16 characters.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Reads two digits at `at`, "05" giving 5. On a short string or a non-digit it returns false and
// leaves `v` as it was.
bool twoDigits(std::string_view s, size_t at, int& v) {
  if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at])) ||
      !std::isdigit(static_cast<unsigned char>(s[at + 1]))) {
    return false;
  }
  v = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// Null counts as an empty list, which is how parseToken passes on a member that is absent.
base::Result<std::vector<std::string>> stringList(const base::JSON& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Fail(fmt::format("{} must be a list of strings", what));
  for (const auto& e : v) {
    if (!e.is_string()) return base::Fail(fmt::format("{} must be a list of strings", what));
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Members are read through tables that pair a JSON name with a pointer into `t`, so a new member
// of the same type needs just one more pair. An absent or null member keeps the default of Token.
// The index `i` is used only in error texts.
base::Result<Token> parseToken(const base::JSON& e, size_t i) {
  auto where = [&](std::string_view member) { return fmt::format("tokens[{}].{}", i, member); };
  if (!e.is_object()) return base::Fail(fmt::format("tokens[{}] must be an object", i));
  Token t;
  for (auto [member, field] : {std::pair{"token", &t.token}, std::pair{"tokenId", &t.tokenId},
                               std::pair{"name", &t.name}, std::pair{"plane", &t.plane},
                               std::pair{"vsite", &t.vsite}, std::pair{"owner", &t.owner},
                               std::pair{"expiresAt", &t.expiresAt}}) {
    auto it = e.find(member);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(where(member) + " must be a string");
    *field = it->get<std::string>();
  }
  for (auto [member, field] : {std::pair{"readOnly", &t.readOnly}, std::pair{"serviceActions", &t.serviceActions}}) {
    auto it = e.find(member);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_boolean()) return base::Fail(where(member) + " must be true or false");
    *field = it->get<bool>();
  }
  for (auto [member, field] : {std::pair{"view", &t.view}, std::pair{"edit", &t.edit}}) {
    auto list = stringList(e.value(member, base::JSON()), where(member));
    if (!list) return base::Fail(list.error());
    *field = std::move(*list);
  }
  if (t.token.empty()) return base::Fail(where("token") + " must not be empty");
  if (t.plane != "sa" && t.plane != "admin") return base::Fail(where("plane") + " must be \"sa\" or \"admin\"");
  // An Admin token belongs to one site, while an "sa" token may leave vsite empty.
  if (t.plane == "admin" && t.vsite.empty()) return base::Fail(where("vsite") + " is required for an Admin token");
  if (!t.expiresAt.empty()) {
    auto when = ParseTime(t.expiresAt);
    if (!when) return base::Fail(where("expiresAt") + " is not an RFC 3339 date-time");
    t.expires = *when;
  } else {
    // No expiry is stored as the largest time point, so a comparison with the current time never
    // finds the token expired.
    t.expires = Clock::time_point::max();
  }
  return t;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

base::JSON Token::Scope() const {
  base::JSON s = base::JSON::object();
  s["tokenId"] = tokenId;
  s["name"] = name;
  s["plane"] = plane;
  s["vsite"] = vsite;
  s["owner"] = owner;
  s["readOnly"] = readOnly;
  s["view"] = view;
  s["edit"] = edit;
  s["serviceActions"] = serviceActions;
  // A token without expiry still reports a date, 3650 days from the moment of the call, so the
  // answer moves forward between calls.
  s["expiresAt"] = expiresAt.empty() ? FormatTime(Clock::now() + std::chrono::hours(24 * 365 * 10)) : expiresAt;
  return s;
}

// The index holds positions rather than pointers, so it stays correct when the set is copied or
// moved. For equal tokens emplace would keep the first; ParseTokens rejects them earlier.
TokenSet::TokenSet(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  for (size_t i = 0; i < tokens_.size(); ++i) byDigest_.emplace(tokenDigest(tokens_[i].token), i);
}

// The pointer refers into this set and is valid only as long as the set is.
const Token* TokenSet::Find(std::string_view presented) const {
  auto it = byDigest_.find(tokenDigest(presented));
  return it == byDigest_.end() ? nullptr : &tokens_[it->second];
}

base::Result<TokenSet> ParseTokens(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "not JSON"));
  // The contains test comes before operator[], which on a non-const object would insert a missing
  // member.
  if (!doc->is_object() || !doc->contains("tokens") || !(*doc)["tokens"].is_array()) {
    return base::Fail("expected an object with a list \"tokens\"");
  }
  std::vector<Token> out;
  std::set<std::string> seen;
  size_t i = 0;
  for (const auto& e : (*doc)["tokens"]) {
    auto t = parseToken(e, i);
    if (!t) return base::Fail(t.error());
    // insert reports false when the text is already in `seen`, so the error names the later of the
    // two entries.
    if (!seen.insert(t->token).second) return base::Fail(fmt::format("tokens[{}].token is given twice", i));
    out.push_back(std::move(*t));
    ++i;
  }
  return TokenSet(std::move(out));
}

// Each call mints new tokens and ids. The entries cover the outcomes of Admit: full, read-only and
// no-service tokens, narrow Admin lists, a second site, and one whose fixed date has passed. The
// others run for 90 days from `now`.
std::string DefaultTokensJSON(Clock::time_point now) {
  std::string later = FormatTime(now + std::chrono::hours(24 * 90));
  std::string site(DefaultVSite);
  struct Def {
    const char* name;
    const char* plane;
    std::string vsite;
    const char* owner;
    bool readOnly;
    std::vector<std::string> view, edit;
    bool service;
    std::string expires;
  };
  const std::vector<Def> defs = {
      {"sa-full", "sa", "", "root", false, {}, {}, true, later},
      {"sa-readonly", "sa", "", "auditor", true, {}, {}, false, later},
      {"sa-noservice", "sa", "", "root", false, {}, {}, false, later},
      {"adm-full", "admin", site, "siteadmin", false, Permissions, Permissions, true, later},
      {"adm-users-view", "admin", site, "helpdesk", false, {"Users"}, {}, false, later},
      {"adm-readonly", "admin", site, "auditor", true, Permissions, {}, false, later},
      {"adm-partners", "admin", "partners", "partneradmin", false, Permissions, Permissions, true, later},
      {"expired", "sa", "", "root", false, {}, {}, true, "2024-01-01T00:00:00Z"},
  };
  base::JSON tokens = base::JSON::array();
  for (const auto& d : defs) {
    tokens.push_back({{"token", randomToken()},
                      {"tokenId", "tok_" + randomHex(8)},
                      {"name", d.name},
                      {"plane", d.plane},
                      {"vsite", d.vsite},
                      {"owner", d.owner},
                      {"readOnly", d.readOnly},
                      {"view", d.view},
                      {"edit", d.edit},
                      {"serviceActions", d.service},
                      {"expiresAt", d.expires}});
  }
  auto text = base::EncodeJSON(base::JSON{{"tokens", tokens}}, {.indent = true});
  // If encoding fails, the fallback is still a document that ParseTokens accepts, with no tokens
  // in it.
  return text ? *text + "\n" : std::string("{\"tokens\":[]}\n");
}

// The date and time sit at fixed positions; only the fraction and the zone after index 19 vary in
// length.
base::Result<Clock::time_point> ParseTime(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int hi = 0, lo = 0, mon = 0, day = 0, h = 0, m = 0, sec = 0;
  // The shortest valid text is 19 characters plus "Z", and testing for 20 first keeps the fixed
  // indexes below in range.
  if (s.size() < 20 || !twoDigits(s, 0, hi) || !twoDigits(s, 2, lo) || s[4] != '-' || !twoDigits(s, 5, mon) ||
      s[7] != '-' || !twoDigits(s, 8, day) || (s[10] != 'T' && s[10] != 't') || !twoDigits(s, 11, h) ||
      s[13] != ':' || !twoDigits(s, 14, m) || s[16] != ':' || !twoDigits(s, 17, sec)) {
    return base::Fail("not an RFC 3339 date-time");
  }
  size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    // Fraction digits must be present after the dot but are dropped, so the result has whole
    // seconds.
    ++at;
    size_t start = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    if (at == start) return base::Fail("not an RFC 3339 date-time");
  }
  long offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
  } else if (at + 6 == s.size() && (s[at] == '+' || s[at] == '-') && s[at + 3] == ':') {
    int oh = 0, om = 0;
    if (!twoDigits(s, at + 1, oh) || !twoDigits(s, at + 4, om) || oh > 23 || om > 59) {
      return base::Fail("not an RFC 3339 date-time");
    }
    // Seconds east of UTC, subtracted at the end: 05:04:05+02:00 has offset 7200 and becomes
    // 03:04:05Z.
    offset = (oh * 60L + om) * 60L * (s[at] == '+' ? 1 : -1);
  } else {
    return base::Fail("not an RFC 3339 date-time");
  }
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || h > 23 || m > 59 || sec > 60) {
    return base::Fail("not an RFC 3339 date-time");
  }
  std::tm tm{};
  tm.tm_year = hi * 100 + lo - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, whereas mktime would apply the local time zone.
  time_t t = timegm(&tm);
  return Clock::from_time_t(t - offset);
}

std::string FormatTime(Clock::time_point t) {
  time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local `tm` instead of a shared buffer, so concurrent calls do not disturb
  // each other.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The checks run in a fixed order and the first that fails names the denial: a read-only token on
// a service route gets ReadOnly, even if it also lacks serviceActions.
Denial Admit(const Token& t, std::string_view routePlane, RouteKind kind, std::string_view perm,
             bool forbidden) {
  if (forbidden) return Denial::RouteForbidden;
  // The route uses the path spelling, so a token with plane "admin" matches "adm".
  if (routePlane != t.PlanePath()) return Denial::PlaneMismatch;
  bool superAdmin = routePlane == "sa";
  if (kind == RouteKind::Read) {
    // Permission to edit includes permission to view, so either list admits a read.
    return superAdmin || perm.empty() || contains(t.view, perm) || contains(t.edit, perm) ? Denial::None
                                                                                             : Denial::ViewRequired;
  }
  if (t.readOnly) return Denial::ReadOnly;
  if (kind == RouteKind::Service && !t.serviceActions) return Denial::ServiceActionsRequired;
  // Service routes reach this line too, so on the Admin plane they need the edit permission as
  // well as serviceActions.
  return superAdmin || perm.empty() || contains(t.edit, perm) ? Denial::None : Denial::EditRequired;
}

}  // namespace torv::sandbox
