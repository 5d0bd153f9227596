#pragma once

#include <string>

namespace torv::testsupport {

// TestPKI is a certificate authority made at run time and a server certificate it signed
// for 127.0.0.1, ::1 and localhost, written as PEM files into a fresh temporary folder that
// the destructor removes. The constructor throws std::runtime_error when OpenSSL or the
// file system fails. Not copyable; read-only after construction, so thread-safe to share.
class TestPKI {
 public:
  TestPKI();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  const std::string& Dir() const { return dir_; }
  // CAFile is the authority's certificate: what a client passes as its CA file.
  const std::string& CAFile() const { return caFile_; }
  // CertFile and KeyFile are the server's certificate and private key.
  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

 private:
  std::string dir_, caFile_, certFile_, keyFile_;
};

// SharedPKI is one TestPKI for the whole test process, made on first use; thread-safe.
const TestPKI& SharedPKI();

}  // namespace torv::testsupport
