#pragma once

// SHA-256 as the argument digests use it. Depends on base only (and OpenSSL).

#include <string>
#include <string_view>

namespace torv::utilz {

// SHA256Hex is the SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string SHA256Hex(std::string_view data);

}  // namespace torv::utilz
