#include "version/version.h"

namespace torv::version {

const char* const Version = TORV_VERSION;
const char* const BuildTime = TORV_BUILD_TIME;
const char* const Commit = TORV_COMMIT;

std::string UserAgent() { return std::string("torv-mcp/") + Version; }

}  // namespace torv::version
