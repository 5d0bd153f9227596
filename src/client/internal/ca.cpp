#include "client/internal/ca.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <dirent.h>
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

namespace {

// isHashedDir reports whether `dir` holds at least one link named after a subject hash
// ("1a2b3c4d.0", as c_rehash and update-ca-certificates write them): only then can OpenSSL
// find a root there by the subject it needs.
bool isHashedDir(const char* dir) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir));
  if (!d) return false;
  while (const dirent* e = ::readdir(d.get())) {
    const char* n = e->d_name;
    size_t len = std::strlen(n);
    if (len < 10 || n[8] != '.') continue;
    bool ok = true;
    for (size_t i = 0; i < len && ok; i++) {
      char c = n[i];
      if (i < 8) ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      else if (i > 8) ok = c >= '0' && c <= '9';
    }
    if (ok) return true;
  }
  return false;
}

// Roots found in the hashed folder join the shared store during a handshake, so the
// extension caches of those roots are filled then, not before the store is shared. Every
// path by which a verification reaches the store's certificates (issuer and certificate
// look-ups, where those caches are filled) goes through this lock, so a root is complete
// before any other thread can see it.
std::mutex lookupMu;

int lockedGetIssuer(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  std::lock_guard lock(lookupMu);
  return X509_STORE_CTX_get1_issuer(issuer, ctx, x);
}

STACK_OF(X509)* lockedLookupCerts(X509_STORE_CTX* ctx, const X509_NAME* name) {
  std::lock_guard lock(lookupMu);
  return X509_STORE_CTX_get1_certs(ctx, name);
}

}  // namespace

X509StorePtr trustStoreAt(const char* file, const char* dir, const std::vector<X509Ptr>& extra) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // Either may be missing on a given system; what loads is the system's trust. The system
  // keeps its bundle file and its hashed folder from the same list of roots; parsing the
  // ~140 roots of the file costs tens of milliseconds at every start, while the folder lets
  // a handshake read the one root it needs. So the file is read only when there is no
  // hashed folder to look in.
  if (dir && isHashedDir(dir)) {
    X509_STORE_load_path(store.get(), dir);
    X509_STORE_set_get_issuer(store.get(), &lockedGetIssuer);
    X509_STORE_set_lookup_certs(store.get(), &lockedLookupCerts);
  } else {
    if (file) X509_STORE_load_file(store.get(), file);
    if (dir) X509_STORE_load_path(store.get(), dir);
  }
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

X509StorePtr trustStore(const std::vector<X509Ptr>& extra) {
  CURL* probe = curl_easy_init();
  if (!probe) return nullptr;
  char* file = nullptr;
  char* dir = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &file);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &dir);
  // The strings belong to the handle: copied before it goes.
  std::string f = file ? file : "", d = dir ? dir : "";
  curl_easy_cleanup(probe);
  return trustStoreAt(file ? f.c_str() : nullptr, dir ? d.c_str() : nullptr, extra);
}

base::Result<std::vector<X509Ptr>> loadCACertificates(const std::string& path) {
  auto pem = readFile(path);
  if (!pem) return base::Fail(base::Wrap(pem.error(), "reading the CA certificate"));
  auto certs = parsePEMCertificates(*pem);
  if (certs.empty()) return base::Fail("the CA certificate file holds no PEM certificate");
  return certs;
}

}  // namespace torv::client::internal
