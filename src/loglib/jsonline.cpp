/*
 * Appends strings, numbers, JSON trees and timestamps as text to a string the caller owns, without
 * clearing what it already holds. appendValue walks a tree and sends keys and strings through
 * appendString and floats through appendFloat64, which filters out non-finite values before it
 * formats digits. appendTime builds on appendDateTime and keeps its last result per thread. That
 * cache is the one piece of state that outlives a call, so threads with separate output strings
 * need no lock.
 */
#include "loglib/internal/jsonline.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace torv::loglib::internal {
namespace {

// Must return true for each byte that appendEscaped rewrites: appendString copies the text raw
// when no byte matches here. NUL has no case of its own and is caught by the default. Bytes from
// 0x80 up, as in UTF-8 text, pass unescaped.
bool needsEscape(unsigned char c) {
  switch (c) {
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case '"':
    case '\'':
    case '<':
    case '\\': return true;
    // Any other control byte would make the line invalid JSON and could reach a terminal
    // raw (a server's error text is logged): escape those too.
    default: return c < 0x20;
  }
}

void appendEscaped(std::string& out, std::string_view s) {
  for (const char ch : s) {
    switch (ch) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\u0000"; break;
      case '\b': out += "\\u0008"; break;
      case '\f': out += "\\u000c"; break;
      case '\'': out += "\\u0027"; break;
      case '<': out += "\\u003c"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, compare below 0x20 and be escaped.
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += "\\u00";
          base::AppendHex(out, static_cast<unsigned char>(ch), 2);
        } else {
          out += ch;
        }
    }
  }
}

// appendShortest writes the shortest text that reads back to v (as T): plain from 1e-6 up
// to 1e21, exponent form outside with a two-digit positive exponent and an unpadded
// negative one below ten (1e-7, 1.5e-12, 1e+21).
template <class T>
void appendShortest(std::string& out, T v) {
  char buf[64];
  const T a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 but belongs in the plain form.
  if (a != 0 && (a < T(1e-6) || a >= T(1e21))) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    const size_t e = s.find('e');
    out.append(s.substr(0, e + 2));  // mantissa, 'e', sign
    std::string_view exp = s.substr(e + 2);
    // to_chars pads the exponent to two digits, so 1e-7 arrives as "1e-07" and leaves as "1e-7",
    // while "1e-10" stays. Positive exponents start at 21 here and have no padding.
    if (s[e + 1] == '-' && exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

// Returns true when it has written the value, so the caller must stop. JSON has no number for NaN
// or infinity, hence the quotes.
template <class T>
bool appendSpecial(std::string& out, T v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    return false;
  }
  return true;
}

// Needs v in 0 to 99; anything else yields characters that are not digits.
void append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

void appendDateTime(std::string& out, const std::tm& tm, char dateSep, char timeSep) {
  const int year = tm.tm_year + 1900;
  // The year goes out as two pairs, 2026 as 20 and 26, which keeps the text at the 19 characters
  // appendTime relies on.
  append2(out, year / 100 % 100);
  append2(out, year % 100);
  out += '-';
  append2(out, tm.tm_mon + 1);
  out += '-';
  append2(out, tm.tm_mday);
  out += dateSep;
  append2(out, tm.tm_hour);
  out += timeSep;
  append2(out, tm.tm_min);
  out += timeSep;
  append2(out, tm.tm_sec);
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  bool plain = true;
  for (const char c : s) {
    if (needsEscape(static_cast<unsigned char>(c))) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(s);
  } else {
    appendEscaped(out, s);
  }
  out += '"';
}

void appendFloat64(std::string& out, double v) {
  if (appendSpecial(out, v)) return;
  constexpr double maxExact = 9007199254740992.0;  // 2^53
  // Whole numbers in this range fit int64_t exactly, so the cast loses nothing but the sign of
  // negative zero: 3.0 gives "3" and -0.0 gives "0".
  if (std::trunc(v) == v && std::fabs(v) <= maxExact) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
    out.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  appendShortest(out, v);
}

void appendFloat32(std::string& out, float v) {
  if (appendSpecial(out, v)) return;
  // Stays in float, since widening would expose extra digits: 0.1f gives "0.1", not
  // "0.10000000149011612".
  appendShortest(out, v);
}

void appendValue(std::string& out, const base::JSON& v) {
  switch (v.type()) {
    case base::JSON::value_t::null: out += "null"; break;
    case base::JSON::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case base::JSON::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case base::JSON::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case base::JSON::value_t::number_float: appendFloat64(out, v.get<double>()); break;
    case base::JSON::value_t::string: appendString(out, v.get_ref<const std::string&>()); break;
    case base::JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case base::JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, k);
        out += ':';
        appendValue(out, e);
      }
      out += '}';
      break;
    }
    default: out += "null";
  }
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int64_t frac = ms % 1000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ms gives secs 0 and frac
  // -1, which become -1 and 999, that is 23:59:59.999.
  if (frac < 0) frac += 1000, secs -= 1;
  // Formatting the calendar part costs more than the rest of an entry; entries come in
  // bursts within one second, so the last second's text is kept per thread.
  thread_local int64_t cachedSecs = std::numeric_limits<int64_t>::min();
  thread_local bool cachedLocal = false;
  // Holds 19 characters without a terminator, so it must be read with an explicit length.
  thread_local char cached[20];
  if (secs != cachedSecs || local != cachedLocal) {
    const std::time_t tt = static_cast<std::time_t>(secs);
    const std::tm tm = base::CivilTime(tt, local);
    std::string s;
    appendDateTime(s, tm, ' ', ':');
    s.copy(cached, 19);
    cachedSecs = secs;
    cachedLocal = local;
  }
  out.append(cached, 19);
  out += '.';
  out += static_cast<char>('0' + frac / 100);
  append2(out, static_cast<int>(frac % 100));
}

}  // namespace torv::loglib::internal
