#pragma once

// Secure random bytes, and the process's end when none can be had. Depends on base only
// (and OpenSSL).

#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace torv::utilz {

// RandomBytes returns n fresh bytes from the system's secure random source; it ends the
// process (see mustRandom) rather than return predictable bytes.
std::string RandomBytes(size_t n);

// mustRandom fills `buf` from the secure random source, or ends the process with
// "utilz: <source> failed, refusing to substitute a predictable value: <error>".
void mustRandom(std::span<unsigned char> buf);

// godebugValue finds `key` in a comma-separated list of name=value items; the last
// match wins. Returns the value and whether the key was present.
std::pair<std::string, bool> godebugValue(std::string_view list, std::string_view key);

}  // namespace torv::utilz
