#pragma once

// The program's version, build time and commit, stamped at build time, and the user agent
// made of them. Depends on nothing of ours.

#include <string>

namespace torv::version {

// Version is the release number; also the MCP server's version and part of the user agent.
extern const char* const Version;
// BuildTime is the UTC time the source was committed (or SOURCE_DATE_EPOCH) in RFC 3339 form
// with the suffix Z; not the clock of the build, so a rebuild gives the same bytes.
extern const char* const BuildTime;
// Commit is the short source revision (seven lower-case hexadecimal digits) of the git checkout
// that was built.
// Without git history (a source archive) the two are the fixed values of the configuration,
// TORV_BUILD_TIME and TORV_COMMIT.
extern const char* const Commit;

// UserAgent returns "torv-mcp/" followed by Version.
std::string UserAgent();

}  // namespace torv::version
