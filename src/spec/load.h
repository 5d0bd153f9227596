#pragma once

// The pinned OpenAPI document and the reason-code page built into the program, and what
// start-up knows of the document without parsing it. Uses base and the document model.

#include <memory>
#include <string_view>

#include "base/error.h"
#include "spec/document.h"

namespace torv::spec {

// Embedded is the pinned OpenAPI document, byte for byte as built into the program.
std::string_view Embedded();

// ReasonCodes is the built-in reason-code page (markdown), byte for byte.
std::string_view ReasonCodes();

// PinnedVersion is the pinned document's "info" → "version", worked out when the program
// was built: start-up needs it without parsing the document.
std::string_view PinnedVersion();

// PinnedHasRoute reports whether the pinned document has an operation at the upper-cased
// `method` and `path` exactly as written there, like Load()->ByRoute, without parsing it.
bool PinnedHasRoute(std::string_view method, std::string_view path);

// Load parses Embedded once, on the first call from whichever thread comes first, and
// returns the same document or the same error on every call. Thread-safe.
base::Result<std::shared_ptr<const Document>> Load();

}  // namespace torv::spec
