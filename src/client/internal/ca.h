#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "base/error.h"

namespace torv::client::internal {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct X509StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// trustStore is a store of the system's trusted roots (the hashed folder libcurl would use,
// searched during handshakes, or else its bundle file; none when they cannot be loaded)
// plus `extra`. nullptr when OpenSSL fails. The
// store is thread-safe to share between TLS contexts.
X509StorePtr trustStore(const std::vector<X509Ptr>& extra);

// trustStoreAt is trustStore with the system's bundle `file` and folder `dir` given (either
// may be nullptr). A folder with subject-hash links is searched during handshakes and the
// file is then not read; otherwise both are loaded whole.
X509StorePtr trustStoreAt(const char* file, const char* dir, const std::vector<X509Ptr>& extra);

// MaxCAFileBytes bounds a CA file: the system's whole bundle of roots is well under 1 MiB,
// and a path such as /dev/zero must give an error rather than exhaust memory.
inline constexpr size_t MaxCAFileBytes = size_t(16) << 20;

// readFile reads a whole file of at most MaxCAFileBytes; errors read like "open /x: no such
// file or directory", "read /x: file too large".
base::Result<std::string> readFile(const std::string& path);

// parsePEMCertificates decodes every CERTIFICATE block of a PEM text, skipping other blocks
// and certificates that do not parse.
std::vector<X509Ptr> parsePEMCertificates(const std::string& pem);

// loadCACertificates reads the PEM file `path`: "reading the CA certificate: ..." when it
// cannot be read, "the CA certificate file holds no PEM certificate" when it has none.
base::Result<std::vector<X509Ptr>> loadCACertificates(const std::string& path);

}  // namespace torv::client::internal
