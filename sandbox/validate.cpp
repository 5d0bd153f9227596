/*
 * Checks a JSON value against a schema and returns a list of field errors, each with a code,
 * parameters and a readable text. Validate starts a Walker at the root; walk follows a schema
 * reference, and walkResolved applies combined schemas, null, type and enum before the checks for
 * the value's own type. Arrays and objects call walk again for their members, with a longer path
 * and a greater depth. Errors gather in one vector, whose size also tells the member loops when to
 * stop.
 */
#include "sandbox/validate.h"

#include <arpa/inet.h>

#include <cmath>
#include <mutex>
#include <regex>

#include <fmt/format.h>

#include "sandbox/tokens.h"

namespace torv::sandbox {

// The path of the error is not written as a member of its own; Walker puts it into params as
// "field".
JSON FieldErrorJSON(const FieldError& e) {
  return {{"code", e.code}, {"params", e.params}, {"data", e.data}, {"humanReadable", e.humanReadable}};
}

namespace {

// Patterns are matched on strings up to this length; std::regex recurses per character.
constexpr size_t maxPatternInput = 4096;
// Bounds the recursion, which matters for a schema that refers to itself, for example through
// allOf, where the value never gets smaller.
constexpr int maxDepth = 64;

// Compiles each pattern once and keeps it. A pattern that std::regex rejects is cached as null, so
// it is not tried again and checkString skips the check. Entries are never removed, so the
// returned pointer stays valid after the lock is released.
const std::regex* compiled(const std::string& pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::regex>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  std::unique_ptr<std::regex> re;
  try {
    re = std::make_unique<std::regex>(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error&) {
  }
  return cache.emplace(pattern, std::move(re)).first->second.get();
}

// Names the type for error texts. Whole numbers are also "number", so 1.5 against an integer
// schema reads "must be of type integer, got number".
std::string typeOf(const JSON& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

// Returns true for a format it does not know and for values a format does not apply to, so only
// known mismatches become errors.
bool formatOK(const std::string& format, const JSON& v) {
  if (v.is_number()) {
    if (format != "int64" && format != "int32") return true;
    double d = v.get<double>();
    double lim = format == "int32" ? 2147483648.0 : 9223372036854775808.0;
    // The upper limit is exclusive: for int32, 2147483647 passes and 2147483648 fails, while
    // -2147483648 passes.
    return d >= -lim && d < lim;
  }
  if (!v.is_string()) return true;
  const std::string& s = v.get_ref<const std::string&>();
  if (format == "date-time") return ParseTime(s).has_value();
  if (format == "email") {
    auto at = s.find('@');
    return at != std::string::npos && at > 0 && s.find('.', at) != std::string::npos && s.back() != '.' &&
           s.find_first_of(" \t\r\n<>") == std::string::npos;
  }
  if (format == "uri") {
    auto colon = s.find("://");
    return colon != std::string::npos && colon > 0 && colon + 3 < s.size() &&
           s.find_first_of(" \t\r\n") == std::string::npos;
  }
  if (format == "ipv4") {
    in_addr a{};
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
  }
  if (format == "uuid") {
    static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
    // The length test, 32 digits plus 4 hyphens, comes first and keeps long strings away from the
    // recursive regex.
    return s.size() == 36 && std::regex_match(s, re);
  }
  return true;
}

// Holds the state of one validation: the errors so far and the name of the type being checked. It
// keeps only a reference to the model, which must outlive it.
class Walker {
 public:
  Walker(const Model& m, bool partial) : m_(m), partial_(partial) {}
  std::vector<FieldError> errors;

  // Sets type_ to the referenced name while the schema is walked and restores it afterwards, so
  // that later siblings report their own type. An inline schema has no name and keeps that of the
  // enclosing type.
  void walk(const JSON& schemaIn, const JSON& v, const std::string& path, int depth) {
    std::string ref = Model::RefName(schemaIn);
    std::string outer = type_;
    if (!ref.empty()) type_ = ref;
    walkResolved(m_.Resolve(schemaIn), v, path, depth);
    type_ = outer;
  }

  void walkResolved(const JSON& s, const JSON& v, const std::string& path, int depth) {
    if (!s.is_object() || depth > maxDepth) return;
    if (auto all = s.find("allOf"); all != s.end() && all->is_array()) {
      // Every part of allOf is walked with the same value and path, so their errors add up, and
      // the keywords beside allOf are still checked below.
      for (const auto& sub : *all) walk(sub, v, path, depth + 1);
    }
    for (const char* key : {"oneOf", "anyOf"}) {
      if (auto alts = s.find(key); alts != s.end() && alts->is_array() && !alts->empty()) {
        // The reader gets one error for the whole choice, not the errors of each alternative.
        if (!anyMatches(*alts, v, depth)) {
          add(path, "model.invalidType", {{"field", name(path)}, {"expected", "one of the allowed shapes"}},
              fmt::format("{} does not have any of the allowed shapes", name(path)));
        }
      }
    }
    if (v.is_null()) {
      // A schema without "type" does not object to null itself; parts it combines through allOf
      // have already been asked. In partial mode null is accepted.
      if (!s.value("nullable", false) && !partial_ && s.contains("type")) {
        add(path, "model.nullNotAllowed", {{"field", name(path)}}, fmt::format("{} cannot be null", name(path)));
      }
      return;
    }
    // A wrong type ends the checks here, so one mistake does not also show up as an enum or range
    // error.
    if (!expectType(s, v, path)) return;
    if (auto e = s.find("enum"); e != s.end() && e->is_array() &&
                                 std::find(e->begin(), e->end(), v) == e->end()) {
      std::vector<std::string> allowed;
      // Strings are listed without quotes; other values appear as their JSON text.
      for (const auto& a : *e) allowed.push_back(a.is_string() ? a.get<std::string>() : a.dump());
      std::string got = v.is_string() ? v.get<std::string>() : v.dump();
      std::string list = fmt::format("{}", fmt::join(allowed, ", "));
      add(path, "model.invalidEnum", {{"field", name(path)}, {"allowed", list}, {"value", got}},
          fmt::format("{} must be one of {}, got {}", name(path), list, got));
      return;
    }
    if (v.is_string()) checkString(s, v, path);
    if (v.is_number()) checkNumber(s, v, path);
    if (v.is_array()) checkArray(s, v, path, depth);
    if (v.is_object()) checkObject(s, v, path, depth);
  }

 private:
  const Model& m_;
  // When set, missing required members and nulls are not errors.
  bool partial_;
  // Used in the unknown-field text; this default appears until a named schema is entered.
  std::string type_ = "the object";

  static std::string name(const std::string& path) { return path.empty() ? "the body" : path; }

  void add(const std::string& path, std::string code, JSON params, std::string text) {
    errors.push_back({path, std::move(code), std::move(params), std::move(text)});
  }

  // Tries each alternative in a fresh Walker, so that failed attempts leave nothing in this one's
  // errors. The first alternative that ends without errors settles it.
  bool anyMatches(const JSON& alts, const JSON& v, int depth) {
    for (const auto& alt : alts) {
      Walker w(m_, partial_);
      w.walk(alt, v, "", depth + 1);
      if (w.errors.empty()) return true;
    }
    return false;
  }

  // A schema without a type, or with a type word not listed here, accepts the value. An integer is
  // judged by value: 2.0 passes and 2.5 does not. The isfinite test is needed because the floor of
  // infinity equals infinity.
  bool expectType(const JSON& s, const JSON& v, const std::string& path) {
    auto t = s.find("type");
    if (t == s.end() || !t->is_string()) return true;
    const std::string& want = t->get_ref<const std::string&>();
    bool ok = want == "string"    ? v.is_string()
              : want == "boolean" ? v.is_boolean()
              : want == "object"  ? v.is_object()
              : want == "array"   ? v.is_array()
              : want == "number"  ? v.is_number()
              : want == "integer" ? v.is_number() && std::isfinite(v.get<double>()) &&
                                        std::floor(v.get<double>()) == v.get<double>()
                                  : true;
    if (!ok) {
      add(path, "model.invalidType", {{"field", name(path)}, {"expected", want}, {"actual", typeOf(v)}},
          fmt::format("{} must be of type {}, got {}", name(path), want, typeOf(v)));
    }
    return ok;
  }

  // Length, pattern and format are tested in that order, and the first failure ends the checks, so
  // a string gets at most one error here.
  void checkString(const JSON& s, const JSON& v, const std::string& path) {
    const std::string& str = v.get_ref<const std::string&>();
    size_t len = 0;  // characters, not bytes
    // UTF-8 continuation bytes have the top bits 10 and are not counted: "é" is C3 A9, where C3
    // counts and A9 does not, giving 1.
    for (unsigned char c : str) len += (c & 0xC0) != 0x80;
    if (auto mx = s.find("maxLength"); mx != s.end() && mx->is_number() && len > mx->get<double>()) {
      add(path, "model.tooLong", {{"field", name(path)}, {"max", *mx}},
          fmt::format("{} must be at most {} characters long", name(path), mx->get<double>()));
      return;
    }
    if (auto mn = s.find("minLength"); mn != s.end() && mn->is_number() && len < mn->get<double>()) {
      add(path, "model.tooShort", {{"field", name(path)}, {"min", *mn}},
          fmt::format("{} must be at least {} characters long", name(path), mn->get<double>()));
      return;
    }
    if (auto p = s.find("pattern"); p != s.end() && p->is_string() && str.size() <= maxPatternInput) {
      const std::regex* re = compiled(p->get<std::string>());
      // regex_search accepts a match anywhere in the string, so a pattern that must cover the
      // whole value needs its own ^ and $.
      if (re && !std::regex_search(str, *re)) {
        add(path, "model.patternMismatch", {{"field", name(path)}, {"pattern", *p}},
            fmt::format("{} does not match the pattern {}", name(path), p->get<std::string>()));
        return;
      }
    }
    if (auto f = s.find("format"); f != s.end() && f->is_string() && !formatOK(f->get<std::string>(), v)) {
      const std::string& format = f->get_ref<const std::string&>();
      // Gives known formats their own code and text. Others that formatOK can reject, such as
      // uuid, fall through to model.invalidFormat.
      static const std::map<std::string, std::pair<std::string, std::string>> byFormat = {
          {"date-time", {"model.invalidDateTime", "{} is not an RFC 3339 date-time"}},
          {"email", {"model.invalidEmail", "{} is not a valid e-mail address"}},
          {"uri", {"model.invalidUrl", "{} is not a valid absolute URL"}},
          {"ipv4", {"model.invalidIp", "{} is not a valid IP address"}}};
      if (auto it = byFormat.find(format); it != byFormat.end()) {
        // The text names the rejected value rather than the field. fmt::runtime is needed because
        // the format string comes from the map and is not known at compile time.
        add(path, it->second.first, {{"field", name(path)}, {"value", str}},
            fmt::format(fmt::runtime(it->second.second), str));
      } else {
        add(path, "model.invalidFormat", {{"field", name(path)}, {"format", format}},
            fmt::format("{} is not a valid {}", name(path), format));
      }
    }
  }

  // Both limits are inclusive, and the format is tested only when the range holds.
  void checkNumber(const JSON& s, const JSON& v, const std::string& path) {
    double d = v.get<double>();
    auto mn = s.find("minimum");
    auto mx = s.find("maximum");
    bool low = mn != s.end() && mn->is_number() && d < mn->get<double>();
    bool high = mx != s.end() && mx->is_number() && d > mx->get<double>();
    if (low || high) {
      JSON params = {{"field", name(path)}};
      if (mn != s.end()) params["min"] = *mn;
      if (mx != s.end()) params["max"] = *mx;
      // When the schema has both limits the error gives the whole range, whichever side was
      // broken: 0 against 1 to 10 is "between 1 and 10". With only a minimum of 1 it is "at least
      // 1".
      bool both = mn != s.end() && mx != s.end();
      std::string code = both ? "model.outOfRange" : low ? "model.tooSmall" : "model.tooLarge";
      std::string range = both ? fmt::format("between {} and {}", base::FormatNumber(mn->get<double>()),
                                             base::FormatNumber(mx->get<double>()))
                          : low ? fmt::format("at least {}", base::FormatNumber(mn->get<double>()))
                                : fmt::format("at most {}", base::FormatNumber(mx->get<double>()));
      add(path, code, params, fmt::format("{} must be {}", name(path), range));
      return;
    }
    if (auto f = s.find("format"); f != s.end() && f->is_string() && !formatOK(f->get<std::string>(), v)) {
      add(path, "model.invalidFormat", {{"field", name(path)}, {"format", *f}},
          fmt::format("{} is not a valid {}", name(path), f->get<std::string>()));
    }
  }

  // A wrong number of entries or a duplicate ends the checks, so the entries are walked only when
  // the array itself is acceptable.
  void checkArray(const JSON& s, const JSON& v, const std::string& path, int depth) {
    auto mn = s.find("minItems");
    auto mx = s.find("maxItems");
    if (mn != s.end() && mn->is_number() && v.size() < mn->get<double>()) {
      add(path, "model.tooFewItems", {{"field", name(path)}, {"min", *mn}},
          fmt::format("{} must have at least {} entries", name(path), base::FormatNumber(mn->get<double>())));
      return;
    }
    if (mx != s.end() && mx->is_number() && v.size() > mx->get<double>()) {
      add(path, "model.tooManyItems", {{"field", name(path)}, {"max", *mx}},
          fmt::format("{} must have at most {} entries", name(path), base::FormatNumber(mx->get<double>())));
      return;
    }
    if (s.value("uniqueItems", false)) {
      for (size_t i = 1; i < v.size(); ++i) {
        // Looks for the element among those before it: in [a, b, a], index 2 is found at index 0.
        // Only the first duplicate is reported.
        if (std::find(v.begin(), v.begin() + static_cast<long>(i), v[i]) == v.begin() + static_cast<long>(i)) continue;
        std::string dup = v[i].is_string() ? v[i].get<std::string>() : v[i].dump();
        add(path, "model.duplicateItem", {{"field", name(path)}, {"value", dup}},
            fmt::format("{} contains {} more than once", name(path), dup));
        return;
      }
    }
    auto items = s.find("items");
    if (items == s.end()) return;
    // The limit is tested between entries, so a single entry can still push the count past 100.
    for (size_t i = 0; i < v.size() && errors.size() < 100; ++i) {
      walk(*items, v[i], fmt::format("{}[{}]", path, i), depth + 1);
    }
  }

  // Reports missing required members first, then goes through the members present. Paths grow with
  // dots and indexes, as in "users[0].name".
  void checkObject(const JSON& s, const JSON& v, const std::string& path, int depth) {
    auto props = s.find("properties");
    auto extra = s.find("additionalProperties");
    if (!partial_) {
      if (auto req = s.find("required"); req != s.end() && req->is_array()) {
        for (const auto& r : *req) {
          if (!r.is_string() || v.contains(r.get<std::string>())) continue;
          std::string field = path.empty() ? r.get<std::string>() : path + "." + r.get<std::string>();
          add(field, "model.required", {{"field", field}}, fmt::format("{} is required", field));
        }
      }
    }
    for (const auto& [key, member] : v.items()) {
      if (errors.size() >= 100) return;
      std::string field = path.empty() ? key : path + "." + key;
      // A listed property uses its own schema, and another key uses additionalProperties if that
      // is a schema. Otherwise the key is unknown only if the schema lists properties and
      // additionalProperties is not true.
      if (props != s.end() && props->is_object() && props->contains(key)) {
        const JSON& ps = m_.Resolve((*props)[key]);
        // A readOnly member is skipped whatever its value, so sending one back is no error. The
        // schema is resolved first so that the flag is also seen behind a reference.
        if (ps.is_object() && ps.value("readOnly", false)) continue;
        walk((*props)[key], member, field, depth + 1);
      } else if (extra != s.end() && extra->is_object()) {
        walk(*extra, member, field, depth + 1);
      } else if (extra != s.end() && extra->is_boolean() && extra->get<bool>()) {
        continue;
      } else if (props != s.end()) {
        add(field, "model.unknownField", {{"field", field}, {"type", type_}},
            fmt::format("{} is not a field of {}", field, type_));
      }
    }
  }
};

}  // namespace

// An empty result means the value fits the schema. The root has an empty path, which messages show
// as "the body".
std::vector<FieldError> Validate(const Model& model, const JSON& schema, const JSON& value, bool partial) {
  Walker w(model, partial);
  w.walk(schema, value, "", 0);
  // The explicit move is needed because `errors` is a member of `w`, and a returned member would
  // otherwise be copied.
  return std::move(w.errors);
}

}  // namespace torv::sandbox
