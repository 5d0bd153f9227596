#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "tooldef/tooldef.h"

namespace torv::tools {

// DateTime is an instant read from an RFC 3339 text, keeping the offset it was written
// with. The zero value is 0001-01-01T00:00:00Z, the value of an absent "expiresAt".
struct DateTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t UnixSeconds = kZeroUnix;  // the instant, whole seconds since 1970 UTC
  int32_t Nanos = 0;                // fraction of the second, 0..999999999
  int32_t OffsetSeconds = 0;        // the offset east of UTC the text carried; 0 for "Z"

  // IsZero reports whether this is 0001-01-01T00:00:00Z.
  bool IsZero() const { return UnixSeconds == kZeroUnix && Nanos == 0; }
  // RFC3339 is the instant in its own offset, to the second: "Z" when the offset is 0,
  // otherwise "+hh:mm" or "-hh:mm", e.g. 2026-12-31T23:59:59Z.
  std::string RFC3339() const;
};

// parseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" with every field in
// range (a fraction beyond nine digits is cut). Errors: "not an RFC 3339 date-time: %q".
base::Result<DateTime> parseRFC3339(std::string_view text);

// Scope is the token's effective scope as the server reports it. A snapshot: never
// changed once decoded, shared read-only between threads.
struct Scope {
  std::string TokenID;               // "tokenId"
  std::string Name;                  // "name"
  std::string Plane;                 // "plane": "sa" or "admin", as the server writes it
  std::string VSite;                 // "vsite"
  std::string Owner;                 // "owner"
  bool ReadOnly = false;             // "readOnly"
  std::vector<std::string> View;     // "view"
  std::vector<std::string> Edit;     // "edit"
  bool ServiceActions = false;       // "serviceActions"
  DateTime ExpiresAt;                // "expiresAt"

  // PlanePath is the plane as the API paths write it: "adm" for "admin", else Plane.
  std::string PlanePath() const;
  // Allows decides whether the tool `def` is offered under this scope; `readOnly` is the
  // adapter's own switch and can only narrow. Never fails: unknown kinds and other planes
  // are refused.
  bool Allows(bool readOnly, const tooldef::ToolDef& def) const;
  // Allowed is the rows of `defs` that Allows admits, in their order.
  std::vector<tooldef::ToolDef> Allowed(std::span<const tooldef::ToolDef> defs, bool readOnly) const;
};

// decodeScope reads a Scope from a JSON text the way a JSON reader fills a record: member
// names match fields without regard to ASCII case, unknown members are ignored, absent or
// null members leave the field empty. Errors: a text that is not JSON or not an object, a
// member of the wrong type, an "expiresAt" that is not an RFC 3339 date-time.
base::Result<Scope> decodeScope(std::string_view text);

// OtherPlane is the payload of FetchScope's error for a token of the other plane: the plane
// as the server wrote it.
struct OtherPlane {
  std::string plane;
};

// FetchScope asks the server for the token's scope (GET /<plane>/automation-tokens/self).
// Errors: the client's errors unchanged; "reading the token scope: %w" for an answer that
// is not a scope; "the server says the token belongs to plane %q, the adapter was started
// for %q" (carrying OtherPlane) when the token is of the other plane. Keeps no state; any thread.
base::Result<std::shared_ptr<const Scope>> FetchScope(const base::Context& ctx, const client::Client& client,
                                                       std::string_view plane);

// goQuote writes `s` in double quotes with backslash escapes for quotes, backslashes,
// control and invisible characters and bytes that are not UTF-8 (the %q of messages).
std::string goQuote(std::string_view s);

}  // namespace torv::tools
