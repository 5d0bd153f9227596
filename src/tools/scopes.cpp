#include "tools/scopes.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace torv::tools {

namespace {

using base::JSON;

const char* typeName(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "boolean";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "list";
    case JSON::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error wrongType(std::string_view member, const JSON& v, std::string_view want) {
  return base::Error::New(fmt::format("the member \"{}\" holds a {} where {} belongs", member, typeName(v), want));
}

// Each decoder reads one member into its field. A null leaves the field as it is, as a
// JSON reader for records does.
using FieldDecoder = std::function<base::Error(Scope&, std::string_view, const JSON&)>;

FieldDecoder stringField(std::string Scope::*field) {
  return [field](Scope& s, std::string_view name, const JSON& v) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_string()) return wrongType(name, v, "a string");
    s.*field = v.get<std::string>();
    return {};
  };
}

FieldDecoder boolField(bool Scope::*field) {
  return [field](Scope& s, std::string_view name, const JSON& v) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return wrongType(name, v, "a boolean");
    s.*field = v.get<bool>();
    return {};
  };
}

FieldDecoder listField(std::vector<std::string> Scope::*field) {
  return [field](Scope& s, std::string_view name, const JSON& v) -> base::Error {
    if (v.is_null()) return {};
    if (!v.is_array()) return wrongType(name, v, "a list of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (e.is_null()) {
        out.emplace_back();  // a null element reads as the empty string
      } else if (e.is_string()) {
        out.push_back(e.get<std::string>());
      } else {
        return wrongType(name, e, "a string element");
      }
    }
    s.*field = std::move(out);
    return {};
  };
}

base::Error decodeExpiresAt(Scope& s, std::string_view name, const JSON& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongType(name, v, "a date-time string");
  auto t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) return base::Wrap(t.error(), fmt::format("the member \"{}\"", name));
  s.ExpiresAt = *t;
  return {};
}

struct Field {
  std::string_view name;
  FieldDecoder decode;
};

const std::array<Field, 10>& scopeFields() {
  static const std::array<Field, 10> fields{{
      {"tokenId", stringField(&Scope::TokenID)},
      {"name", stringField(&Scope::Name)},
      {"plane", stringField(&Scope::Plane)},
      {"vsite", stringField(&Scope::VSite)},
      {"owner", stringField(&Scope::Owner)},
      {"readOnly", boolField(&Scope::ReadOnly)},
      {"view", listField(&Scope::View)},
      {"edit", listField(&Scope::Edit)},
      {"serviceActions", boolField(&Scope::ServiceActions)},
      {"expiresAt", decodeExpiresAt},
  }};
  return fields;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// digits reads s[pos, pos+n) as a decimal number, or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!isDigit(s[i])) return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::string goQuote(std::string_view s) { return base::GoQuote(s); }

base::Result<DateTime> parseRFC3339(std::string_view text) {
  auto bad = [&] { return base::Fail("not an RFC 3339 date-time: " + goQuote(text)); };
  std::string_view s = text;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return bad();
  int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)}, std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return bad();
  s.remove_prefix(19);

  DateTime t;
  if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    size_t n = 1;
    int32_t nanos = 0, scale = 100000000;
    for (; n < s.size() && isDigit(s[n]); ++n) {
      nanos += (s[n] - '0') * scale;  // digits past the ninth add nothing
      scale /= 10;
    }
    t.Nanos = nanos;
    s.remove_prefix(n);
  }
  if (s == "Z") {
    t.OffsetSeconds = 0;
  } else {
    if (s.size() != 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return bad();
    int oh = digits(s, 1, 2), om = digits(s, 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return bad();
    t.OffsetSeconds = (oh * 60 + om) * 60 * (s[0] == '-' ? -1 : 1);
  }
  int64_t local = int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second;
  t.UnixSeconds = local - t.OffsetSeconds;
  return t;
}

std::string DateTime::RFC3339() const {
  using namespace std::chrono;
  int64_t local = UnixSeconds + OffsetSeconds;
  int64_t dayNumber = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secOfDay = local - dayNumber * 86400;
  year_month_day ymd{sys_days{days{dayNumber}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()), unsigned(ymd.month()),
                                unsigned(ymd.day()), secOfDay / 3600, secOfDay / 60 % 60, secOfDay % 60);
  if (OffsetSeconds == 0) {
    out += 'Z';
  } else {
    int32_t mins = (OffsetSeconds < 0 ? -OffsetSeconds : OffsetSeconds) / 60;
    out += fmt::format("{}{:02d}:{:02d}", OffsetSeconds < 0 ? '-' : '+', mins / 60, mins % 60);
  }
  return out;
}

// Member names are matched without regard to ASCII case. JSON objects here are maps, so
// the order of members in the document is gone: when several members name one field, the
// one spelled exactly like the field wins, otherwise the last in byte order of the names.
// Every such member must still have the right type.
base::Result<Scope> decodeScope(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(fmt::format("the answer is a JSON {}, not an object", typeName(*doc)));
  }
  const auto& fields = scopeFields();
  Scope scope;
  std::array<bool, 10> exact{};
  for (const auto& [key, value] : doc->items()) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (!equalFoldASCII(key, fields[f].name)) continue;
      bool isExact = key == fields[f].name;
      Scope scratch;
      Scope& target = (isExact || !exact[f]) ? scope : scratch;
      if (auto err = fields[f].decode(target, fields[f].name, value)) return base::Fail(err);
      exact[f] = exact[f] || isExact;
      break;
    }
  }
  return scope;
}

std::string Scope::PlanePath() const { return Plane == "admin" ? "adm" : Plane; }

bool Scope::Allows(bool readOnly, const tooldef::ToolDef& def) const {
  const std::string p = PlanePath();
  if (def.Plane != p) return false;
  const bool superAdmin = p == "sa";
  const bool mayWrite = superAdmin || def.Perm.empty() || contains(Edit, def.Perm);
  if (def.Kind == "read") return superAdmin || def.Perm.empty() || contains(View, def.Perm) || contains(Edit, def.Perm);
  if (def.Kind == "write" || def.Kind == "destructive") return !readOnly && !ReadOnly && mayWrite;
  if (def.Kind == "service") return !readOnly && !ReadOnly && ServiceActions && mayWrite;
  return false;
}

std::vector<tooldef::ToolDef> Scope::Allowed(std::span<const tooldef::ToolDef> defs, bool readOnly) const {
  std::vector<tooldef::ToolDef> out;
  for (const auto& def : defs) {
    if (Allows(readOnly, def)) out.push_back(def);
  }
  return out;
}

base::Result<std::shared_ptr<const Scope>> FetchScope(const base::Context& ctx, const client::Client& client,
                                                       std::string_view plane) {
  auto res = client.Do(ctx, "GET", fmt::format("/{}/automation-tokens/self", plane), client::RequestOptions{});
  if (res.err) return base::Fail(res.err);
  if (!res.response) return base::Fail(base::Wrap(base::Error::New("no answer"), "reading the token scope"));
  auto scope = decodeScope(res.response->Body);
  if (!scope) return base::Fail(base::Wrap(scope.error(), "reading the token scope"));
  if (scope->PlanePath() != plane) {
    return base::Fail(base::Error::Typed(
        OtherPlane{scope->Plane}, fmt::format("the server says the token belongs to plane {}, the adapter was started for {}",
                                              goQuote(scope->Plane), goQuote(plane))));
  }
  return std::make_shared<const Scope>(std::move(*scope));
}

}  // namespace torv::tools
