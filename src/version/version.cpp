#include "version/version.h"

namespace torv::version {

// BuildTime and Commit are defined in the source generated at build time (version_stamp.cpp).
const char* const Version = TORV_VERSION;

std::string UserAgent() { return std::string("torv-mcp/") + Version; }

}  // namespace torv::version
