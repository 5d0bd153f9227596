#include "tools/callers.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "client/errors.h"
#include "tooldef/toolsets.h"
#include "utilz/hash.h"
#include "utilz/text.h"

namespace torv::tools {

struct callerRows {
  std::vector<tooldef::ToolDef> defs;
  std::map<std::string, size_t, std::less<>> index;  // row name to position
  std::vector<std::string> sets;                      // the plane's toolsets, core first
  std::vector<size_t> setOf;                          // each row's toolset position
};

namespace {

// The toolset tools answer from the adapter alone, for the caller's own scope.
constexpr std::array<std::string_view, 3> kLocalTools = {"list_toolsets", "describe_toolset", "enable_toolsets"};

constexpr std::string_view kRealm = R"(Bearer realm="torv-mcp")";
constexpr std::string_view kInvalidToken = R"(Bearer realm="torv-mcp", error="invalid_token")";

mcp::AuthRefusal unauthorized(bool tokenGiven, std::string message) {
  return mcp::AuthRefusal{401, std::string(tokenGiven ? kInvalidToken : kRealm), std::move(message)};
}

mcp::AuthRefusal failing(int status, std::string message) { return mcp::AuthRefusal{status, "", std::move(message)}; }

bool isLocal(std::string_view name) { return std::ranges::find(kLocalTools, name) != kLocalTools.end(); }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// bearerToken reads "Bearer <token>" from an Authorization value; the refusal says what is
// wrong without repeating any of it.
std::variant<std::string, mcp::AuthRefusal> bearerToken(std::string_view auth) {
  auth = utilz::TrimSpace(auth);
  if (auth.empty()) {
    return unauthorized(false, "this endpoint needs an automation token: send it as Authorization: Bearer <token>");
  }
  const size_t space = auth.find_first_of(" \t");
  if (!equalFold(auth.substr(0, space), "Bearer")) {
    return unauthorized(false, "the Authorization header must carry a Bearer automation token");
  }
  std::string_view token = space == std::string_view::npos ? std::string_view() : utilz::TrimSpace(auth.substr(space));
  const bool printable = std::ranges::all_of(token, [](char c) { return c > 0x20 && c < 0x7f; });
  if (token.empty() || token.size() > MaxBearerBytes || !printable) {
    return unauthorized(true, fmt::format("the bearer token must be 1 to {} printable ASCII characters without blanks",
                                          MaxBearerBytes));
  }
  return std::string(token);
}

std::shared_ptr<const callerRows> indexRows(std::string_view plane, std::vector<tooldef::ToolDef> defs) {
  auto rows = std::make_shared<callerRows>();
  for (const auto& s : tooldef::ToolsetsOf(plane)) rows->sets.emplace_back(s.Name);
  rows->defs = std::move(defs);
  for (size_t i = 0; i < rows->defs.size(); ++i) {
    const auto& def = rows->defs[i];
    rows->index.emplace(def.Name, i);
    auto set = std::ranges::find(rows->sets, def.Toolset);
    rows->setOf.push_back(static_cast<size_t>(set - rows->sets.begin()));  // past the end: no known set
  }
  return rows;
}

// chosenSets marks core and the toolsets of `names`; nullptr marks all.
std::vector<bool> chosenSets(const callerRows& rows, const std::vector<std::string>* names) {
  std::vector<bool> chosen(rows.sets.size(), names == nullptr);
  for (size_t i = 0; i < rows.sets.size(); ++i) {
    if (rows.sets[i] == tooldef::CoreToolset) chosen[i] = true;
    if (names && std::ranges::find(*names, rows.sets[i]) != names->end()) chosen[i] = true;
  }
  return chosen;
}

}  // namespace

Caller::Caller(std::string token, std::string key, std::shared_ptr<const CallerGrant> grant, std::vector<bool> chosen,
               bool dynamic)
    : token_(std::move(token)), key_(std::move(key)), grant_(std::move(grant)), chosen_(std::move(chosen)),
      dynamic_(dynamic) {}

bool Caller::AdmitsRow(std::string_view name) const {
  auto it = grant_->rows->index.find(name);
  return it != grant_->rows->index.end() && grant_->admitted[it->second];
}

bool Caller::Chosen(std::string_view toolset) const {
  const auto& sets = grant_->rows->sets;
  auto it = std::ranges::find(sets, toolset);
  return it != sets.end() && chosen_[static_cast<size_t>(it - sets.begin())];
}

bool Caller::Lists(std::string_view name) const {
  const auto& rows = *grant_->rows;
  auto it = rows.index.find(name);
  if (it == rows.index.end()) return isLocal(name);
  const size_t set = rows.setOf[it->second];
  return grant_->admitted[it->second] && set < chosen_.size() && chosen_[set];
}

bool Caller::Admits(std::string_view name) const {
  if (!dynamic_) return Lists(name);
  return AdmitsRow(name) || (isLocal(name) && !grant_->rows->index.contains(name));
}

const Caller* CallerOf(const mcp::Client* client) {
  return client ? dynamic_cast<const Caller*>(client->Caller()) : nullptr;
}

Callers::Callers(std::shared_ptr<const client::Client> client, std::string plane, bool readOnly,
                 std::vector<tooldef::ToolDef> defs, CallersOptions opts)
    : client_(std::move(client)),
      plane_(std::move(plane)),
      readOnly_(readOnly),
      rows_(indexRows(plane_, std::move(defs))),
      defaultChosen_(chosenSets(*rows_, opts.toolsets ? &*opts.toolsets : nullptr)),
      opts_(std::move(opts)) {}

std::shared_ptr<Callers> NewCallers(std::shared_ptr<const client::Client> client, std::string plane, bool readOnly,
                                    std::vector<tooldef::ToolDef> defs, CallersOptions opts) {
  return std::make_shared<Callers>(std::move(client), std::move(plane), readOnly, std::move(defs), std::move(opts));
}

const std::vector<tooldef::ToolDef>& Callers::Defs() const { return rows_->defs; }

size_t Callers::Cached() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

mcp::Authenticator Callers::Authenticator() {
  return [self = shared_from_this()](const base::Context& ctx, const mcp::HTTPHeader& header) {
    return self->Authenticate(ctx, header);
  };
}

std::optional<std::vector<bool>> Callers::chosenFrom(std::string_view header, mcp::AuthRefusal& refusal) const {
  if (utilz::TrimSpace(header).empty()) return defaultChosen_;
  auto names = tooldef::ParseToolsets(plane_, header);
  if (!names) {
    refusal = failing(400, fmt::format("the {} header: {}", ToolsetsHeader, names.error().Text()));
    return std::nullopt;
  }
  // "all" reads as the empty list.
  return chosenSets(*rows_, names->empty() ? nullptr : &*names);
}

Callers::Outcome Callers::Authenticate(const base::Context& ctx, const mcp::HTTPHeader& header) {
  auto token = bearerToken(header("Authorization"));
  if (auto* refused = std::get_if<mcp::AuthRefusal>(&token)) return std::move(*refused);
  mcp::AuthRefusal badSets;
  auto chosen = chosenFrom(header(ToolsetsHeader), badSets);
  if (!chosen) return badSets;

  std::string& bearer = std::get<std::string>(token);
  std::string key = utilz::SHA256Hex(bearer);
  auto granted = grantFor(ctx, bearer, key);
  if (auto* refused = std::get_if<mcp::AuthRefusal>(&granted)) return std::move(*refused);
  auto grant = std::get<std::shared_ptr<const CallerGrant>>(std::move(granted));

  if (expired(*grant->scope)) {
    {
      std::lock_guard lk(mu_);
      eraseLocked(key);
    }
    return unauthorized(true, "the automation token has expired");
  }
  return std::make_shared<const Caller>(std::move(bearer), std::move(key), std::move(grant), std::move(*chosen),
                                        opts_.dynamicToolsets);
}

bool Callers::expired(const Scope& scope) const {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.wallNow().time_since_epoch()).count();
  return !scope.ExpiresAt.IsZero() && scope.ExpiresAt.UnixSeconds < now;
}

Callers::grantOrRefusal Callers::fetch(const base::Context& ctx, const std::string& token) {
  auto scope = FetchScope(ctx, *client::WithToken(client_, token, ""), plane_);
  if (scope) {
    auto grant = std::make_shared<CallerGrant>();
    grant->scope = *scope;
    grant->rows = rows_;
    grant->admitted.reserve(rows_->defs.size());
    for (const auto& def : rows_->defs) grant->admitted.push_back((*scope)->Allows(readOnly_, def));
    return std::shared_ptr<const CallerGrant>(std::move(grant));
  }
  const base::Error& err = scope.error();
  if (const auto* other = base::As<OtherPlane>(err)) {
    return unauthorized(true, fmt::format("the automation token belongs to plane {}; this server serves plane {}",
                                          goQuote(other->plane), goQuote(plane_)));
  }
  const auto* api = client::AsAPIError(err);
  if (api && api->Status == 401) return unauthorized(true, "the server refused the automation token");
  // The server refuses a token of the other plane every route of this one, its own scope
  // included: such a token can do nothing here, so it is refused as a token.
  if (api && api->Status == 403 && api->Code == "webrest.token.planeMismatch") {
    return unauthorized(true, fmt::format("the automation token belongs to the other plane; this server serves plane {}",
                                          goQuote(plane_)));
  }
  if (api && api->Status == 403) {
    return mcp::AuthRefusal{403, R"(Bearer realm="torv-mcp", error="insufficient_scope")",
                            "the server refuses this automation token the reading of its own scope"};
  }
  if (opts_.log) {
    opts_.log->Wrn()
        .Svc("tools")
        .Fn("Authenticate")
        .Error(err)
        .Comment("a caller's token scope could not be read")
        .Write();
  }
  if (api && api->Status < 500) {
    return failing(502, fmt::format("the management server {} answered the token's scope request with status {}",
                                    opts_.server, api->Status));
  }
  if (api) {
    return failing(503, fmt::format("the management server {} could not check the token (status {}); try again",
                                    opts_.server, api->Status));
  }
  if (base::As<client::TransportError>(err)) {
    return failing(503, fmt::format("the management server {} could not be reached to check the token; try again",
                                    opts_.server));
  }
  return failing(502, fmt::format("the management server {} gave no usable scope for the token", opts_.server));
}

Callers::entry& Callers::insertLocked(const std::string& key) {
  while (!lru_.empty() && entries_.size() >= std::max<size_t>(opts_.maxEntries, 1)) eraseLocked(lru_.back());
  lru_.push_front(key);
  entry& e = entries_[key];
  e.lru = lru_.begin();
  return e;
}

void Callers::eraseLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  lru_.erase(it->second.lru);
  entries_.erase(it);
}

void Callers::RefreshSoon(std::string_view key) {
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(std::string(key)); it != entries_.end()) it->second.early = true;
}

Callers::grantOrRefusal Callers::await(const base::Context& ctx, std::unique_lock<std::mutex>& lk,
                                       std::shared_ptr<flight> f) {
  // A copy of the flight: its fetcher clears the entry's reference when it lands. The
  // callback takes mu_ and may run at once on this thread, so it is registered, and
  // unregistered, with mu_ released.
  lk.unlock();
  auto onDone = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    done_.notify_all();
  });
  lk.lock();
  done_.wait(lk, [&] { return f->done || ctx.IsDone(); });
  grantOrRefusal out = f->done ? f->outcome
                               : grantOrRefusal(failing(503, "the request ended while its token was being checked"));
  lk.unlock();
  return out;
}

Callers::grantOrRefusal Callers::grantFor(const base::Context& ctx, const std::string& token, const std::string& key) {
  std::unique_lock lk(mu_);
  const timePoint now = opts_.now();
  auto it = entries_.find(key);
  std::shared_ptr<const CallerGrant> old;
  if (it != entries_.end()) {
    entry& e = it->second;
    lru_.splice(lru_.begin(), lru_, e.lru);
    if (!e.grant) return await(ctx, lk, e.inFlight);
    // A scope past its expiry is read again before the token is refused: it may have been
    // extended.
    const bool due = now - e.fetchedAt >= opts_.tick || (e.early && now - e.fetchedAt >= opts_.minSpacing) ||
                     expired(*e.grant->scope);
    const bool failedLately = e.lastFailed && now - e.lastAttempt < opts_.minSpacing;
    // While one request fetches again, the others of the token go on with the old scope.
    if (!due || e.inFlight || failedLately) return e.grant;
    old = e.grant;
  }
  entry& e = it != entries_.end() ? it->second : insertLocked(key);
  auto f = std::make_shared<flight>();
  e.inFlight = f;
  e.lastAttempt = now;
  lk.unlock();
  grantOrRefusal got = fetch(ctx, token);
  lk.lock();
  f->done = true;
  f->outcome = got;
  done_.notify_all();

  auto* fresh = std::get_if<std::shared_ptr<const CallerGrant>>(&got);
  const auto* refusal = std::get_if<mcp::AuthRefusal>(&got);
  // A refetch that fails keeps the scope, unless the server no longer takes the token.
  const bool drop = !old || (refusal && refusal->status == 401);
  auto cur = entries_.find(key);
  if (cur != entries_.end() && cur->second.inFlight == f) {
    entry& c = cur->second;
    c.inFlight.reset();
    if (fresh) {
      c.grant = *fresh;
      c.fetchedAt = opts_.now();
      c.early = false;
      c.lastFailed = false;
    } else if (drop) {
      eraseLocked(key);
    } else {
      c.lastFailed = true;
    }
  }
  if (fresh || drop) return got;
  return old;
}

}  // namespace torv::tools
