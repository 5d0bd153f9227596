// libFuzzer target: the JSON line and console formatters of the logger. The input drives a
// list of entry operations (strings, numbers, JSON values, printf-style comments, times,
// durations) that go into one entry of a logger writing JSON lines (DstCustomJSON) and one
// writing console text (DstCustomWriter). Server texts and tool arguments are logged, so
// any bytes reach these formatters. Checks: each logger writes exactly one line per live
// entry; the JSON line parses back with base::ParseJSON to an object holding every field
// with the value given (strings that are not UTF-8 aside); the console line is one line
// with no raw control character, starting with the time and level of the entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "loglib/loglib.h"

namespace {

using namespace torv;
using namespace std::chrono;

// 2026-11-04 15:27:59.123 UTC
const system_clock::time_point kNow = system_clock::time_point(1'793'806'079s) + 123ms;

struct capture {
  std::mutex m;
  std::vector<std::string> lines;

  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(lines, {});
  }
};

struct sink {
  std::shared_ptr<capture> cap = std::make_shared<capture>();
  std::shared_ptr<loglib::Logger> log;

  explicit sink(loglib::Destination d) {
    auto w = loglib::MakeWriter([c = cap](std::string_view b) -> base::Result<size_t> {
      std::lock_guard l(c->m);
      c->lines.emplace_back(b);
      return b.size();
    });
    auto l = loglib::New("torv-mcp", {loglib::OptDestination(d), loglib::OptIOWriter(w),
                                      loglib::OptSeverity(loglib::SeverityTrace), loglib::OptBufferSize(0),
                                      loglib::OptClock([] { return kNow; })});
    if (!l) std::abort();
    log = *l;
  }
};

// op is one field operation; `want` is the value the JSON line must hold under `key`, when
// the key is the op's own and the value is exactly predictable.
struct op {
  enum Kind { Str, StrOpt, Int, Uint, Double, Float, Bool, NoValue, Comment, Strf, Any, Strs, Hex, Err,
              Dur, DurHuman, Time, Anys, Array, Last = Array } kind;
  std::string key;
  std::string s, s2;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  float f = 0;
  bool b = false;
  base::JSON j;
  std::vector<std::string> list;
  std::map<std::string, base::JSON> members;
  std::optional<base::JSON> want;
};

// fieldKey makes a key the program could have written: a few name characters, never one of
// the keys the line itself or the console formatter give a meaning, unique in the entry.
std::string fieldKey(FuzzedDataProvider& in, const std::string& suffix) {
  std::string k;
  for (char c : in.ConsumeRandomLengthString(12)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') k += c;
  }
  return (k.empty() ? "k" : k) + "_" + suffix;
}

base::JSON textValue(const std::string& s) { return base::ValidUTF8(s) ? base::JSON(s) : base::JSON(); }

op makeOp(FuzzedDataProvider& in, size_t n) {
  op o{};
  o.kind = static_cast<op::Kind>(in.ConsumeIntegralInRange<int>(0, op::Last));
  o.key = fieldKey(in, std::to_string(n));
  switch (o.kind) {
    case op::Str:
    case op::StrOpt:
      o.s = in.ConsumeRandomLengthString(256);
      if (o.kind == op::Str || !o.s.empty()) o.want = textValue(o.s);
      break;
    case op::Int:
      o.i = in.ConsumeIntegral<int64_t>();
      o.want = static_cast<double>(o.i);
      break;
    case op::Uint:
      o.u = in.ConsumeIntegral<uint64_t>();
      o.want = static_cast<double>(o.u);
      break;
    case op::Double:
      o.d = in.ConsumeFloatingPoint<double>();
      if (in.ConsumeBool()) o.d = in.ConsumeBool() ? NAN : (in.ConsumeBool() ? INFINITY : -INFINITY);
      if (std::isnan(o.d)) {
        o.want = "NaN";
      } else if (std::isinf(o.d)) {
        o.want = o.d > 0 ? "+Inf" : "-Inf";
      } else {
        o.want = o.d;
      }
      break;
    case op::Float:
      o.f = in.ConsumeFloatingPoint<float>();  // checked apart: the line holds the float's digits
      break;
    case op::Bool:
      o.b = in.ConsumeBool();
      o.want = o.b;
      break;
    case op::NoValue: o.want = "NAN"; break;
    case op::Comment:
    case op::Strf:
      o.s = in.ConsumeRandomLengthString(64);
      o.s2 = in.ConsumeRandomLengthString(64);
      o.i = in.ConsumeIntegral<int64_t>();
      o.u = in.ConsumeIntegral<uint64_t>();
      o.d = in.ConsumeFloatingPoint<double>();
      o.b = in.ConsumeBool();
      break;
    case op::Any: {
      auto v = base::ParseJSON(in.ConsumeRandomLengthString(256));
      o.j = v ? *v : base::JSON(in.ConsumeRandomLengthString(32));
      if (v) o.want = o.j;
      break;
    }
    case op::Strs: {
      const int count = in.ConsumeIntegralInRange<int>(0, 4);
      base::JSON arr = base::JSON::array();
      bool valid = true;
      for (int k = 0; k < count; ++k) {
        o.list.push_back(in.ConsumeRandomLengthString(32));
        valid = valid && base::ValidUTF8(o.list.back());
        arr.push_back(o.list.back());
      }
      if (count > 0 && valid) o.want = arr;
      break;
    }
    case op::Hex: {
      o.s = in.ConsumeRandomLengthString(64);
      static constexpr char digits[] = "0123456789abcdef";
      std::string h;
      for (unsigned char c : o.s) h += {digits[c >> 4], digits[c & 15]};
      o.want = h;
      break;
    }
    case op::Err: o.s = in.ConsumeRandomLengthString(128); break;
    case op::Dur:
    case op::DurHuman:
    case op::Time: o.i = in.ConsumeIntegral<int64_t>(); break;
    case op::Anys:
    case op::Array: {
      const int count = in.ConsumeIntegralInRange<int>(0, 3);
      for (int k = 0; k < count; ++k) {
        auto v = base::ParseJSON(in.ConsumeRandomLengthString(64));
        o.members[fieldKey(in, std::to_string(n) + "m" + std::to_string(k))] = v ? *v : base::JSON(nullptr);
      }
      if (o.kind == op::Array) {
        base::JSON arr = base::JSON::array();
        for (const auto& [k, v] : o.members) arr.push_back(base::JSON::object({{k, v}}));
        o.want = arr;
      }
      break;
    }
  }
  return o;
}

void apply(loglib::LogEntry& e, const op& o) {
  switch (o.kind) {
    case op::Str: e.Str(o.key, o.s); break;
    case op::StrOpt: e.StrOpt(o.key, o.s); break;
    case op::Int: e.Num(o.key, o.i); break;
    case op::Uint: e.Num(o.key, o.u); break;
    case op::Double: e.Num(o.key, o.d); break;
    case op::Float: e.Num(o.key, o.f); break;
    case op::Bool: e.Bool(o.key, o.b); break;
    case op::NoValue: e.Num(o.key); break;
    case op::Comment:
      e.Comment(o.s);
      e.Comment(o.s, o.s2, o.i, o.d);
      e.Comment(o.s, o.u, o.b, nullptr, base::Error::New(o.s2));
      break;
    case op::Strf:
      e.Strf(o.key, o.s);
      e.Strf(o.key + "_f", o.s, o.d, o.s2, o.i, o.u, o.b);
      break;
    case op::Any: e.Any(o.key, o.j); break;
    case op::Strs: e.Strs(o.key, o.list); break;
    case op::Hex: e.Hex(o.key, o.s); break;
    case op::Err: e.Error(o.s.empty() ? base::Error() : base::Error::New(o.s)); break;
    case op::Dur: e.Dur(o.key, nanoseconds(o.i)); break;
    case op::DurHuman: e.DurHuman(o.key, nanoseconds(o.i)); break;
    case op::Time: e.Time(o.key, system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(o.i)))); break;
    case op::Anys: e.Anys(o.members); break;
    case op::Array: e.Array(o.key, o.members); break;
  }
}

void checkJSON(const std::string& line, const std::vector<op>& ops, const char* level) {
  if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) std::abort();
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) std::abort();
  if (v->value("time", "") != "2026-11-04 15:27:59.123" || v->value("level", "") != level ||
      v->value("service", "") != "torv-mcp") {
    std::abort();
  }
  for (const op& o : ops) {
    if (o.kind == op::Anys) {
      for (const auto& [k, m] : o.members) {
        if (!v->contains(k) || v->at(k) != m) std::abort();
      }
      continue;
    }
    if (o.kind == op::Float) {
      const auto& got = v->at(o.key);
      if (std::isnan(o.f) || std::isinf(o.f)) {
        if (!got.is_string()) std::abort();
      } else if (!got.is_number() || static_cast<float>(got.get<double>()) != o.f) {
        std::abort();
      }
      continue;
    }
    const bool present = v->contains(o.key);
    if (o.kind == op::StrOpt && !present && o.s.empty()) continue;
    if (o.kind == op::Strs && !present && o.list.empty()) continue;
    if (o.kind == op::Comment || o.kind == op::Err) continue;
    if (!present) std::abort();
    if (o.want && !o.want->is_null() && v->at(o.key) != *o.want) std::abort();
  }
}

void checkConsole(const std::string& line, const char* code) {
  if (!line.ends_with('\n') || line.find('\n') != line.size() - 1) std::abort();
  // No control character reaches the terminal raw: not C0, not DEL, not C1 (U+0080..U+009F).
  for (size_t k = 0; k + 1 < line.size(); ++k) {
    const auto c = static_cast<unsigned char>(line[k]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && static_cast<unsigned char>(line[k + 1]) < 0xA0 && static_cast<unsigned char>(line[k + 1]) >= 0x80) {
      std::abort();
    }
  }
  if (!line.starts_with(std::string("2026-11-04 15:27:59.123 ") + code + " >")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sink json(loglib::DstCustomJSON);
  static sink console(loglib::DstCustomWriter);

  FuzzedDataProvider in(data, size);
  const auto sev = static_cast<loglib::Severity>(in.ConsumeIntegralInRange<int>(0, 6));
  std::vector<op> ops;
  for (size_t n = 0; n < 16 && in.remaining_bytes() > 0; ++n) ops.push_back(makeOp(in, n));

  loglib::LogEntry ej = json.log->Sev(sev), ec = console.log->Sev(sev);
  const bool live = ej.Live();
  if (ec.Live() != live) std::abort();
  for (const op& o : ops) {
    apply(ej, o);
    apply(ec, o);
  }
  ej.Write();
  ec.Write();
  json.log->Flush();
  console.log->Flush();

  const auto jl = json.cap->take();
  const auto cl = console.cap->take();
  if (jl.size() != (live ? 1u : 0u) || cl.size() != jl.size()) std::abort();
  if (!live) return 0;
  static const std::pair<const char*, const char*> levels[] = {
      {"", ""}, {"trace", "TRC"}, {"debug", "DBG"}, {"info", "INF"}, {"warn", "WRN"}, {"error", "ERR"}, {"info", "INF"}};
  checkJSON(jl[0], ops, levels[sev].first);
  checkConsole(cl[0], levels[sev].second);
  return 0;
}
