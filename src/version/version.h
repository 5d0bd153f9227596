#pragma once

#include <string>

namespace torv::version {

// Version is the release number; also the MCP server's version and part of the user agent.
extern const char* const Version;
// BuildTime is the UTC time of the build in RFC 3339 form with the suffix Z.
extern const char* const BuildTime;
// Commit is the short source revision (seven lower-case hexadecimal digits).
extern const char* const Commit;

// UserAgent returns "torv-mcp/" followed by Version.
std::string UserAgent();

}  // namespace torv::version
