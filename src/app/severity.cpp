#include "app/severity.h"

namespace torv::app {

loglib::Severity severity(std::string_view level) {
  if (level == "trace") return loglib::SeverityTrace;
  if (level == "debug") return loglib::SeverityDebug;
  if (level == "warning") return loglib::SeverityWarning;
  if (level == "error") return loglib::SeverityError;
  return loglib::SeverityInfo;
}

}  // namespace torv::app
