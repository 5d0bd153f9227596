#include "utilz/canonjson.h"

namespace torv::utilz {

base::Result<std::string> CanonicalJSON(const base::JSON& value) {
  // The round trip through text is what makes equal values equal: whatever number types
  // the caller's tree holds (int, unsigned, double), reading them back gives doubles only.
  auto text = base::EncodeJSON(value);
  if (!text) return base::Fail(text.error());
  auto generic = base::ParseJSON(*text);
  if (!generic) return base::Fail(generic.error());
  return base::EncodeJSON(*generic, {.indent = false, .escapeHTML = true});
}

}  // namespace torv::utilz
