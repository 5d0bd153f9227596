#pragma once

#include <string>

#include "base/error.h"

namespace torv::sandbox {

// TLSFiles names the PEM files the server runs with; all live in the state directory.
struct TLSFiles {
  std::string caCert;      // DIR/ca.pem: the authority clients trust
  std::string caKey;       // DIR/ca-key.pem, mode 0600
  std::string serverCert;  // DIR/server.pem: issued by the authority for 127.0.0.1, ::1, localhost
  std::string serverKey;   // DIR/server-key.pem, mode 0600
};

// EnsureCertificates reuses the authority and the server certificate in `dir` when all four
// files are present, fit together and stay valid for at least another day; otherwise it
// creates a new EC P-256 authority and server certificate and writes them (keys with mode
// 0600, each file written whole before it replaces the old one). Errors name the file or the
// OpenSSL step that failed.
base::Result<TLSFiles> EnsureCertificates(const std::string& dir);

// WriteFileAtomic writes `data` to `path` through a temporary file in the same directory and
// a rename, so readers see the old or the new content, never a part. `mode` applies to the
// new file.
base::Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0644);

}  // namespace torv::sandbox
