#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/process.h"

namespace torv::e2e {

// Binary is the path of a program under test, from TORV_MCP_BIN or TORV_SANDBOX_BIN.
std::string Binary(const char* variable);

// Sandbox is a torv-sandbox process on a fresh state directory, running until destroyed
// (then stopped with SIGTERM). Faults are set by rewriting DIR/faults.json, which the
// sandbox reads again on its next request.
class Sandbox {
 public:
  explicit Sandbox(std::vector<std::string> args = {});
  ~Sandbox();

  const std::string& Dir() const { return dir_.Path(); }
  const std::string& URL() const { return url_; }
  std::string CA() const { return dir_.Path() + "/state/ca.pem"; }
  // Entry is the tokens.json entry of the token with this name.
  base::JSON Entry(const std::string& name) const;
  std::string Token(const std::string& name) const { return Entry(name)["token"].get<std::string>(); }
  // Plane is the adapter's plane for the named token: "sa" or "adm".
  std::string Plane(const std::string& name) const;
  // Tokens is every token of tokens.json as (name, value).
  std::vector<std::pair<std::string, std::string>> Tokens() const;
  void SetFaults(const std::string& json) const;
  void ClearFaults() const;
  std::string Log() const { return ReadFile(dir_.Path() + "/sandbox.err"); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string url_;
  base::JSON tokens_;
};

// AdapterEnv is the clean environment torv-mcp runs with for the named token.
Env AdapterEnv(const Sandbox& sb, const std::string& tokenName);

// StartAdapter runs torv-mcp with `args` and `env`; its standard error goes to `errPath`.
std::unique_ptr<Process> StartAdapter(const std::vector<std::string>& args, const Env& env, const std::string& errPath);

// Rpc is one request line.
std::string Rpc(int id, const std::string& method, const base::JSON& params);

// Await reads lines until the answer to `id` arrives and gives its raw line; notifications
// and other answers on the way are skipped. Empty when none arrived in time.
std::string Await(Process& p, int id, std::chrono::milliseconds limit = 30s);

// Initialize runs the initialize handshake and gives the raw answer line.
std::string Initialize(Process& p);

// ProtocolProblems lists every line of `out` that is not one JSON-RPC 2.0 message.
std::vector<std::string> ProtocolProblems(const std::string& out);

// ExpectedTools is the recorded list of tool names for `what` in data/expected_tools.json:
// a default token's name, or one of the other cases written there. The lists are plain data,
// so the catalogue and the admission rule are not on both sides of the comparison.
std::set<std::string> ExpectedTools(const std::string& what);

// LeakedTokens lists the names of the tokens whose value appears in `text`: those of
// tokens.json, and `runToken` (the run's TORV_MCP_TOKEN, which the server may not know)
// as "the run's token".
std::vector<std::string> LeakedTokens(const Sandbox& sb, const std::string& text, const std::string& runToken = "");

}  // namespace torv::e2e
