// libFuzzer target: any bytes through Parse, then every way the program inlines the schemas
// of a parsed document. A server may publish anything, so neither may crash, hang or
// recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spec/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = torv::spec::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const torv::spec::Document& d = **doc;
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
