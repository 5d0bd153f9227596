#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "loglib/writers.h"

namespace torv::loglib {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// Serializes every console line of the process, so lines of different loggers never mix.
std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read4(std::string_view s, size_t i, uint32_t& v) {
  if (i + 4 > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hexValue(s[i + k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return true;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// readString decodes the JSON string starting at s[i] == '"'. Raw bytes inside are taken as
// they are, since the line encoder leaves control and non-ASCII bytes unescaped.
bool readString(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  ++i;
  while (i < s.size()) {
    const char c = s[i++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i >= s.size()) return false;
    const char e = s[i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t r;
        if (!read4(s, i, r)) return false;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          uint32_t lo;
          if (i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && read4(s, i + 2, lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            i += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = 0xFFFD;
        }
        appendUTF8(out, r);
        break;
      }
      default: return false;
    }
  }
  return false;
}

// readRaw takes a non-string value as written: up to the ',' or '}' that ends it.
bool readRaw(std::string_view s, size_t& i, std::string& out) {
  const size_t begin = i;
  int depth = 0;
  std::string scratch;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      if (!readString(s, i, scratch)) return false;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++i;
  }
  size_t end = i;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  if (end == begin) return false;
  out.assign(s.substr(begin, end - begin));
  return true;
}

bool hiddenKey(std::string_view k) {
  return k == "caller" || k == "callerfunc" || k == "goid" || k == "stack";
}

bool messageKey(std::string_view k) { return k == "message" || k == "msg" || k == "_msg"; }

// Code points that are printed as escapes: controls, format characters, separators other
// than the ASCII blank, surrogates, private use and the noncharacters of the basic plane.
// Unassigned code points are not tracked and print as they are.
constexpr std::array<std::pair<uint32_t, uint32_t>, 25> nonPrintable{{
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0x10FFFF},
}};

bool printable(uint32_t r) {
  for (const auto& [lo, hi] : nonPrintable) {
    if (r < lo) return true;
    if (r <= hi) return false;
  }
  return true;
}

// decodeRune reads one well-formed UTF-8 sequence; 0 when the byte at i does not start one.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  uint32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r < 0xE000)) return 0;
  return n;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += hexDigits[(v >> (4 * k)) & 0xF];
}

// appendNonASCII appends the character starting at s[i] (not ASCII) as the console shows it:
// as it is when printable, else escaped. It returns the number of bytes taken.
size_t appendNonASCII(std::string& out, std::string_view s, size_t i) {
  uint32_t r;
  const size_t n = decodeRune(s, i, r);
  if (n == 0) {
    appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    return 1;
  }
  if (printable(r)) {
    out.append(s.substr(i, n));
  } else if (r < 0x10000) {
    appendHex(out, "\\u", r, 4);
  } else {
    appendHex(out, "\\U", r, 8);
  }
  return n;
}

const char* levelCode(std::string_view level) {
  if (level == "trace") return "TRC";
  if (level == "debug") return "DBG";
  if (level == "info") return "INF";
  if (level == "warn") return "WRN";
  if (level == "error") return "ERR";
  return "???";
}

const char* levelColor(std::string_view level) {
  if (level == "trace") return "\x1b[35m";
  if (level == "debug") return "\x1b[33m";
  if (level == "info") return "\x1b[32m";
  if (level == "warn" || level == "error") return "\x1b[31m";
  return "\x1b[90m";
}

void appendFieldValue(std::string& out, const parsedField& f) {
  if (f.isString) {
    consoleQuote(out, f.value);
    return;
  }
  // Numbers, literals, arrays and objects are printed as they stand in the JSON line, which
  // already escapes every control byte inside their strings. What JSON lets through raw and
  // a terminal could still act on (DEL, C1 controls, bidirectional marks, bytes that are not
  // UTF-8) is escaped the way string values escape it.
  const std::string_view v = f.value;
  size_t i = 0;
  while (i < v.size()) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    i += appendNonASCII(out, v, i);
  }
}

class consoleWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  consoleWriter(std::shared_ptr<ByteWriter> w, bool color, consoleFormatFunc f)
      : w_(std::move(w)), color_(color), format_(std::move(f)) {}

  base::Result<size_t> WriteEntry(Severity, std::string_view line) override {
    if (!parseLine(line, parsed_) || !parsed_.hasTime) {
      std::lock_guard l(consoleMutex());
      return w_->Write(line);
    }
    if (format_) {
      std::lock_guard l(consoleMutex());
      return format_(*w_, parsed_);
    }
    text_.clear();
    formatConsoleLine(text_, parsed_, color_);
    std::lock_guard l(consoleMutex());
    return w_->Write(text_);
  }
  base::Error Close() override { return closeIfCloser(w_); }
  void Interrupt() override { interruptIfInterrupter(w_); }

 private:
  std::shared_ptr<ByteWriter> w_;
  bool color_;
  consoleFormatFunc format_;
  // Scratch kept between lines; only the writer task calls WriteEntry.
  parsedLine parsed_;
  std::string text_;
};

}  // namespace

bool parseLine(std::string_view s, parsedLine& out) {
  out.hasTime = false;
  out.time.clear();
  out.level.clear();
  out.message.clear();
  out.fields.clear();
  size_t i = 0;
  skipSpace(s, i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skipSpace(s, i);
  if (i < s.size() && s[i] == '}') return true;
  std::string key;
  parsedField f;
  while (i < s.size()) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"' || !readString(s, i, key)) return false;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    f.isString = s[i] == '"';
    if (!(f.isString ? readString(s, i, f.value) : readRaw(s, i, f.value))) return false;
    if (key == "time") {
      if (f.isString) out.hasTime = true, out.time = f.value;
    } else if (key == "level") {
      out.level = f.value;
    } else if (messageKey(key)) {
      out.message = f.value;
    } else if (!hiddenKey(key)) {
      f.key = key;
      out.fields.push_back(f);
    }
    skipSpace(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    ++i;
  }
  return false;
}

void consoleQuote(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x", c, 2);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    i += appendNonASCII(out, s, i);
  }
  out += '"';
}

void formatConsoleLine(std::string& out, const parsedLine& p, bool color) {
  if (!color) {
    out += p.time;
    out += ' ';
    out += levelCode(p.level);
    out += " >";
    for (const auto& f : p.fields) {
      out += ' ';
      out += f.key;
      out += '=';
      appendFieldValue(out, f);
    }
    out += ' ';
  } else {
    out += "\x1b[90m" + p.time + "\x1b[0m ";
    out += levelColor(p.level);
    out += levelCode(p.level);
    out += "\x1b[0m \x1b[36m>\x1b[0m";
    for (const auto& f : p.fields) {
      const bool isError = f.key == "error" && !(!f.isString && f.value == "null");
      out += isError ? " \x1b[31m" : " \x1b[36m";
      out += f.key;
      out += '=';
      if (!isError) out += "\x1b[90m";
      appendFieldValue(out, f);
      out += "\x1b[0m";
    }
    out += "\x1b[0m ";
  }
  out += p.message;
  out += '\n';
}

std::shared_ptr<EntryWriter> newConsoleWriter(std::shared_ptr<ByteWriter> w, bool color, consoleFormatFunc format) {
  return std::make_shared<consoleWriter>(std::move(w), color, std::move(format));
}

}  // namespace torv::loglib
