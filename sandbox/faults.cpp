/*
 * Turns the text of a faults file into checked Fault records, finds the one that applies to a
 * request and builds the large bodies a fault can ask for. Parsing is all or nothing: the first
 * bad entry fails the whole text, so ParseFaults never returns a partly filled set.
 */
#include "sandbox/faults.h"

#include <fmt/format.h>

namespace torv::sandbox {

namespace {

base::Result<Fault> parseFault(const std::string& key, const base::JSON& v) {
  // Names the route and the member in one message, such as "GET /a".status must be an HTTP status
  // from 100 to 599.
  auto bad = [&](std::string_view member, std::string_view what) {
    return base::Fail(fmt::format("\"{}\".{} {}", key, member, what));
  };
  if (!v.is_object()) return base::Fail(fmt::format("\"{}\" must be an object", key));
  Fault f;
  for (const auto& [member, value] : v.items()) {
    if (member == "delayMs" || member == "status" || member == "bodyBytes") {
      // The range tests must come before the cast, because converting a double that long long
      // cannot hold is undefined. The cast then finds fractions: 2.5 becomes 2, which differs, and
      // is refused, while 5.0 passes.
      if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 1e15 ||
          value.get<double>() != static_cast<double>(static_cast<long long>(value.get<double>()))) {
        return bad(member, "must be a whole number of at least 0");
      }
      auto n = static_cast<long long>(value.get<double>());
      if (member == "delayMs") {
        f.delayMs = n;
      } else if (member == "status") {
        // An explicit 0 is refused too, so a `status` of 0 in a Fault means that none was given.
        if (n < 100 || n > 599) return bad(member, "must be an HTTP status from 100 to 599");
        f.status = static_cast<int>(n);
      } else {
        // The cap itself is allowed: 268435456 passes and 268435457 does not.
        if (static_cast<size_t>(n) > MaxFaultBodyBytes) return bad(member, "is larger than 256 MiB");
        f.bodyBytes = static_cast<size_t>(n);
      }
    } else if (member == "close" || member == "garbage" || member == "truncated") {
      if (!value.is_boolean()) return bad(member, "must be true or false");
      bool b = value.get<bool>();
      (member == "close" ? f.close : member == "garbage" ? f.garbage : f.truncated) = b;
    } else if (member == "bodyShape") {
      if (!value.is_string() || (value != "list" && value != "object" && value != "wide")) {
        return bad(member, "must be \"list\", \"object\" or \"wide\"");
      }
      f.bodyShape = value.get<std::string>();
    } else if (member == "body") {
      f.body = value;
    } else {
      // An unknown member is an error rather than ignored, so a misspelt fault does not silently
      // do nothing.
      return bad(member, "is not a known fault");
    }
  }
  return f;
}

}  // namespace

// The first key found decides alone; faults under the other keys are not merged in. The pointer
// leads into this set and is valid only as long as the set is.
const Fault* FaultSet::Find(std::string_view concreteKey, std::string_view templateKey) const {
  for (auto key : {concreteKey, templateKey, std::string_view("*")}) {
    if (auto it = byKey_.find(key); it != byKey_.end()) return &it->second;
  }
  return nullptr;
}

base::Result<FaultSet> ParseFaults(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "not JSON"));
  if (!doc->is_object()) return base::Fail("expected an object of faults by route");
  std::map<std::string, Fault, std::less<>> out;
  for (const auto& [key, value] : doc->items()) {
    auto f = parseFault(key, value);
    if (!f) return base::Fail(f.error());
    out.emplace(key, std::move(*f));
  }
  return FaultSet(std::move(out));
}

std::string BigListBody(size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + 256);
  // The test on `i` forces one object even for a tiny size. Each object takes 151 bytes plus a
  // comma, so 1000 bytes need seven objects and give 1065.
  for (size_t i = 0; out.size() + 2 < bytes || i == 0; ++i) {
    if (i > 0) out += ',';
    out += fmt::format(
        "{{\"id\":\"{:016x}\",\"username\":\"bulk{:07}\",\"email\":\"bulk{:07}@example.test\","
        "\"enabled\":true,\"description\":\"generated to make the answer large\"}}",
        0x5a00000000000000ULL + i, i, i);
  }
  out += ']';
  return out;
}

std::string BigBody(size_t bytes, std::string_view shape) {
  if (shape == "object") {
    std::string out = "{\"a\":[{}";
    out.reserve(bytes + 16);
    while (out.size() + 5 < bytes) out += ",{}";
    out += "]}";
    return out;
  }
  if (shape == "wide") {
    // Keys from k99999999 down, each member 15 bytes: "k99999999":0, and so on.
    std::string out = "{";
    out.reserve(bytes + 32);
    // Eight digits in each key make descending numbers descending strings as well. The test on `k`
    // ends the loop before the counter could wrap below zero.
    for (uint64_t k = 99999999; out.size() + 1 < bytes && k > 0; --k) {
      if (out.size() > 1) out += ',';
      out += fmt::format("\"k{:08}\":0", k);
    }
    out += '}';
    return out;
  }
  // Any other shape gives the list; parseFault has already refused names it does not know.
  return BigListBody(bytes);
}

}  // namespace torv::sandbox
