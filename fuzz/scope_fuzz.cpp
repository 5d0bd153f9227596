// libFuzzer target: any answer of the token-scope call through decodeScope, then the
// decision of every row of the tool table. The scope comes from the server, so a malformed
// or hostile one must be refused or read, never crash. Checks: the adapter's read-only
// switch and the scope's readOnly only ever narrow; no tool of the other plane and no write
// tool under a read-only scope is offered; Allowed agrees with Allows; expiresAt written
// back as RFC 3339 reads again to the same second and offset. Inputs that are not an object
// go to parseRFC3339 as well, with the same round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tooldef/tooldef.h"
#include "tools/scopes.h"

namespace {

using namespace torv;

void roundTrip(const tools::DateTime& t) {
  const std::string text = t.RFC3339();
  auto again = tools::parseRFC3339(text);
  if (!again || again->UnixSeconds != t.UnixSeconds || again->OffsetSeconds != t.OffsetSeconds ||
      again->Nanos != 0 || again->RFC3339() != text) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.starts_with('{')) {
    if (auto t = tools::parseRFC3339(input)) {
      if (t->Nanos < 0 || t->Nanos > 999999999) std::abort();
      roundTrip(*t);
    }
  }

  auto scope = tools::decodeScope(input);
  if (!scope) {
    if (scope.error().Text().empty()) std::abort();
    return 0;
  }
  roundTrip(scope->ExpiresAt);

  const auto& table = tooldef::Table();
  const std::string plane = scope->PlanePath();
  size_t offered[2] = {0, 0};
  for (const auto& def : table) {
    const bool rw = scope->Allows(false, def);
    const bool ro = scope->Allows(true, def);
    if (ro && !rw) std::abort();
    if (rw && def.Plane != plane) std::abort();
    if (ro && def.Writes()) std::abort();
    if (rw && scope->ReadOnly && def.Writes()) std::abort();
    if (rw && def.Kind == "service" && !scope->ServiceActions) std::abort();
    offered[0] += rw;
    offered[1] += ro;
  }
  const auto all = scope->Allowed(table, false);
  const auto reads = scope->Allowed(table, true);
  if (all.size() != offered[0] || reads.size() != offered[1]) std::abort();
  for (const auto& def : reads) {
    if (!scope->Allows(true, def)) std::abort();
  }
  return 0;
}
