/*
 * Keeps a small certificate authority, and a server certificate signed by it, on disk as four PEM
 * files. EnsureCertificates loads the files and cross-checks them; if one check fails it builds a
 * whole new set, authority included. The new set is generated, signed and encoded in memory first,
 * and only then goes through WriteFileAtomic one file at a time. OpenSSL objects are held in
 * unique_ptr handles, and a failed step becomes a base::Error built from the OpenSSL error queue.
 */
#include "sandbox/tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace torv::sandbox {

namespace {

// One deleter serves the four handle types: overload resolution picks the matching OpenSSL free
// function from the pointer type.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using X509Ptr = std::unique_ptr<X509, Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using BIOPtr = std::unique_ptr<BIO, Free>;
using BNPtr = std::unique_ptr<BIGNUM, Free>;

// Reports the oldest entry in this thread's OpenSSL error queue and drops the rest, so that a
// later failure cannot be blamed on a stale entry. With an empty queue the text is just the step
// and "failed".
base::Error sslError(std::string_view step) {
  unsigned long code = ERR_get_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::Error::New(fmt::format("{}: {}", step, code != 0 ? buf : "failed"));
}

// A file that cannot be opened reads as an empty string, which the PEM readers then turn into a
// null handle. Reading stops at 1 MiB, so the callers' casts of the size to int cannot overflow.
std::string readFile(const std::string& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1 << 20)) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Returns null when the file is missing or holds no certificate. The BIO reads directly from `pem`
// without copying it, so the string has to outlive the parse.
X509Ptr loadCert(const std::string& path) {
  std::string pem = readFile(path);
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr loadKey(const std::string& path) {
  std::string pem = readFile(path);
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// stillValid: the certificate is usable now and for at least another day.
bool stillValid(X509* cert) {
  // X509_cmp_time and X509_cmp_current_time return 0 for a time they cannot read, and 0 fails both
  // comparisons below, so a malformed date counts as not valid.
  time_t tomorrow = std::time(nullptr) + 24 * 3600;
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
         X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0;
}

// The handles are tested first and && stops at the first failure, so no null reaches the OpenSSL
// checks. Matching each key to its certificate also catches a mixed set, such as a new key beside
// an old certificate.
bool reusable(const TLSFiles& f) {
  X509Ptr ca = loadCert(f.caCert), srv = loadCert(f.serverCert);
  KeyPtr caKey = loadKey(f.caKey), srvKey = loadKey(f.serverKey);
  bool ok = ca && srv && caKey && srvKey && X509_check_private_key(ca.get(), caKey.get()) == 1 &&
            X509_check_private_key(srv.get(), srvKey.get()) == 1 &&
            X509_verify(srv.get(), caKey.get()) == 1 && stillValid(ca.get()) && stillValid(srv.get()) &&
            X509_check_ip_asc(srv.get(), "127.0.0.1", 0) == 1 &&
            X509_check_ip_asc(srv.get(), "::1", 0) == 1 &&
            X509_check_host(srv.get(), "localhost", 0, 0, nullptr) == 1;
  // Failed loads and checks leave entries in the error queue; without this, sslError in create
  // could report one of them as its own cause.
  ERR_clear_error();
  return ok;
}

// The context gives OpenSSL both certificates, because some values are computed from them: "hash"
// comes from the public key of `cert`, and "keyid:always" copies the subject key identifier of
// `issuer`, which must already have one.
base::Error addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return sslError(fmt::format("certificate extension {}", value));
  // X509_add_ext stores a copy, so `ext` is still owned here and must be freed. Position -1
  // appends.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// Builds an unsigned certificate holding version, serial, dates, key and subject. The caller still
// has to set the issuer, add extensions and sign.
base::Result<X509Ptr> newCert(EVP_PKEY* key, const char* commonName, long days) {
  X509Ptr cert(X509_new());
  if (!cert) return base::Fail(sslError("X509_new"));
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return base::Fail(sslError("RAND_bytes"));
  serial[0] &= 0x7f;  // a positive serial number
  BNPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) {
    return base::Fail(sslError("certificate serial"));
  }
  // Starting an hour in the past lets a client whose clock runs slightly behind accept a fresh
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This pointer belongs to the certificate, so the entries are added in place and nothing is
  // freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("torv-sandbox"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  return cert;
}

base::Result<std::string> certPEM(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return base::Fail(sslError("PEM_write_bio_X509"));
  char* data = nullptr;
  // The BIO only lends its buffer, so the bytes are copied into the result before the BIO is
  // freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The null cipher writes the key unencrypted, so on disk only the 0600 file mode that create asks
// for restricts who can read it.
base::Result<std::string> keyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail(sslError("PEM_write_bio_PrivateKey"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

base::Error create(const TLSFiles& f) {
  KeyPtr caKey(EVP_EC_gen("P-256")), srvKey(EVP_EC_gen("P-256"));
  if (!caKey || !srvKey) return sslError("generating an EC P-256 key");

  auto ca = newCert(caKey.get(), "torv-sandbox local authority", 3650);
  if (!ca) return ca.error();
  // The authority is self-signed, so its issuer is its own subject. pathlen:0 below lets it sign
  // end certificates but no further authority.
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto err = addExt(ca->get(), ca->get(), nid, value)) return err;
  }
  // The signature covers names and extensions, so signing has to come after all of them are set.
  if (X509_sign(ca->get(), caKey.get(), EVP_sha256()) == 0) return sslError("signing the authority");

  // The server certificate runs out long before the authority's 3650 days. Its expiry makes
  // reusable fail, which replaces the authority too, so clients then need the new ca.pem.
  auto srv = newCert(srvKey.get(), "localhost", 397);
  if (!srv) return srv.error();
  X509_set_issuer_name(srv->get(), X509_get_subject_name(ca->get()));
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto err = addExt(srv->get(), ca->get(), nid, value)) return err;
  }
  if (X509_sign(srv->get(), caKey.get(), EVP_sha256()) == 0) return sslError("signing the server certificate");

  auto caPem = certPEM(ca->get());
  auto srvPem = certPEM(srv->get());
  auto caKeyPem = keyPEM(caKey.get());
  auto srvKeyPem = keyPEM(srvKey.get());
  // All four texts are checked before the first write, so an encoding failure leaves the old files
  // untouched.
  for (auto* r : {&caPem, &srvPem, &caKeyPem, &srvKeyPem}) {
    if (!*r) return r->error();
  }
  // Keys first: a reader that finds the certificates finds their keys too.
  if (auto e = WriteFileAtomic(f.caKey, *caKeyPem, 0600)) return e;
  if (auto e = WriteFileAtomic(f.serverKey, *srvKeyPem, 0600)) return e;
  if (auto e = WriteFileAtomic(f.serverCert, *srvPem, 0644)) return e;
  return WriteFileAtomic(f.caCert, *caPem, 0644);
}

}  // namespace

base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  // The process id keeps two processes from sharing a temporary file, and staying in the same
  // directory keeps the rename within one file system.
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Error::New(fmt::format("writing {}: {}", tmp, std::strerror(errno)));
  ::fchmod(fd, mode);  // the umask must not widen or narrow what we asked for
  size_t off = 0;
  // write may accept only part of the data, so the loop goes on from `off`. A call interrupted by
  // a signal is repeated.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close and unlink may overwrite it.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error::New(fmt::format("writing {}: {}", tmp, std::strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so it is checked before the rename puts the new file
  // in place.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Error::New(fmt::format("writing {}: {}", path, std::strerror(e)));
  }
  return {};
}

base::Result<TLSFiles> EnsureCertificates(const std::string& dir) {
  // The initializers follow the field order of TLSFiles: certificate before key, authority before
  // server.
  TLSFiles f{dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (reusable(f)) return f;
  if (auto err = create(f)) return base::Fail(base::Wrap(err, "creating the certificate authority"));
  return f;
}

}  // namespace torv::sandbox
