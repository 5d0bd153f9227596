// libFuzzer target: arbitrary JSON as the arguments of a tool call, through the path filling
// and the query building of every row of the tool table. An agent may send anything, so
// neither may crash; a filled path must stay one segment per placeholder (no raw "/", "?"
// or "#" and no dot-segment from an argument).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tooldef/tooldef.h"
#include "tools/internal/toolcall.h"

namespace {

using torv::base::JSON;

void check(const torv::tooldef::ToolDef& def, const JSON& args) {
  auto path = torv::tools::fillTemplate(def.Path, args);
  if (path) {
    size_t slashes = 0, tmplSlashes = 0;
    for (char c : *path) slashes += c == '/';
    for (char c : def.Path) tmplSlashes += c == '/';
    if (slashes != tmplSlashes || path->find_first_of("?# ") != std::string::npos) std::abort();
    if (path->find("/../") != std::string::npos || path->find("/./") != std::string::npos || path->ends_with("/.") ||
        path->ends_with("/..")) {
      std::abort();
    }
  }
  if (!def.GetPath.empty()) (void)torv::tools::fillTemplate(def.GetPath, args);
  (void)torv::tools::queryOf(args, def);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = torv::base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  (void)torv::tools::scalarString(*value);
  // The value as the whole arguments, and as every argument a row reads.
  JSON spread = JSON::object();
  for (const char* name : {"id", "keyID", "nodeid", "providerID", "name", "limit", "offset", "order", "what",
                           "only_last", "includePermanent", "body", "confirm"}) {
    spread[name] = *value;
  }
  for (const auto& def : torv::tooldef::Table()) {
    check(def, *value);
    check(def, spread);
  }
  return 0;
}
