#include "utilz/hash.h"

#include <openssl/evp.h>

#include "base/text.h"
#include "utilz/internal/fatal.h"

namespace torv::utilz {

std::string SHA256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest only fails when OpenSSL cannot set up SHA-256 at all (no provider, out of
  // memory); a digest that silently came out empty would make every argument digest equal.
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    internal::fatal("sha256 is not available from openssl");
  }
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

}  // namespace torv::utilz
