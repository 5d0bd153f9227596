#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace torv::tools {

// SystemClock gives the current wall-clock time; injectable so tests control expiry.
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

// ForeignTokenText is the refusal of a confirm argument that is not shaped like one of our tokens.
inline constexpr std::string_view ForeignTokenText =
    "the confirm argument is not a confirmation token this adapter issued";
// MismatchText is the refusal of a well-formed token that is expired, forged or bound to
// other arguments, another tool or an earlier run of the adapter.
inline constexpr std::string_view MismatchText =
    "the confirmation does not match these arguments or has expired: call the tool again without "
    "confirm to get a fresh preview";

// Issued is what Issue gives: the token and the instant it expires.
struct Issued {
  std::string token;
  std::chrono::system_clock::time_point expiresAt;
};

// Confirmer issues and checks the confirm tokens of two-step writes. A token is
// "v1.<expiry>.<base64url ETag>.<hex HMAC-SHA-256>", bound to the tool, the arguments and
// the ETag. The key lives only in this object's memory; it is never written anywhere, so
// no token survives the process. Immutable after construction: Issue and Verify may run
// on any number of threads at once.
class Confirmer {
 public:
  // Confirmer uses `key` (any length; NewConfirmer uses 32 random bytes), the clock `now`
  // and the token life `life`. Meant for tests; the program uses NewConfirmer.
  Confirmer(std::string key, SystemClock now, std::chrono::seconds life);
  ~Confirmer();
  Confirmer(const Confirmer&) = delete;
  Confirmer& operator=(const Confirmer&) = delete;

  // Issue makes a token for `tool`, `args` (the call's arguments without "confirm"; null
  // counts as the empty object) and `etag` (may be empty). Errors: "canonical arguments: %w".
  base::Result<Issued> Issue(std::string_view tool, const base::JSON& args, std::string_view etag) const;

  // Verify checks `token` against `tool` and `args` and gives the ETag it carries. Refusals
  // are errors with ForeignTokenText or MismatchText; an argument digest failure gives
  // "canonical arguments: %w". A token stays valid through the whole second of its expiry.
  base::Result<std::string> Verify(std::string_view token, std::string_view tool, const base::JSON& args) const;

  // mac is HMAC-SHA-256 under the key over "tool\ndigest\netag\nexpiry".
  std::array<unsigned char, 32> mac(std::string_view tool, std::string_view digest, std::string_view etag,
                                    int64_t expiry) const;

 private:
  std::string key_;
  SystemClock now_;
  std::chrono::seconds life_;
};

// CanonicalToken is the one spelling of a token that every accepted spelling decodes to
// (the expiry without sign or leading zeros, the MAC in lower case): an issued token is
// its own canonical form. Text not shaped like a token comes back unchanged.
std::string CanonicalToken(std::string_view token);

// NewConfirmer makes the process's Confirmer: a 32-byte key from RandomBytes (the process
// ends if the random source fails), the system clock and a life of 600 seconds.
std::shared_ptr<const Confirmer> NewConfirmer();

// argsDigest is SHA256Hex of CanonicalJSON of the arguments without "confirm" (null
// counts as the empty object). Errors: "canonical arguments: %w".
base::Result<std::string> argsDigest(const base::JSON& args);

// previewNextText is the "next" member of a previewResult for `tool`.
std::string previewNextText(std::string_view tool);

// previewResult is the answer of the first step of a two-step write.
struct previewResult {
  std::string Tool;
  base::JSON Preview;  // any JSON value
  std::string ETag;    // left out when empty
  std::string ConfirmToken;
  std::chrono::system_clock::time_point ExpiresAt;

  // WriteJSON writes status, tool, preview, etag, confirmToken, expiresAt, next, in that
  // order; expiresAt in the local time zone (formatRFC3339Nano).
  void WriteJSON(base::JSONWriter& w) const;
};

// formatRFC3339Nano writes `t` in the process's local time zone as RFC 3339 with up to
// nine fractional digits (trailing zeros dropped) and "Z" or a "+hh:mm" offset.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace torv::tools
