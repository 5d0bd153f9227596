#pragma once

// What serving over HTTP needs from the files and the network before it starts: the TLS
// certificate and key, the address, and the lines the check report adds for them.

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace torv::app {

// TLSFiles are the PEM texts of --tls-cert and --tls-key. The key is a secret: never
// print or log it.
struct TLSFiles {
  std::string cert;
  std::string key;
};

// MaxPEMFileSize bounds what is read of a certificate or key file.
inline constexpr size_t MaxPEMFileSize = size_t{1} << 20;

// readTLS reads and checks the certificate and key of `cfg` (empty TLSFiles without
// --tls-cert): the certificate file must hold a PEM certificate, the key file a PEM private
// key readable by its owner only, and the key must belong to the certificate. Errors name
// the flag and the file, never the key.
base::Result<TLSFiles> readTLS(const config::Config& cfg);

// listenURL is the address of the MCP endpoint, such as http://127.0.0.1:8080/mcp.
std::string listenURL(const config::Config& cfg, uint16_t port);

// probeListen binds the --listen address once and lets it go: the error a listening
// server would meet (address in use, not an address of this machine), for the check.
base::Error probeListen(const config::Config& cfg);

// listenReport is the check report's lines for serving over HTTP: the endpoint, TLS, the
// confirm key, the Origins and metrics, and `problem` when the address or files fail.
std::string listenReport(const config::Config& cfg, const base::Error& problem);

}  // namespace torv::app
