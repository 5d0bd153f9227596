/*
 * Builds a throwaway certificate authority and a server certificate for tests, using OpenSSL at
 * run time. The constructor makes a temporary folder, generates a key for each party, self-signs
 * the authority, has it sign the server certificate, and writes three PEM files. The authority's
 * private key stays in memory and is never written. Each OpenSSL object sits in an owning pointer,
 * and failures caught by the shared check leave as exceptions.
 */
#include "support/pki.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace torv::testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "generating a key");
  return k;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extension values are computed from these two certificates: "hash" digests the subject's
  // public key, and "keyid" copies the issuer's key identifier. Both must therefore be filled in
  // far enough before the call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "making an extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// makeCert signs a certificate for `key` with `signer`; a null issuer makes it self-signed.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* signer, bool ca) {
  Cert c(X509_new());
  check(c != nullptr, "allocating a certificate");
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "making a serial number");
  // Clearing the top bit keeps the serial within 16 bytes when encoded: a first byte of 0xff
  // becomes 0x7f, where DER would otherwise put a zero byte in front to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  // This must follow setting the public key and precede the authority identifier. A self-signed
  // certificate is its own issuer, so the next call reads the identifier added here.
  addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  addExt(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  check(X509_sign(c.get(), signer, EVP_sha256()) > 0, "signing a certificate");
  return c;
}

void writeFile(const std::string& path, auto&& write) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "creating a PEM file");
  bool ok = write(f) == 1;
  // Closing comes first in the expression so that it happens even after a failed write. Buffered
  // bytes may reach the disk only at this point, so its result counts too.
  ok = std::fclose(f) == 0 && ok;
  check(ok, "writing a PEM file");
}

}  // namespace

TestPKI::TestPKI() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torv-pki-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string holds the real folder name only
  // after this call.
  check(mkdtemp(tmpl.data()) != nullptr, "creating a temporary folder");
  dir_ = tmpl;
  caFile_ = dir_ + "/ca.pem";
  certFile_ = dir_ + "/server.pem";
  keyFile_ = dir_ + "/server.key";

  Key caKey = newKey();
  Cert ca = makeCert(caKey.get(), "torv test authority", nullptr, caKey.get(), true);
  Key serverKey = newKey();
  Cert server = makeCert(serverKey.get(), "localhost", ca.get(), caKey.get(), false);

  writeFile(caFile_, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  writeFile(certFile_, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
  writeFile(keyFile_, [&](FILE* f) {
    return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

TestPKI::~TestPKI() {
  // The error_code overload reports failure without throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const TestPKI& SharedPKI() {
  static const TestPKI pki;
  return pki;
}

}  // namespace torv::testsupport
