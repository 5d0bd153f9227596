/*
 * Gives access to the texts and route index built into the program, and parses the embedded
 * document on demand. Version and route lookups read the index alone; only Load pays for parsing.
 */
#include "spec/load.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace torv::embedded {
extern const std::string_view spec_openapi;
extern const std::string_view spec_reason_codes;
// Written by torv-specindex from the same document: its routes ("METHOD path") in byte order.
extern const std::string_view spec_pinned_version;
extern const std::string_view spec_pinned_routes[];
extern const std::size_t spec_pinned_route_count;
}  // namespace torv::embedded

namespace torv::spec {

std::string_view Embedded() { return embedded::spec_openapi; }

std::string_view ReasonCodes() { return embedded::spec_reason_codes; }

std::string_view PinnedVersion() { return embedded::spec_pinned_version; }

bool PinnedHasRoute(std::string_view method, std::string_view path) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  // Entries have the form "GET /path", and the binary search relies on their byte order.
  key.append(method).append(1, ' ').append(path);
  const std::string_view* begin = embedded::spec_pinned_routes;
  const std::string_view* end = begin + embedded::spec_pinned_route_count;
  return std::binary_search(begin, end, std::string_view(key));
}

base::Result<std::shared_ptr<const Document>> Load() {
  static std::once_flag once;
  static base::Result<std::shared_ptr<const Document>> loaded;
  // Concurrent first callers wait here until parsing ends; a failed parse is kept too, not
  // retried.
  std::call_once(once, [] { loaded = Parse(Embedded()); });
  return loaded;
}

}  // namespace torv::spec
