// libFuzzer target: arbitrary command lines and environments through config::Parse.
// The input is split at NUL bytes; a piece "TORV_MCP_NAME=value" sets that variable of a
// fake environment, every other piece is an argument. The token comes from the environment
// as a fixed secret unless the input sets TORV_MCP_TOKEN itself; a token file always holds a
// second secret. Checks: no crash; no error or usage text holds a secret that the input
// does not show elsewhere; an accepted configuration is normalised (plane, log level,
// server, token).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace {

using namespace torv;

constexpr std::string_view kEnvToken = "tvat_envSecretQ7Zp3Vw9Kx";
constexpr std::string_view kFileToken = "tvat_fileSecretM4Rt8Ny2Hb";

// secrets are the token texts no message may hold: the fixed ones, and a token the input
// set that is long enough not to occur in the program's own texts by chance. One that also
// occurs in an argument or another variable is no secret any more: a message may quote that.
std::vector<std::string> secrets(const std::vector<std::string>& args,
                                 const std::map<std::string, std::string, std::less<>>& env) {
  std::vector<std::string> out{std::string(kEnvToken), std::string(kFileToken)};
  std::string_view tok = env.at("TORV_MCP_TOKEN");
  while (!tok.empty() && static_cast<unsigned char>(tok.front()) <= ' ') tok.remove_prefix(1);
  while (!tok.empty() && static_cast<unsigned char>(tok.back()) <= ' ') tok.remove_suffix(1);
  if (tok.size() >= 12 && tok.starts_with(config::TokenPrefix)) out.emplace_back(tok);
  std::erase_if(out, [&](const std::string& secret) {
    for (const auto& a : args) {
      if (a.find(secret) != std::string::npos) return true;
    }
    for (const auto& [name, value] : env) {
      if (name != "TORV_MCP_TOKEN" && value.find(secret) != std::string::npos) return true;
    }
    return false;
  });
  return out;
}

void requireNoSecret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (text.find(secret) != std::string_view::npos) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::map<std::string, std::string, std::less<>> env{{"TORV_MCP_TOKEN", std::string(kEnvToken)}};
  // Pieces end at a NUL byte or at the end of the input; a final NUL ends the last piece
  // and does not start an empty one, so "--version\0" is one argument.
  for (size_t start = 0; start < input.size();) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    const std::string_view piece = input.substr(start, nul - start);
    const size_t eq = piece.find('=');
    if (piece.starts_with("TORV_MCP_") && eq != std::string_view::npos) {
      env[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    } else {
      args.emplace_back(piece);
    }
    start = nul + 1;
  }

  const config::Getenv getenv = [&env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  const config::ReadFile readfile = [](const std::string& path) -> base::Result<std::string> {
    // Half of the paths fail, so the reader's error path is walked as often as the other.
    if (path.size() % 2) return base::Fail("open " + path + ": no such file or directory");
    return "\n  " + std::string(kFileToken) + "\r\n";
  };

  const std::vector<std::string> hidden = secrets(args, env);
  config::ParseResult r = config::Parse(args, getenv, readfile);
  if (r.err) requireNoSecret(r.err.Text(), hidden);
  if (!r.config) {
    if (!r.err) std::abort();  // neither a configuration nor a reason
    return 0;
  }
  const config::Config& c = *r.config;
  requireNoSecret(c.Usage, hidden);
  if (r.err) {
    if (!base::Is(r.err, config::ErrHelp) || c.Usage.empty()) std::abort();
    return 0;
  }
  if (c.Version) return 0;
  if (c.Plane != "sa" && c.Plane != "adm") std::abort();
  if (!config::logLevels.contains(c.LogLevel)) std::abort();
  if (c.Server.empty() || c.Server.ends_with('/')) std::abort();
  if (!c.Token.starts_with(config::TokenPrefix)) std::abort();
  if (env["TORV_MCP_TOKEN"] == kEnvToken && c.Token != kEnvToken) std::abort();
  return 0;
}
