// libFuzzer target: any bytes through Parse, then every way the program inlines the schemas
// of a parsed document. A server may publish anything, so neither may crash, hang or
// recurse without bound. The drift check's route scan reads the same bytes and must see
// exactly what Parse sees: the same refusal, version and routes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "spec/document.h"
#include "spec/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = torv::spec::Parse(text);
  auto routes = torv::spec::ScanRoutes(text);
  if (routes.has_value() != doc.has_value()) __builtin_trap();
  if (!doc) {
    if (routes.error().Text() != doc.error().Text()) __builtin_trap();
    return 0;
  }
  const torv::spec::Document& d = **doc;
  std::set<std::pair<std::string, std::string>> parsed;
  for (const torv::spec::Operation& op : d.Operations()) parsed.emplace(op.Method, op.Path);
  if (routes->Version != d.Version() || routes->Operations != parsed) __builtin_trap();
  for (const std::string& name : d.SchemaNames()) {
    d.Inline(*d.Schema(name));
    d.Inline(torv::base::JSON::object({{"$ref", "#/components/schemas/" + name}}));
    d.inlineSchema(*d.Schema(name), 1, true, "torvandel://schema/", 0, {});
  }
  for (const torv::spec::Operation& op : d.Operations()) {
    if (op.Body) d.inlineSchema(*op.Body->Schema, 2, true, "torvandel://schema/", 0, {});
    for (const torv::spec::Parameter& p : op.Parameters) d.Inline(*p.Schema);
  }
  return 0;
}
