// libFuzzer target: any answer body through parseAPIError, then every way an APIError is
// shown. The first two bytes pick the status (400..999), the rest is the body. A server or
// a proxy in front of it may answer anything, so none of this may crash. Checks: Error()
// starts with "HTTP <status>"; an unreadable body is kept trimmed and short; WriteJSON
// gives one JSON object that parses back with the same status, code and message (invalid
// UTF-8 aside); the typed error carries the value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "client/errors.h"

namespace {

using namespace torv;

// sameText compares a text with its JSON round trip; invalid UTF-8 is replaced on the way.
bool sameText(const base::JSON& obj, const char* key, const std::string& want) {
  auto it = obj.find(key);
  if (want.empty()) return it == obj.end();
  if (it == obj.end() || !it->is_string()) return false;
  return !base::ValidUTF8(want) || it->get<std::string>() == want;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int status = 400 + ((data[0] << 8) | data[1]) % 600;
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  const client::APIError e = client::parseAPIError(status, body);
  if (e.Status != status) std::abort();
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) {
    // Not an error record: the body itself is the message, cut to a few hundred bytes.
    if (e.Message.size() > 500 || !e.Code.empty() || !e.Errors.empty()) std::abort();
    if (body.find(e.Message) == std::string_view::npos) std::abort();
  }

  const std::string text = e.Error();
  if (!text.starts_with(fmt::format("HTTP {}", status))) std::abort();

  base::JSONWriter w;
  e.WriteJSON(w);
  if (w.Err()) std::abort();
  auto back = base::ParseJSON(w.Text());
  if (!back || !back->is_object()) std::abort();
  const auto st = back->find("status");
  if (st == back->end() || !st->is_number() || st->get<double>() != status) std::abort();
  if (!sameText(*back, "code", e.Code) || !sameText(*back, "message", e.Message)) std::abort();
  const auto errs = back->find("errors");
  if (e.Errors.empty() != (errs == back->end())) std::abort();
  if (!e.Errors.empty() && (!errs->is_array() || errs->size() != e.Errors.size())) std::abort();

  const base::Error err = e.ToError();
  if (err.Text() != text) std::abort();
  const client::APIError* got = client::AsAPIError(err);
  if (got == nullptr || got->Status != status || got->Code != e.Code || !e.Is(err)) std::abort();
  return 0;
}
