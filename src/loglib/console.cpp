/*
 * Turns finished JSON log lines into the short text form shown on a console.
 * consoleWriter::WriteEntry has parseLine split one JSON object into time, level, message and the
 * remaining fields, then either hands the result to a caller-supplied format function or lets
 * formatConsoleLine build the text. A line that does not parse, or has no string "time", goes out
 * byte for byte. Writes to the destination happen under one process-wide mutex, while parsing and
 * the built-in formatting run before it is taken.
 */
#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/text.h"
#include "loglib/internal/writers.h"

namespace torv::loglib {
namespace {

// Serializes every console line of the process, so lines of different loggers never mix.
std::mutex& consoleMutex() {
  // A function-local static is built on first use, so loggers created during static initialization
  // can already take this mutex.
  static std::mutex m;
  return m;
}

void skipSpace(std::string_view s, size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
}

// readRaw takes a non-string value as written: up to the ',' or '}' that ends it.
bool readRaw(std::string_view s, size_t& i, std::string& out) {
  // In [1,"x"],"b":null the bracket raises depth to 1, so the comma after 1 does not end the
  // value; the one after ] is met at depth 0 and does, giving [1,"x"].
  const size_t begin = i;
  int depth = 0;
  std::string scratch;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      // A string inside the value is skipped as a whole, so commas and brackets in it are not
      // counted.
      if (!base::ReadJSONString(s, i, scratch)) return false;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      // At depth 0 this bracket closes the enclosing object and is left for parseLine to see.
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
    ++i;
  }
  size_t end = i;
  while (end > begin && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  // Nothing between ':' and the delimiter, as in {"a":,"b":1}, makes the whole line unparsable.
  if (end == begin) return false;
  out.assign(s.substr(begin, end - begin));
  return true;
}

// These keys are dropped from console output; they remain visible only in the JSON form.
bool hiddenKey(std::string_view k) {
  return k == "caller" || k == "callerfunc" || k == "goid" || k == "stack";
}

bool messageKey(std::string_view k) { return k == "message" || k == "msg" || k == "_msg"; }

// An unknown or absent level still yields three characters, which keeps the columns aligned.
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
      // The bytes of a JSON number or literal pass unchanged; a raw DEL becomes the four
      // characters \x7f.
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        base::AppendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    i += base::AppendEscapedRune(out, v, i);
  }
}

class consoleWriter final : public EntryWriter, public Closer, public Interrupter {
 public:
  consoleWriter(std::shared_ptr<ByteWriter> w, bool color, consoleFormatFunc f)
      : w_(std::move(w)), color_(color), format_(std::move(f)) {}

  base::Result<size_t> WriteEntry(Severity, std::string_view line) override {
    // The severity argument is ignored; the level shown comes from the JSON text.
    if (!parseLine(line, parsed_) || !parsed_.hasTime) {
      std::lock_guard l(consoleMutex());
      return w_->Write(line);
    }
    if (format_) {
      // The format function writes to w_ itself, so the lock has to cover the entire call. It must
      // not write through another consoleWriter on the same thread, because std::mutex is not
      // recursive.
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

// Returns true at the brace that closes the object, so a trailing newline is ignored. On false,
// out may be partly filled and must not be used. A repeated time, level or message keeps the last
// value, while other repeated keys are listed each time, in input order.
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
  // An empty object parses, but with hasTime false, so WriteEntry passes it on unchanged.
  if (i < s.size() && s[i] == '}') return true;
  std::string key;
  parsedField f;
  while (i < s.size()) {
    skipSpace(s, i);
    if (i >= s.size() || s[i] != '"' || !base::ReadJSONString(s, i, key)) return false;
    skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    skipSpace(s, i);
    if (i >= s.size()) return false;
    f.isString = s[i] == '"';
    if (!(f.isString ? base::ReadJSONString(s, i, f.value) : readRaw(s, i, f.value))) return false;
    if (key == "time") {
      // A time that is not a string is neither used nor listed as a field.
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

void consoleQuote(std::string& out, std::string_view s) { base::AppendGoQuoted(out, s); }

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
    // This space is written even without a message, so such a line ends in a space before the
    // newline.
    out += ' ';
  } else {
    out += "\x1b[90m" + p.time + "\x1b[0m ";
    out += levelColor(p.level);
    out += levelCode(p.level);
    out += "\x1b[0m \x1b[36m>\x1b[0m";
    for (const auto& f : p.fields) {
      // An unquoted null under "error" means no error and gets the ordinary colours; the string
      // "null" is still shown in red.
      const bool isError = f.key == "error" && !(!f.isString && f.value == "null");
      out += isError ? " \x1b[31m" : " \x1b[36m";
      out += f.key;
      out += '=';
      // For an error no second colour is set, so key and value both stay red up to the reset.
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
