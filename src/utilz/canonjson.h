#pragma once

// The canonical JSON text of a value built in code (digests, confirmation binding).
// Depends on base only.

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace torv::utilz {

// CanonicalJSON is a stable text of `value`: compact, object keys in byte order at every
// depth, numbers as doubles in their shortest form, "<", ">" and "&" escaped. Equal values
// written differently give equal texts. Thread-safe.
base::Result<std::string> CanonicalJSON(const base::JSON& value);

}  // namespace torv::utilz
