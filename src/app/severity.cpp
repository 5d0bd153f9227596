#include "app/severity.h"

namespace torv::app {

int severity(std::string_view level) {
  if (level == "trace") return 1;
  if (level == "debug") return 2;
  if (level == "warning") return 4;
  if (level == "error") return 5;
  return 3;
}

}  // namespace torv::app
