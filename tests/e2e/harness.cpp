/*
 * Starts the programs that the end-to-end tests drive and exchanges JSON-RPC with them, one
 * message per line. A Sandbox runs a server in a temporary directory and learns its URL and tokens
 * from files that appear there; AdapterEnv turns one of those tokens into the environment that
 * StartAdapter passes on. A test then runs Initialize, pairs an Rpc line with Await on the same
 * id, and checks the collected output with ProtocolProblems and LeakedTokens.
 */
#include "e2e/harness.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

namespace torv::e2e {

std::string Binary(const char* variable) {
  std::string path = EnvPath(variable);
  if (path.empty()) throw std::runtime_error(std::string(variable) + " must name the program under test");
  return path;
}

// When a check below throws, ~Sandbox does not run, but the already built proc_ member is
// destroyed and kills the child.
Sandbox::Sandbox(std::vector<std::string> args) {
  std::string state = dir_.Path() + "/state";
  args.insert(args.begin(), {Binary("TORV_SANDBOX_BIN"), "--dir", state});
  proc_ = std::make_unique<Process>(args, Env{{"PATH", "/usr/bin:/bin"}}, dir_.Path() + "/sandbox.err");
  // The url file appears once the sandbox accepts connections.
  for (int i = 0; i < 3000 && !std::filesystem::exists(state + "/url"); ++i) std::this_thread::sleep_for(10ms);
  // The loop gives up after 3000 sleeps of 10 ms, about 30 seconds. A url file that never came
  // reads as empty text, so both cases end in the same exception, with the child's log.
  url_ = ReadFile(state + "/url");
  if (url_.empty()) throw std::runtime_error("the sandbox did not start: " + Log());
  auto parsed = base::ParseJSON(ReadFile(state + "/tokens.json"));
  if (!parsed) throw std::runtime_error("tokens.json is not JSON");
  tokens_ = (*parsed)["tokens"];
}

Sandbox::~Sandbox() {
  ::kill(proc_->Pid(), SIGTERM);
  // Wait kills the child if SIGTERM has not ended it in 10 seconds. It must be gone before dir_ is
  // removed.
  proc_->Wait(10s);
}

base::JSON Sandbox::Entry(const std::string& name) const {
  for (const auto& t : tokens_) {
    if (t["name"] == name) return t;
  }
  throw std::runtime_error("no token named " + name);
}

std::string Sandbox::Plane(const std::string& name) const {
  // Tokens say "admin" where the adapter expects "adm"; any other plane becomes "sa".
  return Entry(name)["plane"] == "admin" ? "adm" : "sa";
}

std::vector<std::pair<std::string, std::string>> Sandbox::Tokens() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& t : tokens_) out.emplace_back(t["name"].get<std::string>(), t["token"].get<std::string>());
  return out;
}

void Sandbox::SetFaults(const std::string& json) const { WriteFileAtomic(Dir() + "/state/faults.json", json); }

// Removing a file that does not exist is no error, so this may be called with no faults set.
void Sandbox::ClearFaults() const { std::filesystem::remove(Dir() + "/state/faults.json"); }

Env AdapterEnv(const Sandbox& sb, const std::string& tokenName) {
  return {{"PATH", "/usr/bin:/bin"},
          {"TORV_MCP_SERVER", sb.URL()},
          {"TORV_MCP_PLANE", sb.Plane(tokenName)},
          {"TORV_MCP_TOKEN", sb.Token(tokenName)},
          {"TORV_MCP_CA_CERT", sb.CA()}};
}

std::unique_ptr<Process> StartAdapter(const std::vector<std::string>& args, const Env& env, const std::string& errPath) {
  std::vector<std::string> argv = {Binary("TORV_MCP_BIN")};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Process>(argv, env, errPath);
}

std::string Rpc(int id, const std::string& method, const base::JSON& params) {
  base::JSON msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  return *base::EncodeJSON(msg);
}

std::string Await(Process& p, int id, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so skipped lines use up the limit instead of restarting it.
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    auto line = p.NextLine(left);
    if (!line) return "";
    auto msg = base::ParseJSON(*line);
    // A request from the other side may carry the same id, so a message with a method is not taken
    // as the answer.
    if (msg && msg->is_object() && msg->contains("id") && (*msg)["id"] == id && !msg->contains("method")) return *line;
  }
}

std::string Initialize(Process& p) {
  // The handshake uses id 1, so later requests need other ids.
  p.Send(Rpc(1, "initialize",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", base::JSON::object()},
              {"clientInfo", {{"name", "e2e-line-client"}, {"version", "1.0.0"}}}}));
  std::string answer = Await(p, 1);
  p.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return answer;
}

std::vector<std::string> ProtocolProblems(const std::string& out) {
  std::vector<std::string> bad;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // Text after the last newline is reported even if it is valid JSON: "{}" without a newline
    // gives "unterminated: {}".
    if (nl == std::string::npos) {
      bad.push_back("unterminated: " + line.substr(0, 200));
      break;
    }
    auto msg = base::ParseJSON(line);
    if (!msg || !msg->is_object() || msg->value("jsonrpc", "") != "2.0" ||
        !(msg->contains("method") || msg->contains("result") || msg->contains("error"))) {
      bad.push_back(line.substr(0, 200));
    }
    start = nl + 1;
  }
  return bad;
}

std::set<std::string> ExpectedTools(const std::string& what) {
  // Loaded on the first call and kept; if loading throws, the next call tries again.
  static const base::JSON lists = [] {
    auto doc = base::ParseJSON(ReadFile(TORV_E2E_DATA_DIR "/expected_tools.json"));
    if (!doc || !doc->contains("lists")) throw std::runtime_error("data/expected_tools.json is missing or not JSON");
    return (*doc)["lists"];
  }();
  if (!lists.contains(what)) throw std::runtime_error("no recorded tool list for " + what);
  std::set<std::string> out;
  for (const auto& name : lists[what]) out.insert(name.get<std::string>());
  return out;
}

std::vector<std::string> LeakedTokens(const Sandbox& sb, const std::string& text, const std::string& runToken) {
  std::vector<std::string> leaked;
  bool known = false;
  for (const auto& [name, value] : sb.Tokens()) {
    if (text.find(value) != std::string::npos) leaked.push_back(name);
    // A runToken that is also a sandbox token is reported under its own name only, not a second
    // time below. The test for empty matters because find on an empty string matches any text.
    known = known || value == runToken;
  }
  if (!runToken.empty() && !known && text.find(runToken) != std::string::npos) leaked.push_back("the run's token");
  return leaked;
}

}  // namespace torv::e2e
