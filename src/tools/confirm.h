#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
// UsedText is the refusal of a token whose write was already sent: a token performs one
// write, however often and however concurrently it is presented.
inline constexpr std::string_view UsedText =
    "this confirmation was already used: its write was sent once and is not sent again. Read the object to see "
    "whether the change is there; to make a change again, call the tool without confirm for a fresh preview";
// TooManyText is the refusal of a confirmation while the record of used ones is full.
inline constexpr std::string_view TooManyText =
    "nothing was written: too many confirmed writes in the last ten minutes; try again in a few minutes";

// Issued is what Issue gives: the token and the instant it expires.
struct Issued {
  std::string token;
  std::chrono::system_clock::time_point expiresAt;
};

// Confirmer issues and checks the confirm tokens of two-step writes. A token is
// "v1.<expiry>.<base64url ETag>.<hex HMAC-SHA-256>", bound to the tool, the arguments and
// the ETag. The key lives only in this object's memory; it is never written anywhere, so
// no token survives the process. Each token performs at most one write: Claim records the
// used ones until they expire. Every member may run on any number of threads at once.
class Confirmer {
 public:
  // DefaultMaxUsed is how many unexpired used tokens a Confirmer remembers at most.
  static constexpr size_t DefaultMaxUsed = 10000;

  // Confirmer uses `key` (any length; NewConfirmer uses 32 random bytes), the clock `now`,
  // the token life `life` and remembers at most `maxUsed` used tokens. Meant for tests;
  // the program uses NewConfirmer.
  Confirmer(std::string key, SystemClock now, std::chrono::seconds life, size_t maxUsed = DefaultMaxUsed);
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

  // Claim marks a token that Verify accepted as used, atomically: of any number of claims
  // of one token (in any accepted spelling) exactly one succeeds until Unclaim. Errors:
  // UsedText; MismatchText when the token expired since Verify (an expired token is
  // forgotten, so it must not pass here either); TooManyText when `maxUsed` unexpired
  // tokens are already recorded (forgetting one of them would let it write again);
  // ForeignTokenText for text that is not a token.
  base::Error Claim(std::string_view token) const;
  // Unclaim takes back the claim of `token`, for a write that certainly never left the
  // process: the token may then confirm again within its life.
  void Unclaim(std::string_view token) const;

  // mac is HMAC-SHA-256 under the key over "tool\ndigest\netag\nexpiry".
  std::array<unsigned char, 32> mac(std::string_view tool, std::string_view digest, std::string_view etag,
                                    int64_t expiry) const;

 private:
  std::string key_;
  SystemClock now_;
  std::chrono::seconds life_;
  size_t maxUsed_;

  mutable std::mutex usedMu_;
  // used_ maps the MAC of each claimed token to its expiry: the MAC names a token whatever
  // its spelling, and a token past its expiry fails Verify, so its entry can go.
  mutable std::map<std::string, int64_t> used_;
};

// CanonicalToken is the one spelling of a token that every accepted spelling decodes to
// (the expiry without sign or leading zeros, the MAC in lower case): an issued token is
// its own canonical form. Text not shaped like a token comes back unchanged.
std::string CanonicalToken(std::string_view token);

// NewConfirmer makes the process's Confirmer: a 32-byte key from RandomBytes (the process
// ends if the random source fails), the system clock and a life of 600 seconds.
std::shared_ptr<const Confirmer> NewConfirmer();

// MinConfirmKeyBytes is the shortest key ConfirmerFromKey takes.
inline constexpr size_t MinConfirmKeyBytes = 32;

// ConfirmerFromKey makes the Confirmer of a server whose replicas share one key: `keyText`
// with white space trimmed from both ends (as a key file is read), the system clock and a
// life of 600 seconds. Every replica made from the same text accepts the others' tokens;
// each keeps its own record of used ones. Errors: a key shorter than MinConfirmKeyBytes
// (the text says how long it is, never what it holds).
base::Result<std::shared_ptr<const Confirmer>> ConfirmerFromKey(std::string_view keyText);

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
