// libFuzzer target: reading a list item by item must agree with reading it whole. Long
// list answers from the server take the item-by-item path, so any difference would change
// what the agent is shown. Checks: ParseJSONList succeeds exactly when ParseJSON gives a
// list, with the same count and the same items; stopping early still counts every item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "jsonlist_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using torv::base::JSON;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = torv::base::ParseJSON(text);
  JSON items = JSON::array();
  auto count = torv::base::ParseJSONList(text, [&](JSON&& item) {
    items.push_back(std::move(item));
    return true;
  });
  const bool isList = whole && whole->is_array();
  check(bool(count) == isList, isList ? "a list ParseJSON reads was refused" : "a text ParseJSON refuses was read");
  if (!isList) return 0;
  check(*count == whole->size(), "the count differs");
  check(*torv::base::EncodeJSON(items) == *torv::base::EncodeJSON(*whole), "the items differ");
  size_t built = 0;
  auto early = torv::base::ParseJSONList(text, [&](JSON&&) { return ++built < 2; });
  check(early && *early == *count && built == std::min<size_t>(2, *count), "stopping early changed the count");
  return 0;
}
