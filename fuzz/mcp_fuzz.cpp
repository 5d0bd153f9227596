// Fuzzes the MCP message handling: the input is split into lines and played through one
// session whose calls run inline, so every answer is known when HandleLine returns.
// Checks: no crash; every output line is one valid JSON-RPC message in valid UTF-8; a line
// that is a single well-formed request (object, "jsonrpc":"2.0", string method, string or
// integral id) gets exactly one answer carrying its id, and a result of the stateless era
// says its resultType.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mcp/server.h"
#include "mcp/internal/session.h"

namespace {

using namespace torv;

mcp::Server& server() {
  static mcp::Server* srv = [] {
    auto* s = new mcp::Server({"fuzz", "1"}, {"", true, true, {mcp::RecoverToolPanics()}});
    const char* schema = R"({"type":"object","properties":{"text":{"type":"string"}}})";
    std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> tools;
    tools.push_back({{"echo", "", schema, {}}, [](const base::Context&, const base::JSON& a) {
                       return mcp::CallToolResult{base::EncodeJSON(a).value_or("")};
                     }});
    tools.push_back({{"fail", "", schema, {}}, [](const base::Context&, const base::JSON&) -> mcp::CallToolResult {
                       throw std::runtime_error("boom");
                     }});
    if (s->AddTools(std::move(tools))) std::abort();
    auto read = [](const base::Context&, const std::string& uri) -> base::Result<mcp::ReadResourceResult> {
      if (uri.size() % 2) return base::Fail("odd");
      return mcp::ReadResourceResult{{{"", "text/plain", uri}}};
    };
    if (s->AddResource({"x://a", "a", "", ""}, read)) std::abort();
    if (s->AddResourceTemplate({"x://t/{name}/{v}", "t", "", ""}, read)) std::abort();
    return s;
  }();
  return *srv;
}

// singleRequestID is the id text an answer must carry, when `line` is one well-formed request
// that is answered at once (a subscriptions/listen stream is acknowledged by a notification
// and never answered while it is open). `modern` tells whether it carries a usable stateless
// _meta, whose results must say their resultType.
bool singleRequest(std::string_view line, std::string& idKey, bool& modern) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return false;
  auto jr = v->find("jsonrpc");
  auto m = v->find("method");
  auto id = v->find("id");
  if (jr == v->end() || *jr != "2.0" || m == v->end() || !m->is_string() || id == v->end()) return false;
  if (*m == "subscriptions/listen") return false;
  modern = false;
  if (auto p = v->find("params"); p != v->end() && p->is_object() && *m != "initialize") {
    if (auto meta = p->find("_meta"); meta != p->end() && meta->is_object()) {
      auto ver = meta->find("io.modelcontextprotocol/protocolVersion");
      auto caps = meta->find("io.modelcontextprotocol/clientCapabilities");
      modern = ver != meta->end() && *ver == "2026-07-28" && caps != meta->end() && caps->is_object();
    }
  }
  auto raw = mcp::internal::rawMember(line, "id");
  auto parsed = mcp::internal::parseRequestID(raw.value_or(""), *id);
  if (!parsed) return false;
  idKey = parsed->key;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  mcp::internal::Session session(mcp::internal::Access::state(server()), base::Context::Background(),
                                 {[&out](std::string l) { out.push_back(std::move(l)); }, {}, {}, {}});
  while (!input.empty()) {
    size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl);
    input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
    out.clear();
    session.HandleLine(line);
    for (const auto& o : out) {
      if (!base::ValidUTF8(o) || o.find('\n') != std::string::npos) std::abort();
      auto v = base::ParseJSON(o);
      if (!v || !(v->is_object() || v->is_array())) std::abort();
    }
    std::string key;
    bool modern = false;
    if (singleRequest(line, key, modern)) {
      if (out.size() != 1) std::abort();
      auto answer = base::ParseJSON(out[0]);
      auto raw = mcp::internal::rawMember(out[0], "id");
      if (!answer->contains("id") || !raw) std::abort();
      auto got = mcp::internal::parseRequestID(*raw, answer->at("id"));
      if (!got || got->key != key) std::abort();
      if (auto r = answer->find("result"); modern && r != answer->end()) {
        auto type = r->find("resultType");
        if (type == r->end() || *type != "complete") std::abort();
      }
    }
  }
  return 0;
}
