/*
 * Builds made-up JSON from a schema, the same for a given seed and index apart from times, which
 * are counted from the current clock. Generate makes one Gen per call; its value() follows
 * references and combinators, then picks by type and comes back to itself through object() and
 * array(). Texts come from guess(), which goes by format and property name, and string() takes the
 * first candidate that Validate accepts. All draws share one Rng, so their order is part of the
 * result: adding or moving a draw shifts the values after it.
 */
#include "sandbox/generate.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "sandbox/changes.h"
#include "sandbox/tokens.h"
#include "sandbox/validate.h"

namespace torv::sandbox {

// The state only steps by a constant; the shifts and multiplications scatter a copy of it and
// never flow back into it.
uint64_t Rng::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Each draw gives 16 digits and the surplus is cut off: Hex(43) takes three draws and drops 5 of
// 48 digits.
std::string Rng::Hex(size_t digits) {
  std::string out;
  while (out.size() < digits) out += fmt::format("{:016x}", Next());
  out.resize(digits);
  return out;
}

uint64_t SeedOf(std::string_view a, std::string_view b, uint64_t n) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  // The separator marks the border between the texts, so ("ab", "c") and ("a", "bc") are not
  // hashed as the same bytes.
  for (std::string_view s : {a, std::string_view("\x1f"), b}) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  }
  // The multiplier is odd, so for the same texts two different n cannot give the same seed; n = 0
  // leaves the hash as it is.
  return h ^ (n * 0x9E3779B97F4A7C15ULL);
}

namespace {

const char* const people[] = {"alice", "bob", "carol", "dave", "erin", "frank", "grace", "heidi", "ivan",
                              "judy", "mallory", "niaj", "olivia", "peggy", "rupert", "sybil", "trent",
                              "uma", "victor", "walter", "xena", "yusuf", "zoe", "acme-upload"};
constexpr int peopleCount = sizeof(people) / sizeof(people[0]);

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F may be,
  // hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only name is lowered, so part has to be given in lower case: has("notAfter", "notafter") holds.
bool has(std::string_view name, std::string_view part) { return lower(name).find(part) != std::string::npos; }

std::string capitalized(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

constexpr std::string_view fakePEM =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUSANDBOXSANDBOXSANDBOXSANDBOXwCgYIKoZIzj0EAwIw\n"
    "-----END CERTIFICATE-----\n";

// Holds the model by reference and must not outlive it.
class Gen {
 public:
  Gen(const Model& m, uint64_t seed, int index) : m_(m), rng_(seed), index_(index) {}

  JSON value(const JSON& schemaIn, std::string_view prop, int depth) {
    std::string ref = Model::RefName(schemaIn);
    if (!ref.empty()) {
      // A schema met again inside itself, or a reference deeper than 6, becomes null, which ends
      // the recursion. object() then drops the property unless it is required, and array() stops
      // adding items.
      if (refs_.contains(ref) || depth > 6) return JSON();
      refs_.insert(ref);
      JSON v = value(m_.Resolve(schemaIn), prop, depth);
      // refs_ holds just the schemas being expanded at the moment; without the erase, a sibling of
      // the same type would come out as null.
      refs_.erase(ref);
      return v;
    }
    const JSON& s = schemaIn;
    if (!s.is_object()) return JSON();
    if (auto all = s.find("allOf"); all != s.end() && all->is_array()) {
      JSON merged = JSON::object();
      for (const auto& sub : *all) {
        JSON part = value(sub, prop, depth);
        // Where parts share a property, the later part wins; parts that are not objects add
        // nothing.
        if (part.is_object()) merged.update(part);
      }
      return merged;
    }
    for (const char* key : {"oneOf", "anyOf"}) {
      if (auto alts = s.find(key); alts != s.end() && alts->is_array() && !alts->empty()) {
        // The first alternative is taken without a draw, so the choice does not vary between
        // items.
        return value((*alts)[0], prop, depth);
      }
    }
    if (auto e = s.find("enum"); e != s.end() && e->is_array() && !e->empty()) {
      if (auto d = s.find("default"); d != s.end()) return *d;
      return (*e)[rng_.Below(e->size())];
    }
    std::string type = s.value("type", "");
    if (type.empty()) type = s.contains("properties") ? "object" : "string";
    if (type == "object") return object(s, depth);
    if (type == "array") return array(s, prop, depth);
    if (type == "boolean") return s.contains("default") ? s["default"] : JSON(rng_.Below(4) != 0);
    if (type == "integer" || type == "number") return number(s, prop, type == "integer");
    return string(s, prop);
  }

 private:
  const Model& m_;
  Rng rng_;
  int index_;
  std::set<std::string> refs_;

  JSON object(const JSON& s, int depth) {
    JSON out = JSON::object();
    std::set<std::string> required;
    if (auto req = s.find("required"); req != s.end() && req->is_array()) {
      for (const auto& r : *req) {
        if (r.is_string()) required.insert(r.get<std::string>());
      }
    }
    auto props = s.find("properties");
    if (props != s.end() && props->is_object()) {
      for (const auto& [name, ps] : props->items()) {
        // The flag is read from the resolved schema, but value() gets the unresolved one, because
        // it needs the reference name to notice a cycle.
        const JSON& resolved = m_.Resolve(ps);
        if (resolved.is_object() && resolved.value("writeOnly", false)) continue;
        if (depth >= 3 && !required.contains(name)) continue;
        JSON v = value(ps, name, depth + 1);
        // A required property is kept even as null, so that its key is present.
        if (!v.is_null() || required.contains(name)) out[name] = std::move(v);
      }
    } else if (auto extra = s.find("additionalProperties"); extra != s.end() && extra->is_object()) {
      for (int i = 1; i <= 2 && depth < 3; ++i) out[fmt::format("key{}", i)] = value(*extra, "value", depth + 1);
    }
    return out;
  }

  JSON array(const JSON& s, std::string_view prop, int depth) {
    JSON out = JSON::array();
    auto items = s.find("items");
    if (items == s.end()) return out;
    size_t minItems = static_cast<size_t>(s.value("minItems", 0.0));
    size_t maxItems = static_cast<size_t>(s.value("maxItems", 1e9));
    // From depth 3 on, only minItems entries are made, so without that keyword the array is empty.
    // Higher up it is one to three, or minItems if that is more; maxItems caps both.
    size_t n = depth >= 3 ? minItems : std::max<size_t>(minItems, 1 + rng_.Below(3));
    n = std::min(n, maxItems);
    // Duplicates are dropped, so there are up to three tries per wanted item, and the array can
    // still end up short: an enum of two values cannot fill n = 3.
    for (size_t i = 0; i < n * 3 && out.size() < n; ++i) {
      JSON v = value(*items, prop, depth + 1);
      if (v.is_null()) break;
      if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
    }
    return out;
  }

  JSON number(const JSON& s, std::string_view prop, bool integer) {
    if (auto d = s.find("default"); d != s.end() && d->is_number() && rng_.Below(2) == 0) return *d;
    double lo = s.value("minimum", 0.0), hi = s.value("maximum", 0.0);
    bool bounded = s.contains("maximum");
    double v;
    if (has(prop, "port")) {
      static const double ports[] = {22, 443, 990, 2222, 8443};
      v = ports[rng_.Below(5)];
    } else if (has(prop, "bytes") || has(prop, "size")) {
      v = static_cast<double>(rng_.Below(5000000000ULL));
    } else if (has(prop, "percent") || has(prop, "load") || has(prop, "progress")) {
      v = static_cast<double>(rng_.Below(100));
    } else {
      v = static_cast<double>(rng_.Below(200));
    }
    if (!integer && !has(prop, "port")) v += static_cast<double>(rng_.Below(100)) / 100.0;
    // Folds the drawn value into the range; the extra 1 lets an integer reach the maximum. With
    // minimum 1 and maximum 10, an integer draw of 57 gives 1 + 57 mod 10 = 8.
    if (bounded && hi >= lo) v = lo + std::fmod(v, hi - lo + (integer ? 1 : 0));
    // Without a maximum nothing is folded, and a draw under the minimum is raised to it.
    if (v < lo) v = lo;
    if (bounded && v > hi) v = hi;
    return integer ? std::floor(v) : v;
  }

  // index_ has to be 0 or more. There are 24 names, so index 25 gives bob with 25 / 24 + 1 = 2
  // appended: bob2.
  std::string person() const {
    std::string p = people[index_ % peopleCount];
    return index_ < peopleCount ? p : fmt::format("{}{}", p, index_ / peopleCount + 1);
  }

  // The first match decides, so the order of the tests matters: certificateFingerprint gets a
  // fingerprint and not a certificate, and hostId gets an id and not a host name.
  std::string guess(const JSON& s, std::string_view prop) {
    std::string format = s.value("format", "");
    if (format == "date-time") {
      // Lies 1 to 9600 hours back. This draw is made even when a future time, 30 to 429 days
      // ahead, then replaces it.
      auto t = Clock::now() - std::chrono::hours(1 + static_cast<long>(rng_.Below(24 * 400)));
      if (has(prop, "expire") || has(prop, "notafter") || has(prop, "until") || has(prop, "next")) {
        t = Clock::now() + std::chrono::hours(24 * (30 + static_cast<long>(rng_.Below(400))));
      }
      return FormatTime(t);
    }
    if (format == "email") return person() + "@example.test";
    if (format == "uri" || format == "uri-reference" || has(prop, "url") || has(prop, "endpoint")) {
      return fmt::format("https://hooks.example.test/{}/{}", lower(prop), index_ + 1);
    }
    std::string lp = lower(prop);
    // Neighbouring items lie 7 apart and the draw adds at most 4, so their addresses differ: index
    // 0 gives 10 to 14, index 1 gives 17 to 21. The modulo keeps the last part between 10 and 249.
    if (format == "ipv4" || lp == "ip" || lp.ends_with("ip") || lp.starts_with("ip")) return fmt::format("203.0.113.{}", 10 + (index_ * 7 + rng_.Below(5)) % 240);
    if (format == "uuid") {
      std::string h = rng_.Hex(32);
      // Digits 12 and 16 of h are left out; the fixed 4 and a take their places and mark a random
      // (version 4) UUID.
      return fmt::format("{}-{}-4{}-a{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(13, 3), h.substr(17, 3), h.substr(20, 12));
    }
    if (format == "password") return std::string(SecretMask);
    if (format == "byte") return "c2FuZGJveA==";
    std::string p = lower(prop);
    if (p == "id" || p.ends_with("id") || p.ends_with("ids")) return rng_.Hex(16);
    if (p == "username" || p == "user" || p == "owner" || p.ends_with("by")) return person();
    if (p == "displayname" || p == "fullname") return capitalized(person()) + " Example";
    if (p == "email") return person() + "@example.test";
    if (p == "vsite") return std::string(DefaultVSite);
    if (p.find("fingerprint") != std::string::npos) return "SHA256:" + rng_.Hex(43);
    if (p.find("certificate") != std::string::npos || p.find("pem") != std::string::npos || p == "chain") {
      return std::string(fakePEM);
    }
    if (p == "publickey" || p == "key") return "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + rng_.Hex(32) + " " + person();
    if (p.find("host") != std::string::npos || p == "address" || p == "domain" || p == "server") {
      return fmt::format("sftp{}.example.test", index_ + 1);
    }
    if (p.find("path") != std::string::npos || p.find("folder") != std::string::npos || p == "root") {
      return fmt::format("/srv/torvandel/data/{}", person());
    }
    if (p == "version") return "8.10.0";
    if (p == "country") return "DE";
    if (p == "language" || p == "locale") return "en";
    if (p == "timezone") return "Europe/Berlin";
    if (p == "subject" || p == "issuer") return fmt::format("CN=sftp{}.example.test,O=Example Ltd", index_ + 1);
    if (p == "description" || p == "comment" || p == "notes" || p == "reason") {
      return fmt::format("Seeded example #{}", index_ + 1);
    }
    if (p == "message" || p == "humanreadable") return "Everything is in order";
    if (p == "name" || p == "label" || p == "title") return fmt::format("example-{}", index_ + 1);
    if (p.find("secret") != std::string::npos) return fmt::format("secret-{}", index_ + 1);
    if (p.find("code") != std::string::npos) return "webrest.ok";
    return fmt::format("{}-{}", p.empty() ? "value" : p, index_ + 1);
  }

  JSON string(const JSON& s, std::string_view prop) {
    if (auto d = s.find("default"); d != s.end() && d->is_string()) return *d;
    std::string p = lower(prop);
    // A schema's example would be the same in each item, so it is not used for properties that
    // tell items apart.
    bool identifying = p == "id" || p == "name" || p == "username" || p == "email" || p == "displayname" ||
                       p.ends_with("id") || p.find("host") != std::string::npos;
    std::vector<std::string> candidates;
    if (auto ex = s.find("example"); ex != s.end() && ex->is_string() && !identifying) {
      candidates.push_back(ex->get<std::string>());
    }
    // The list is evaluated in full and from left to right, so draws in guess() come before
    // Hex(64), and rng_ advances the same whichever candidate wins.
    candidates.insert(candidates.end(), {guess(s, prop), fmt::format("sandbox-{}", index_ + 1), "sandbox_value",
                                           "123456", "0644", "DE", "en", "/data", "#1f6feb", rng_.Hex(64),
                                           "ab"});
    JSON probe = s;
    probe.erase("readOnly");
    for (auto& c : candidates) {
      if (auto mx = s.find("maxLength"); mx != s.end() && mx->is_number() && c.size() > mx->get<double>()) {
        // c is a reference, so the cut stays in candidates and the front() returned as a last
        // resort is shortened too.
        c.resize(static_cast<size_t>(mx->get<double>()));
      }
      if (Validate(m_, probe, JSON(c), false).empty()) return c;
    }
    return candidates.front();
  }
};

}  // namespace

// Follows the same rule as Gen::person; if only one of them changed, owner fields would name users
// that PersonName does not give.
std::string PersonName(int index) {
  std::string p = people[index % peopleCount];
  return index < peopleCount ? p : fmt::format("{}{}", p, index / peopleCount + 1);
}

JSON Generate(const Model& model, const JSON& schema, uint64_t seed, int index) {
  Gen g(model, seed, index);
  // The empty property name matches none of the name rules, so for a plain string schema guess()
  // falls back to value-1 at index 0.
  return g.value(schema, "", 0);
}

}  // namespace torv::sandbox
