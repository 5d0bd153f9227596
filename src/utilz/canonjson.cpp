#include "utilz/canonjson.h"

#include "base/jsonstream.h"

namespace torv::utilz {

base::Result<std::string> CanonicalJSON(const base::JSON& value) {
  // Reading the encoder's text back is what makes equal values equal: whatever number types
  // the caller's tree holds (int, unsigned, double), the canonicaliser reads doubles only,
  // and it writes the parsed value's text without building that value.
  auto text = base::EncodeJSON(value);
  if (!text) return base::Fail(text.error());
  std::string out;
  out.reserve(text->size());
  if (auto err = base::AppendCanonicalJSON(out, *text, /*escapeHTML=*/true)) return base::Fail(err);
  return out;
}

}  // namespace torv::utilz
