#include "app/listen.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "app/osfile.h"
#include "base/oserror.h"

namespace torv::app {

namespace {

base::Error fail(std::string text) { return base::Error::New(std::move(text)); }

using bioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bioPtr memBIO(const std::string& text) {
  return bioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

}  // namespace

base::Result<TLSFiles> readTLS(const config::Config& cfg) {
  TLSFiles out;
  if (cfg.TLSCert.empty()) return out;
  auto cert = ReadWholeFile(cfg.TLSCert, MaxPEMFileSize);
  if (!cert) return std::unexpected(base::Wrap(cert.error(), "reading --tls-cert"));
  // The key is a secret of the service: the same rule as the audit key.
  auto key = ReadPrivateFile(cfg.TLSKey, MaxPEMFileSize);
  if (!key) return std::unexpected(base::Wrap(key.error(), "reading --tls-key"));

  auto cb = memBIO(*cert);
  std::unique_ptr<X509, decltype(&X509_free)> x509(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr,
                                                   &X509_free);
  if (!x509) return base::Fail("--tls-cert " + cfg.TLSCert + " holds no PEM certificate");
  auto kb = memBIO(*key);
  // No passphrase callback: an encrypted key fails here rather than prompting.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr) : nullptr,
      &EVP_PKEY_free);
  if (!pkey) return base::Fail("--tls-key " + cfg.TLSKey + " holds no unencrypted PEM private key");
  if (X509_check_private_key(x509.get(), pkey.get()) != 1) {
    return base::Fail("--tls-key " + cfg.TLSKey + " is not the private key of the certificate in --tls-cert " +
                      cfg.TLSCert);
  }
  out.cert = std::move(*cert);
  out.key = std::move(*key);
  return out;
}

std::string listenURL(const config::Config& cfg, uint16_t port) {
  std::string host = cfg.ListenHost.find(':') != std::string::npos ? "[" + cfg.ListenHost + "]" : cfg.ListenHost;
  return (cfg.TLSCert.empty() ? "http://" : "https://") + host + ":" + std::to_string(port) + "/mcp";
}

base::Error probeListen(const config::Config& cfg) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = std::to_string(cfg.ListenPort);
  if (int rc = getaddrinfo(cfg.ListenHost.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return fail("--listen " + cfg.Listen + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, &freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("--listen " + cfg.Listen + ": socket: " + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  base::Error err;
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    err = fail("--listen " + cfg.Listen + " cannot be bound: " + std::strerror(errno));
  }
  ::close(fd);
  return err;
}

std::string listenReport(const config::Config& cfg, const base::Error& problem) {
  std::string r;
  r += "listen:   " + listenURL(cfg, cfg.ListenPort);
  r += cfg.TLSCert.empty() ? " (plain HTTP on this machine: put a proxy that terminates TLS in front)\n"
                           : " (TLS with " + cfg.TLSCert + ")\n";
  if (problem) r += "  problem: " + problem.Text() + "\n";
  r += "callers:  each request brings its own token (Authorization: Bearer); the toolsets of a request: the "
       "Torv-Toolsets header, else --toolsets\n";
  r += cfg.ConfirmKey.empty()
           ? "confirm:  a random key of this process: a preview and its confirmation must reach the same process\n"
           : "confirm:  signed with the key in " + cfg.ConfirmKeyFile + ", shared by every replica given it\n";
  if (!cfg.AllowedOrigins.empty()) {
    r += "origins:  the local machine's and";
    for (const auto& o : cfg.AllowedOrigins) r += " " + o;
    r += "\n";
  }
  r += std::string("metrics:  ") + (cfg.Metrics ? "GET /metrics" : "off (--metrics)") + "; health: GET /healthz\n";
  return r;
}

}  // namespace torv::app
