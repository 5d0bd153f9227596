/*
 * Turns a parsed log entry into one line of W3C extended log text and builds the header that names
 * the columns. An entry without a message becomes a space-separated data row; one with a message
 * becomes a "#" comment line, which keeps free text out of the columns. Both are stamped from the
 * clock when they are formatted. Everything taken from the entry goes through one of three
 * escapers, none of which lets a CR or LF through, so one entry stays one line.
 */
#include "loglib/internal/w3cformatter.h"

#include <array>
#include <ctime>

#include "base/text.h"
#include "loglib/internal/jsonline.h"

namespace torv::loglib {
namespace {

constexpr char upperHex[] = "0123456789ABCDEF";
constexpr char lowerHex[] = "0123456789abcdef";

// utcSeconds is "YYYY-MM-DD hh:mm:ss" in UTC.
std::string utcSeconds(std::chrono::system_clock::time_point t) {
  const std::tm tm = base::CivilTime(std::chrono::system_clock::to_time_t(t), false);
  std::string s;
  internal::appendDateTime(s, tm, ' ', ':');
  return s;
}

// lookup is the value of the last field with exactly this key.
const parsedField* lookup(const parsedLine& p, std::string_view key) {
  for (auto it = p.fields.rbegin(); it != p.fields.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::string_view valueOf(const parsedLine& p, std::string_view key) {
  const parsedField* f = lookup(p, key);
  return f ? std::string_view(f->value) : std::string_view();
}

// An empty value counts as missing: queryString="" with relTargetPath="x" gives "x".
std::string_view valueOf(const parsedLine& p, std::string_view key, std::string_view fallback) {
  const auto v = valueOf(p, key);
  return v.empty() ? valueOf(p, fallback) : v;
}

std::string commentLine(const std::string& now, const parsedLine& p) {
  std::string fields;
  for (const auto& f : p.fields) {
    fields += w3cControlEscape(f.key);
    fields += ':';
    if (f.isString) {
      fields += '"';
      fields += w3cControlEscape(f.value);
      fields += '"';
    } else {
      // Values that are not strings stay unquoted, so n:3 can be told from n:"3".
      fields += w3cControlEscape(f.value);
    }
    fields += ' ';
  }
  // Each field leaves a space behind it; trimming takes off the last one, and with no fields
  // nothing is left and the braces are dropped.
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = fields.size();
  while (b < e && space(fields[b])) ++b;
  while (e > b && space(fields[e - 1])) --e;
  std::string line = "# " + now + ' ' + w3cControlEscape(p.level);
  if (e > b) line += " {" + fields.substr(b, e - b) + '}';
  line += " > " + w3cControlEscape(p.message) + "\r\n";
  return line;
}

std::string dataLine(const std::string& now, const parsedLine& p) {
  // The order must match the #Fields line of w3cHeader. That line has 20 names for these 19
  // entries because `now` holds a space and so fills both date and time.
  const std::array<std::string, 19> cols = {
      now,
      w3cFieldOrDash(valueOf(p, "clientIp")),
      w3cFieldOrDash(valueOf(p, "username")),
      w3cFieldOrDash(valueOf(p, "serverIp")),
      w3cFieldOrDash(valueOf(p, "serverPort")),
      w3cFieldOrDash(valueOf(p, "method")),
      w3cFieldOrDash(valueOf(p, "path", "relPath")),
      w3cFieldOrDash(valueOf(p, "queryString", "relTargetPath")),
      w3cFieldOrDash(valueOf(p, "statusCode", "status")),
      w3cFieldOrDash(valueOf(p, "srvToCliBytes")),
      w3cFieldOrDash(valueOf(p, "cliToSrvBytes")),
      w3cFieldOrDash(valueOf(p, "latencyMillisec")),
      w3cString(valueOf(p, "userAgent")),
      w3cFieldOrDash(valueOf(p, "node")),
      w3cFieldOrDash(valueOf(p, "sessionId")),
      w3cFieldOrDash(valueOf(p, "protocol")),
      w3cFieldOrDash(valueOf(p, "service")),
      w3cString(valueOf(p, "latencyHuman")),
      w3cString(valueOf(p, "comment")),
  };
  std::string line;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i > 0) line += ' ';
    line += cols[i];
  }
  line += "\r\n";
  return line;
}

}  // namespace

std::string w3cHeader(std::string_view logName, std::chrono::system_clock::time_point now) {
  std::string h = "#" + std::string(logName) + "\r\n";
  h += "#Version: 1.0\r\n";
  h += "#Date: " + utcSeconds(now) + "\r\n";
  h += "#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
       "cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment\r\n";
  return h;
}

consoleFormatFunc w3cFormatter(clockFunc clock) {
  return [clock = std::move(clock)](ByteWriter& w, const parsedLine& p) -> base::Result<size_t> {
    // An empty clock function falls back to the system clock.
    const std::string now = utcSeconds(clock ? clock() : std::chrono::system_clock::now());
    return w.Write(p.message.empty() ? dataLine(now, p) : commentLine(now, p));
  };
}

std::string w3cFieldOrDash(std::string_view text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += c;
    } else if (c == ' ') {
      // A literal '+' is not in the plain set and becomes %2B, so a '+' in the output stands for a
      // space.
      out += '+';
    } else if (c == '/') {
      // Encoded and turned back: a path stays readable.
      out += '/';
    } else {
      // Without the unsigned cast a byte such as 0xC3 could be negative and index outside the hex
      // table; with it, 0xC3 gives "%C3".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += upperHex[b >> 4];
      out += upperHex[b & 0xF];
    }
  }
  return out;
}

std::string w3cString(std::string_view text) {
  if (text.empty()) return "-";
  std::string out = "\"";
  // Control bytes are escaped first, then quotes are doubled, so say "hi" becomes "say ""hi""".
  for (const char c : w3cControlEscape(text)) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::string w3cControlEscape(std::string_view text) {
  bool needs = false;
  for (const char c : text) {
    // Compared as unsigned, bytes from 0x80 up are not mistaken for control bytes, and UTF-8 text
    // passes unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      needs = true;
      break;
    }
  }
  if (!needs) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += lowerHex[b >> 4];
      out += lowerHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace torv::loglib
