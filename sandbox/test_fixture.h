#pragma once

// Test helpers: a sandbox started in-process on a fresh state directory and an HTTPS client
// that trusts its authority.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/json.h"
#include "sandbox/server.h"
#include "sandbox/tls.h"

namespace torv::sandbox::testing {

// TempDir is a fresh directory removed when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torv-sandbox-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Answer is a response reduced to what tests look at.
struct Answer {
  int status = 0;  // 0 when no answer arrived
  httplib::Headers headers;
  std::string body;
  base::JSON json() const {
    auto v = base::ParseJSON(body);
    return v ? *v : base::JSON();
  }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Client sends requests to a sandbox at `port`, verifying its certificate against `ca`.
class Client {
 public:
  Client(int port, const std::string& ca) : cli_("127.0.0.1", port) {
    cli_.set_ca_cert_path(ca.c_str());
    cli_.enable_server_certificate_verification(true);
    cli_.set_read_timeout(20, 0);
  }
  Answer Do(const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = "", httplib::Headers extra = {}) {
    if (!token.empty()) extra.emplace("Authorization", "Bearer " + token);
    httplib::Result r = method == "GET"      ? cli_.Get(path.c_str(), extra)
                        : method == "POST"   ? cli_.Post(path.c_str(), extra, body, "application/json")
                        : method == "PUT"    ? cli_.Put(path.c_str(), extra, body, "application/json")
                        : method == "PATCH"  ? cli_.Patch(path.c_str(), extra, body, "application/json")
                        : method == "DELETE" ? cli_.Delete(path.c_str(), extra, body, "application/json")
                                             : cli_.Options(path.c_str(), extra);
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.headers = r->headers;
    a.body = r->body;
    return a;
  }

 private:
  httplib::SSLClient cli_;
};

// Running is a sandbox started in-process on its own state directory.
class Running {
 public:
  explicit Running(Options opts = {}) {
    opts.dir = dir_.Path() + "/state";
    auto s = Sandbox::Start(opts, [](const std::string&) {});
    if (!s) throw std::runtime_error(s.error().Text());
    sandbox_ = std::move(*s);
    client_ = std::make_unique<Client>(sandbox_->Port(), StateDir() + "/ca.pem");
  }
  std::string StateDir() const { return dir_.Path() + "/state"; }
  // Token is the token of the tokens.json entry with this name.
  std::string Token(const std::string& name) const {
    auto doc = base::ParseJSON(ReadFile(StateDir() + "/tokens.json"));
    for (const auto& t : (*doc)["tokens"]) {
      if (t["name"] == name) return t["token"].get<std::string>();
    }
    return "";
  }
  Answer Do(const std::string& method, const std::string& path, const std::string& tokenName,
            const std::string& body = "", httplib::Headers extra = {}) {
    return client_->Do(method, "/api/v1" + path, tokenName.empty() ? "" : Token(tokenName), body, std::move(extra));
  }
  Client& client() { return *client_; }
  Sandbox& sandbox() { return *sandbox_; }

 private:
  TempDir dir_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Client> client_;
};

}  // namespace torv::sandbox::testing
