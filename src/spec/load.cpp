#include "spec/load.h"

#include <mutex>

namespace torv::embedded {
extern const std::string_view spec_openapi;
extern const std::string_view spec_reason_codes;
}  // namespace torv::embedded

namespace torv::spec {

std::string_view Embedded() { return embedded::spec_openapi; }

std::string_view ReasonCodes() { return embedded::spec_reason_codes; }

base::Result<std::shared_ptr<const Document>> Load() {
  static std::once_flag once;
  static base::Result<std::shared_ptr<const Document>> loaded;
  std::call_once(once, [] { loaded = Parse(Embedded()); });
  return loaded;
}

}  // namespace torv::spec
