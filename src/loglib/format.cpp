#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "loglib/loglib.h"

namespace torv::loglib::internal {
namespace {

// appendFloatV writes a double as a %v verb does: shortest digits, exponent form (at least
// two exponent digits) below 1e-4 and from 1e21 on.
void appendFloatV(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const int exp = std::atoi(s.data() + s.find('e') + 1);
  if (d != 0 && (exp < -4 || exp >= 21)) {
    out.append(s);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendDefault(std::string& out, const fmtArg& a) {
  switch (a.kind) {
    case fmtArg::Str: out += a.s; break;
    case fmtArg::Int: out += std::to_string(a.i); break;
    case fmtArg::Uint: out += std::to_string(a.u); break;
    case fmtArg::Float: appendFloatV(out, a.d); break;
    case fmtArg::Bool: out += a.i ? "true" : "false"; break;
    case fmtArg::Nil: out += "<nil>"; break;
  }
}

// appendBad writes a verb that does not fit its argument the way Go's fmt does, so a
// wrong verb shows the value instead of losing it: %!d(string=abc).
void appendBad(std::string& out, char verb, const fmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind == fmtArg::Nil) {
    out += "<nil>";
  } else {
    out += a.type;
    out += '=';
    appendDefault(out, a);
  }
  out += ')';
}

}  // namespace

std::string formatPrintf(std::string_view format, std::span<const fmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const fmtArg& a = args[next++];
    const bool fits = verb == 'v' || (verb == 's' && a.kind == fmtArg::Str) ||
                      (verb == 'd' && (a.kind == fmtArg::Int || a.kind == fmtArg::Uint));
    if (fits) {
      appendDefault(out, a);
    } else {
      appendBad(out, verb, a);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type;
      out += '=';
      appendDefault(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace torv::loglib::internal
