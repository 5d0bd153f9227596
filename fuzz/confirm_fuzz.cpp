// libFuzzer target: confirm tokens. The input is split at NUL bytes into a token, a tool
// name, the arguments (JSON; anything else counts as no arguments) and an ETag. The confirm
// argument comes from the model, so Verify sees anything. Checks: Verify never crashes and
// refuses only with its two texts (or a digest error); it accepts only what this Confirmer
// itself issued for these arguments; a token issued for the input's tool, arguments and
// ETag verifies and gives the ETag back, also with "confirm" among the arguments and through
// the last second of its life, and is refused for another tool, other arguments and after
// it expired.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "tools/confirm.h"

namespace {

using namespace torv;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2026-11-04T15:27:59.750Z: a fraction, so the whole-second expiry is exercised.
const system_clock::time_point kNow = system_clock::time_point(1'793'806'079s) + 750ms;
const std::string kKey = "fuzz-key-0123456789abcdef-fuzz-k";

const tools::Confirmer& at(system_clock::time_point t) {
  static const tools::Confirmer now(kKey, [] { return kNow; }, 600s);
  static const tools::Confirmer lastMoment(kKey, [] { return kNow + 600s + 249ms; }, 600s);
  static const tools::Confirmer expired(kKey, [] { return kNow + 600s + 250ms; }, 600s);
  if (t == kNow) return now;
  return t < kNow + 600s + 250ms ? lastMoment : expired;
}

bool refusal(const base::Error& err) {
  const std::string& t = err.Text();
  return t == tools::ForeignTokenText || t == tools::MismatchText || t.starts_with("canonical arguments: ");
}

bool mismatch(const base::Result<std::string>& r) { return !r && r.error().Text() == tools::MismatchText; }

// canonical writes a token the way Issue does: the expiry without sign or leading zeros,
// the MAC in lower-case hex. Verify reads those two parts more loosely.
std::string canonical(std::string_view token) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.emplace_back(token.substr(start, dot - start));
  }
  parts.emplace_back(token.substr(start));
  if (parts.size() != 4) return std::string(token);
  parts[1] = std::to_string(std::strtoll(parts[1].c_str(), nullptr, 10));
  for (char& c : parts[3]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return parts[0] + "." + parts[1] + "." + parts[2] + "." + parts[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view piece[4];
  for (auto& p : piece) {
    const size_t nul = input.find('\0');
    p = input.substr(0, nul);
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  const std::string_view token = piece[0], tool = piece[1], etag = piece[3];
  base::JSON args = base::ParseJSON(piece[2]).value_or(base::JSON());

  const tools::Confirmer& c = at(kNow);
  auto verified = c.Verify(token, tool, args);
  if (!verified) {
    if (!refusal(verified.error())) std::abort();
  } else {
    // Nothing outside this Confirmer knows the key: whatever it accepts, it issued.
    auto again = c.Issue(tool, args, *verified);
    if (!again || canonical(token) != again->token) std::abort();
  }

  auto issued = c.Issue(tool, args, etag);
  if (!issued) {
    if (!refusal(issued.error())) std::abort();
    return 0;
  }
  if (issued->expiresAt != kNow + 600s) std::abort();
  const std::string& t = issued->token;
  auto ok = c.Verify(t, tool, args);
  if (!ok || *ok != etag) std::abort();
  auto last = at(kNow + 600s).Verify(t, tool, args);
  if (!last || *last != etag) std::abort();
  if (!mismatch(at(kNow + 601s).Verify(t, tool, args))) std::abort();
  if (!mismatch(c.Verify(t, std::string(tool) + "x", args))) std::abort();

  if (args.is_null() || args.is_object()) {
    base::JSON withConfirm = args.is_null() ? base::JSON::object() : args;
    withConfirm["confirm"] = t;
    auto same = c.Verify(t, tool, withConfirm);
    if (!same || *same != etag) std::abort();
    base::JSON other = withConfirm;
    other["\x01other"] = true;
    if (!mismatch(c.Verify(t, tool, other))) std::abort();
  } else if (!mismatch(c.Verify(t, tool, base::JSON::object({{"value", args}})))) {
    std::abort();
  }
  return 0;
}
