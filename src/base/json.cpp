#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/internal/jsontext.h"
#include "base/jsonstream.h"

namespace torv::base {

namespace {

using internal::UTF8Len;

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    size_t n = UTF8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void numbersToDouble(JSON& v) {
  switch (v.type()) {
    case JSON::value_t::number_integer:
      v = static_cast<double>(v.get<int64_t>());
      break;
    case JSON::value_t::number_unsigned:
      v = static_cast<double>(v.get<uint64_t>());
      break;
    case JSON::value_t::object:
      for (auto& [k, child] : v.items()) numbersToDouble(child);
      break;
    case JSON::value_t::array:
      for (auto& child : v) numbersToDouble(child);
      break;
    default:
      break;
  }
}

void appendIndent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

Error appendValue(std::string& out, const JSON& v, const EncodeOptions& o, int level) {
  switch (v.type()) {
    case JSON::value_t::null:
    case JSON::value_t::discarded:
      out += "null";
      return {};
    case JSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case JSON::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return {};
    case JSON::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return {};
    case JSON::value_t::number_float:
      return AppendJSONNumber(out, v.get<double>());
    case JSON::value_t::string:
      AppendJSONString(out, v.get_ref<const std::string&>(), o.escapeHTML);
      return {};
    case JSON::value_t::binary:
      return Error::New("json: unsupported value: binary");
    case JSON::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (o.indent) appendIndent(out, level + 1);
        if (auto err = appendValue(out, e, o, level + 1)) return err;
      }
      if (o.indent) appendIndent(out, level);
      out += ']';
      return {};
    }
    case JSON::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (o.indent) appendIndent(out, level + 1);
        AppendJSONString(out, k, o.escapeHTML);
        out += o.indent ? ": " : ":";
        if (auto err = appendValue(out, e, o, level + 1)) return err;
      }
      if (o.indent) appendIndent(out, level);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of any JSON text, are passed eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    size_t n = UTF8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// prepare applies the checks both readers make before nlohmann's: it refuses a NUL byte and
// over-deep nesting, and gives the text with invalid UTF-8 replaced (held in `fixed`).
Result<std::string_view> prepare(std::string_view text, std::string& fixed) {
  // nlohmann's reader takes a NUL byte for the end of the input and would ignore whatever
  // follows it; no JSON text holds one.
  if (text.find('\0') != std::string_view::npos) return Fail(Error::New("json: NUL byte in the text"));
  if (internal::MaxBracketDepth(text) > MaxJSONDepth) {
    return Fail(Error::New("json: nesting deeper than " + std::to_string(MaxJSONDepth) + " levels"));
  }
  if (ValidUTF8(text)) return text;
  fixed = replaceInvalidUTF8(text);
  return std::string_view(fixed);
}

// readableParseError drops the "[json.exception.parse_error.101] " prefix of nlohmann's
// messages.
Error readableParseError(const std::exception& e) {
  std::string msg = e.what();
  if (auto pos = msg.find("] "); pos != std::string::npos) msg = msg.substr(pos + 2);
  return Error::New("json: " + msg);
}

// eventRelay hands every token to the caller's handler and keeps a syntax error for
// ScanJSON to return, so the caller's handler never sees one.
class eventRelay final : public nlohmann::json_sax<JSON> {
 public:
  explicit eventRelay(nlohmann::json_sax<JSON>& to) : to_(to) {}
  bool null() override { return to_.null(); }
  bool boolean(bool v) override { return to_.boolean(v); }
  bool number_integer(number_integer_t v) override { return to_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return to_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return to_.number_float(v, s); }
  bool string(string_t& v) override { return to_.string(v); }
  bool binary(binary_t& v) override { return to_.binary(v); }
  bool start_object(std::size_t n) override { return to_.start_object(n); }
  bool key(string_t& v) override { return to_.key(v); }
  bool end_object() override { return to_.end_object(); }
  bool start_array(std::size_t n) override { return to_.start_array(n); }
  bool end_array() override { return to_.end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = readableParseError(e);
    return false;
  }
  Error error;

 private:
  nlohmann::json_sax<JSON>& to_;
};

}  // namespace

Result<JSON> ParseJSON(std::string_view text) {
  std::string fixed;
  auto prepared = prepare(text, fixed);
  if (!prepared) return Fail(prepared.error());
  text = *prepared;
  JSON v;
  try {
    v = JSON::parse(text.begin(), text.end());
  } catch (const JSON::exception& e) {
    return Fail(readableParseError(e));
  }
  numbersToDouble(v);
  return v;
}

Error ScanJSON(std::string_view text, nlohmann::json_sax<JSON>& events) {
  std::string fixed;
  auto prepared = prepare(text, fixed);
  if (!prepared) return prepared.error();
  text = *prepared;
  eventRelay relay(events);
  if (JSON::sax_parse(text.begin(), text.end(), &relay)) return {};
  if (relay.error) return relay.error;
  return Error::New("json: the reading was stopped");
}

std::string FormatNumber(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // "1e-07" reads better as "1e-7"; positive exponents keep their form ("1e+21").
    size_t n = sci.size();
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') sci.erase(n - 2, 1);
    return sci;
  }
  // Lay the shortest digits out in plain notation, padding with zeros: 2^64 is written
  // 18446744073709552000, not with digits the double does not hold.
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  size_t e = sci.find('e');
  std::string digits;
  for (size_t k = i; k < e; ++k)
    if (sci[k] != '.') digits += sci[k];
  int exp = std::stoi(sci.substr(e + 1));
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

Error AppendJSONNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    return Error::New(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
  }
  out += FormatNumber(d);
  return {};
}

namespace {

// A text this long is sized before it is written. Growing a string by doubling copies it each
// time and can leave twice its size allocated; for an answer of tens of megabytes, passed on
// through a few writers, that decides the peak of the process.
constexpr size_t presizeFrom = size_t(64) << 10;
// Room left after a presized text for the few bytes its writer adds (closing brackets, a line
// end), so that they do not double it once more.
constexpr size_t presizeSlack = 256;

void presize(std::string& out, size_t more) {
  if (out.capacity() - out.size() < more) out.reserve(out.size() + more + presizeSlack);
}

// escapedSize is the length AppendJSONString writes for `s`, quotes left out.
size_t escapedSize(std::string_view s, bool escapeHTML) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        n += 1;
      } else {
        n += (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : 6;
      }
      ++i;
      continue;
    }
    const size_t len = UTF8Len(s, i);
    if (len == 0) {
      n += 6;
      ++i;
    } else {
      const bool separator = len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                             (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
      n += separator ? 6 : len;
      i += len;
    }
  }
  return n;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  if (s.size() >= presizeFrom) presize(out, escapedSize(s, escapeHTML) + 2);
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.substr(start, i - start));
  };
  for (size_t i = 0; i < s.size();) {
    i = internal::PlainRun(s, i, escapeHTML);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool html = escapeHTML && (c == '<' || c == '>' || c == '&');
      if (c >= 0x20 && c != '"' && c != '\\' && !html) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += internal::HexDigits[c >> 4];
          out += internal::HexDigits[c & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t n = UTF8Len(s, i);
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += n;
  }
  flush(s.size());
  out += '"';
}

Error AppendJSON(std::string& out, const JSON& value, EncodeOptions opts) {
  return appendValue(out, value, opts, 0);
}

Result<std::string> EncodeJSON(const JSON& value, EncodeOptions opts) {
  std::string out;
  if (auto err = appendValue(out, value, opts, 0)) return Fail(err);
  return out;
}

Result<std::string> CompactJSON(std::string_view text) {
  // The hand-written check is several times faster than nlohmann's and accepts no text
  // nlohmann refuses; the texts it refuses (a deep or invalid UTF-8 one, say) are judged by
  // nlohmann as before.
  if (!(ValidUTF8(text) && !CheckJSON(text)) && !JSON::accept(text.begin(), text.end())) {
    // Parse again for a readable reason.
    auto parsed = ParseJSON(text);
    return Fail(parsed ? Error::New("json: invalid text") : parsed.error());
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JSONWriter& JSONWriter::BeginObject() {
  beforeValue();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::BeginArray() {
  beforeValue();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JSONWriter& JSONWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JSONWriter& JSONWriter::Key(std::string_view k) {
  beforeValue();
  AppendJSONString(out_, k, escapeHTML_);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

JSONWriter& JSONWriter::String(std::string_view s) {
  beforeValue();
  AppendJSONString(out_, s, escapeHTML_);
  return *this;
}

JSONWriter& JSONWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

JSONWriter& JSONWriter::Double(double v) {
  beforeValue();
  if (auto e = AppendJSONNumber(out_, v); e && !err_) err_ = e;
  return *this;
}

JSONWriter& JSONWriter::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JSONWriter& JSONWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JSONWriter& JSONWriter::Value(const JSON& v) {
  beforeValue();
  EncodeOptions o;
  o.escapeHTML = escapeHTML_;
  if (auto e = appendValue(out_, v, o, 0); e && !err_) err_ = e;
  return *this;
}

JSONWriter& JSONWriter::Raw(std::string_view json) {
  beforeValue();
  if (json.size() >= presizeFrom) presize(out_, json.size());
  out_.append(json);
  return *this;
}

}  // namespace torv::base
