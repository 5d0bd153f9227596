#pragma once

// The callers of a listening server: every HTTP request brings its own automation token.
// Its scope is fetched once and cached under a hash of the token, refreshed on the same
// rules as the single-token registry's (every tick, early after a 403 but at most every
// minSpacing), and decides what the request lists and may call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "loglib/loglib.h"
#include "mcp/server.h"
#include "tooldef/tooldef.h"
#include "tools/scopes.h"

namespace torv::tools {

// MaxBearerBytes is the longest bearer token a request may carry.
inline constexpr size_t MaxBearerBytes = 4096;
// ToolsetsHeader is the request header that chooses the toolsets a request lists.
inline constexpr std::string_view ToolsetsHeader = "Torv-Toolsets";

// callerRows is what every caller of one server shares: the candidate rows, their index by
// name, and the toolset of each row as a position in the plane's toolsets.
struct callerRows;

// CallerGrant is one token's cached scope: the scope and, for each candidate row, whether
// it admits the row. Shared by the requests of that token; immutable.
struct CallerGrant {
  std::shared_ptr<const Scope> scope;
  std::vector<bool> admitted;  // by row position
  std::shared_ptr<const callerRows> rows;
};

// Caller is the principal of one HTTP request: its token, the token's cached scope and the
// toolsets the request chose. Thread-safe; immutable.
class Caller final : public mcp::Principal {
 public:
  Caller(std::string token, std::string key, std::shared_ptr<const CallerGrant> grant, std::vector<bool> chosen,
         bool dynamic);

  // Lists: the scope (with --read-only) admits the tool and its toolset is chosen. The
  // toolset tools, which are no catalogue rows, are listed and admitted to everyone.
  bool Lists(std::string_view name) const override;
  // Admits: the scope admits the tool and its toolset is chosen; in dynamic mode every
  // tool the scope admits, since over stateless HTTP nothing remembers an enabled set.
  bool Admits(std::string_view name) const override;
  // Binding is Key().
  std::string Binding() const override { return key_; }

  // Token is the bearer token itself: for the requests to the API only.
  const std::string& Token() const { return token_; }
  // Key is the SHA-256 of the token in hex: the cache key and the caller's identity in
  // confirmations. Reveals nothing of the token.
  const std::string& Key() const { return key_; }
  const Scope& TokenScope() const { return *grant_->scope; }
  // Chosen reports whether the toolset `name` is chosen (core always is).
  bool Chosen(std::string_view toolset) const;
  // AdmitsRow reports whether the scope (with --read-only) admits the catalogue row `name`.
  bool AdmitsRow(std::string_view name) const;

 private:
  std::string token_;
  std::string key_;
  std::shared_ptr<const CallerGrant> grant_;
  std::vector<bool> chosen_;  // by toolset position
  bool dynamic_;
};

// CallerOf is the Caller of `client`'s request, or nullptr (stdio, or no client).
const Caller* CallerOf(const mcp::Client* client);

// CallersOptions are the cache's clocks, periods and bounds and the replica's toolset
// choice; tests shorten them.
struct CallersOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<std::chrono::system_clock::time_point()> wallNow = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds tick = std::chrono::seconds(300);      // a scope older than this is fetched again
  std::chrono::milliseconds minSpacing = std::chrono::seconds(5);  // early refetches at most this often
  size_t maxEntries = 10000;                                       // least recently used go first
  // toolsets are the sets a request without the Torv-Toolsets header lists besides core;
  // nullopt: every set (the replica's --toolsets).
  std::optional<std::vector<std::string>> toolsets;
  bool dynamicToolsets = false;
  // server is named in the texts of an unreachable or failing server.
  std::string server;
  std::shared_ptr<loglib::Logger> log;  // may be null
};

// Callers authenticates the requests of a listening server and caches their tokens'
// scopes. Thread-safe.
class Callers : public std::enable_shared_from_this<Callers> {
 public:
  // Made by NewCallers.
  Callers(std::shared_ptr<const client::Client> client, std::string plane, bool readOnly,
          std::vector<tooldef::ToolDef> defs, CallersOptions opts);
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  using Outcome = std::variant<std::shared_ptr<const mcp::Principal>, mcp::AuthRefusal>;

  // Authenticate reads the bearer token (Authorization: Bearer, printable ASCII, at most
  // MaxBearerBytes) and the Torv-Toolsets header, and gives the request's Caller. Refusals:
  // 401 without a usable token, for a token the server refuses, one whose scope has expired
  // and one of the other plane (WWW-Authenticate carries error="invalid_token" when a
  // token was given); 403 when the server refuses the token its own scope; 400 for an
  // unknown toolset; 503 when the server cannot be reached or fails, 502 when it answers
  // no scope. No text carries the token. Concurrent first requests of one token make one
  // fetch; ends with `ctx`.
  Outcome Authenticate(const base::Context& ctx, const mcp::HTTPHeader& header);
  // Authenticator is Authenticate for mcp::HTTPOptions::authenticate; it keeps these
  // Callers alive.
  mcp::Authenticator Authenticator();
  // RefreshSoon marks the token of `key` for an early refetch: its next request, at least
  // minSpacing after the last fetch, fetches the scope again. Never blocks on the network.
  void RefreshSoon(std::string_view key);
  // Cached is how many tokens have a cached scope.
  size_t Cached() const;

  const std::shared_ptr<const client::Client>& Client() const { return client_; }
  const std::string& Plane() const { return plane_; }
  bool ReadOnly() const { return readOnly_; }
  const std::vector<tooldef::ToolDef>& Defs() const;

 private:
  using timePoint = std::chrono::steady_clock::time_point;
  using grantOrRefusal = std::variant<std::shared_ptr<const CallerGrant>, mcp::AuthRefusal>;
  // flight is one fetch of a token's scope; the requests that wait for it hold it, so it
  // outlives an entry evicted meanwhile.
  struct flight {
    bool done = false;
    grantOrRefusal outcome;
  };
  // entry is one cached token: small, with no client and no tool table of its own.
  struct entry {
    std::shared_ptr<const CallerGrant> grant;  // null until the first fetch succeeds
    timePoint fetchedAt{};                      // of the grant
    timePoint lastAttempt{};                    // of the last fetch, successful or not
    bool early = false;                         // a 403 asked for an early refetch
    bool lastFailed = false;                    // the last fetch failed (the old grant stays)
    std::shared_ptr<flight> inFlight;           // the fetch in progress, if any
    std::list<std::string>::iterator lru;
  };

  grantOrRefusal grantFor(const base::Context& ctx, const std::string& token, const std::string& key);
  grantOrRefusal fetch(const base::Context& ctx, const std::string& token);
  // expired: the scope's ExpiresAt is set and in the past.
  bool expired(const Scope& scope) const;
  grantOrRefusal await(const base::Context& ctx, std::unique_lock<std::mutex>& lk, std::shared_ptr<flight> f);
  entry& insertLocked(const std::string& key);
  void eraseLocked(const std::string& key);
  std::optional<std::vector<bool>> chosenFrom(std::string_view header, mcp::AuthRefusal& refusal) const;

  std::shared_ptr<const client::Client> client_;
  std::string plane_;
  bool readOnly_;
  std::shared_ptr<const callerRows> rows_;
  std::vector<bool> defaultChosen_;
  CallersOptions opts_;

  mutable std::mutex mu_;  // guards entries_ and lru_
  std::condition_variable done_;
  std::unordered_map<std::string, entry> entries_;
  std::list<std::string> lru_;  // keys, most recently used first
};

// NewCallers makes the Callers of a listening server for the candidate rows `defs` (after
// the drift check) of `plane`. `client` carries no token of its own that matters: every
// request goes with a caller's.
std::shared_ptr<Callers> NewCallers(std::shared_ptr<const client::Client> client, std::string plane, bool readOnly,
                                    std::vector<tooldef::ToolDef> defs, CallersOptions opts = {});

}  // namespace torv::tools
