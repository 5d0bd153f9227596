#include "client/internal/ca.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace torv::client::internal {

namespace {

// The reasons read like the rest of our messages: lower case, no trailing period.
std::string osReason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct FD {
  int fd;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Result<std::string> readFile(const std::string& path) {
  FD f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (f.fd < 0) return base::Fail(fmt::format("open {}: {}", path, osReason(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("read {}: {}", path, osReason(errno)));
    if (n == 0) return out;
    if (static_cast<size_t>(n) > MaxCAFileBytes - out.size()) {
      return base::Fail(fmt::format("read {}: {}", path, osReason(EFBIG)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::vector<X509Ptr> parsePEMCertificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return certs;  // no real CA file is this large
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Like other TLS stacks' "append certificates from PEM": only plain CERTIFICATE
    // blocks without headers count.
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len)) certs.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the loop ends on "no start line"; leave no stale error behind
  return certs;
}

namespace {

// OpenSSL decodes a certificate's extensions on first use and caches them in the shared
// X509 object behind a lock-free "already done" check. Every verifying thread shares
// these roots, so the first handshakes would race to fill that cache; filling it here,
// before the store is shared, leaves the roots read-only from then on.
void warmExtensionCaches(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert) X509_check_purpose(cert, -1, 0);
  }
  ERR_clear_error();
}

}  // namespace

X509StorePtr trustStore(const std::vector<X509Ptr>& extra) {
  X509StorePtr store(X509_STORE_new());
  CURL* probe = curl_easy_init();
  if (!store || !probe) {
    if (probe) curl_easy_cleanup(probe);
    return nullptr;
  }
  char* file = nullptr;
  char* dir = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
  // Either may be missing on a given system; what loads is the system's trust.
  if (file) X509_STORE_load_file(store.get(), file);
  if (dir) X509_STORE_load_path(store.get(), dir);
  curl_easy_cleanup(probe);
  ERR_clear_error();
  for (const auto& cert : extra) {
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  warmExtensionCaches(store.get());
  return store;
}

base::Result<std::vector<X509Ptr>> loadCACertificates(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return base::Fail(base::Wrap(pem.error(), "reading the CA certificate"));
  auto certs = parsePEMCertificates(*pem);
  if (certs.empty()) return base::Fail("the CA certificate file holds no PEM certificate");
  return certs;
}

}  // namespace torv::client::internal
