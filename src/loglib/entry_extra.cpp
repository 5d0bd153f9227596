// Entry operations that the program itself does not call; they serve the library's other
// users (access logs in the W3C file format, generic values).

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "loglib/settings.h"
#include "loglib/internal/jsonline.h"

namespace torv::loglib {
namespace {

// Writes whole.frac without trailing zeros. frac counts units of 10^-digits and must be below
// 10^digits: whole 1, frac 5, digits 3 fills "005" from the right and gives 1.005, while frac 500
// gives 1.5.
void appendFrac(std::string& out, int64_t whole, int64_t frac, int digits) {
  out += std::to_string(whole);
  if (frac == 0) return;
  std::string f(static_cast<size_t>(digits), '0');
  for (int k = digits - 1; k >= 0; --k, frac /= 10) f[static_cast<size_t>(k)] = static_cast<char>('0' + frac % 10);
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

// humanDuration writes a duration the way operators read it: 1h2m3.5s, 1.5s, 250ms.
std::string humanDuration(std::chrono::nanoseconds d) {
  // The magnitude is taken unsigned: negating the most negative count would overflow.
  const int64_t c = d.count();
  const uint64_t n = c < 0 ? 0 - static_cast<uint64_t>(c) : static_cast<uint64_t>(c);
  std::string out;
  if (c < 0) out += '-';
  // Zero has a fixed form, "0s"; without this line it would come out as "0ns".
  if (n == 0) return "0s";
  auto i64 = [](uint64_t v) { return static_cast<int64_t>(v); };
  if (n < 1000) return out + std::to_string(n) + "ns";
  if (n < 1000000) {
    appendFrac(out, i64(n / 1000), i64(n % 1000), 3);
    return out + "µs";
  }
  if (n < 1000000000) {
    appendFrac(out, i64(n / 1000000), i64(n % 1000000), 6);
    return out + "ms";
  }
  // For 3723.5 s, secs is 3723: 3723/3600 gives 1h, 62%60 gives 2m, and 3 with 500000000 ns gives
  // 3.5s, so 1h2m3.5s.
  const uint64_t secs = n / 1000000000;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  // Tests the total seconds, not the minutes left over, so exactly one hour reads 1h0m0s.
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  appendFrac(out, i64(secs % 60), i64(n % 1000000000), 9);
  return out + "s";
}

}  // namespace

LogEntry& LogEntry::Any(std::string_view k, const base::JSON& value) {
  if (!buf_) return *this;
  key(k);
  internal::appendValue(buf_->b, value);
  return *this;
}

// Fields come out in the map's key order, whatever order they were inserted in.
LogEntry& LogEntry::Anys(const std::map<std::string, base::JSON>& fields) {
  if (!buf_) return *this;
  for (const auto& [k, v] : fields) Any(k, v);
  return *this;
}

// Each member becomes an object of its own: a=1 and b=2 give [{"a":1},{"b":2}]. An empty map still
// writes the key with [], whereas Strs leaves an empty list out.
LogEntry& LogEntry::Array(std::string_view k, const std::map<std::string, base::JSON>& members) {
  if (!buf_) return *this;
  key(k);
  buf_->b += '[';
  bool first = true;
  for (const auto& [mk, v] : members) {
    if (!first) buf_->b += ',';
    first = false;
    buf_->b += '{';
    internal::appendString(buf_->b, mk);
    buf_->b += ':';
    internal::appendValue(buf_->b, v);
    buf_->b += '}';
  }
  buf_->b += ']';
  return *this;
}

// Keeps the caller's order and any repeated keys, which the map in Anys cannot do.
LogEntry& LogEntry::Fields(std::span<const std::pair<std::string, base::JSON>> fields) {
  if (!buf_) return *this;
  for (const auto& [k, v] : fields) Any(k, v);
  return *this;
}

// Two lowercase digits per byte: the bytes 01 FF are written as "01ff".
LogEntry& LogEntry::Hex(std::string_view k, std::string_view bytes) {
  if (!buf_) return *this;
  return Str(k, base::HexEncode(bytes));
}

LogEntry& LogEntry::Dur(std::string_view k, std::chrono::nanoseconds d) {
  if (!buf_) return *this;
  // Milliseconds as a number with a fraction: 1500 µs is 1500000 ns, which gives 1.5.
  return Num(k, static_cast<double>(d.count()) / 1e6);
}

LogEntry& LogEntry::DurHuman(std::string_view k, std::chrono::nanoseconds d) {
  if (!buf_) return *this;
  return Str(k, humanDuration(d));
}

LogEntry& LogEntry::Time(std::string_view k, std::chrono::system_clock::time_point t) {
  if (!buf_) return *this;
  std::string s;
  internal::appendTime(s, t, false);
  return Str(k, s);
}

// The flags are independent, so one call can add up to three fields for the same duration.
LogEntry& LogEntry::latency(std::chrono::nanoseconds d, bool ms, bool s, bool human) {
  // duration_cast truncates toward zero, so 1999 µs is logged as 1; the seconds field keeps the
  // fraction.
  if (ms) Num("latencyMillisec", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  if (s) Num("latencySec", static_cast<double>(d.count()) / 1e9);
  if (human) Str("latencyHuman", humanDuration(d));
  return *this;
}

LogEntry& LogEntry::Func(bool on, std::source_location loc) {
  if (!buf_ || !on) return *this;
  // The text of function_name is up to the compiler, so readers of the log should not depend on
  // its exact form.
  return Str("func", loc.function_name());
}

LogEntry& LogEntry::FromFunc(bool on, std::source_location loc) {
  if (!buf_ || !on) return *this;
  return Str("from", std::string(loc.file_name()) + ":" + std::to_string(loc.line()));
}

LogEntry& LogEntry::typeOf(std::string_view k, const std::type_info& t) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence std::free as the deleter. When it fails, the
  // raw type name is logged instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return Str(k, status == 0 && name ? name.get() : t.name());
}

}  // namespace torv::loglib
