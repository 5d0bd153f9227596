// libFuzzer target: the streaming canonicaliser must agree with parsing the text and
// encoding the value, since tool results are written by it and never by the tree. Checks:
// both accept or both refuse the text; when they accept it, the bytes are the same, with
// and without HTML escaping; read as a list, the items are those of the parsed list.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/jsonstream.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "jsoncanon_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = torv::base::ParseJSON(text);
  for (bool html : {false, true}) {
    std::string out;
    const bool ok = !torv::base::AppendCanonicalJSON(out, text, html);
    check(ok == bool(tree), tree ? "a text ParseJSON reads was refused" : "a text ParseJSON refuses was read");
    if (ok) check(out == *torv::base::EncodeJSON(*tree, {.escapeHTML = html}), "the texts differ");
  }
  std::string joined = "[";
  auto count = torv::base::CanonicalJSONList(text, [&](std::string_view item) {
    if (joined.size() > 1) joined += ',';
    joined += item;
    return true;
  });
  const bool isList = tree && tree->is_array();
  check(bool(count) == isList, isList ? "a list was refused item by item" : "a non-list was read as a list");
  if (isList) check(joined + "]" == *torv::base::EncodeJSON(*tree), "the items differ");
  return 0;
}
