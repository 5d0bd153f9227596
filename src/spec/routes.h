#pragma once

// The version and routes of a served OpenAPI document, read without building its tree,
// for the drift check. Uses base only.

#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace torv::spec {

// Routes is what comparing a served document with the pinned one needs: its version and the
// route of each operation.
struct Routes {
  std::string Version;
  std::set<std::pair<std::string, std::string>> Operations;  // (upper-case method, path)

  bool Has(std::string_view method, std::string_view path) const;
};

// ScanRoutes reads a document's version and operations as Parse would see them (the same
// grammar, the last of a key given twice, the same refusals, an operationId used twice
// included) without building its tree: a served document is as large as the pinned one and
// only its routes are wanted. Errors: where Parse fails.
base::Result<Routes> ScanRoutes(std::string_view data);

}  // namespace torv::spec
