#include "base/jsonstream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/internal/jsontext.h"
#include "base/text.h"
#include "base/json.h"

namespace torv::base {

namespace {

using internal::UTF8Len;

// canonicalizer reads a JSON text with the rules of ParseJSON (strict grammar, a leading
// byte order mark skipped, invalid UTF-8 in strings read as U+FFFD, no control bytes in
// strings, paired surrogate escapes, no number beyond a double's range, at most
// MaxJSONDepth levels) and writes, as it goes, what EncodeJSON writes of the parsed value.
//
// Arrays and scalars are written straight through. The members of an object are written in
// the order they arrive, each remembered by its offset; when the object closes, members out
// of key order are put in order (and of a repeated key only the last one kept) by copying
// the object aside once and writing it back member by member. So nothing but the output,
// the offsets of the open objects' members and that one copy is ever held.
//
// Containers are tracked on an explicit stack, never by recursion, so the depth of the text
// cannot reach the depth of the call stack.
class canonicalizer {
 public:
  canonicalizer(std::string_view text, std::string& out, bool escapeHTML)
      : t_(text), out_(out), html_(escapeHTML) {}

  // Whole writes the canonical text of the whole input.
  bool Whole() {
    if (!start()) return false;
    if (!value<true>(0)) return false;
    return end();
  }

  // Check only reads the whole input.
  bool Check() {
    if (!start()) return false;
    if (!value<false>(0)) return false;
    return end();
  }

  // List hands the canonical text of each item of a top-level array to `each` (out_ is
  // cleared before each item) until it returns false, then only checks the rest.
  bool List(const std::function<bool(std::string_view)>& each, size_t& count) {
    if (!start()) return false;
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != '[') return fail("the text is not a list");
    ++i_;
    skipSpace();
    if (i_ < t_.size() && t_[i_] == ']') {
      ++i_;
      return end();
    }
    bool emit = true;
    for (;;) {
      if (emit) {
        out_.clear();
        if (!value<true>(1)) return false;
        emit = each(out_);
      } else if (!value<false>(1)) {
        return false;
      }
      ++count;
      skipSpace();
      if (i_ >= t_.size()) return fail("unexpected end of input");
      const char c = t_[i_++];
      if (c == ']') break;
      if (c != ',') return fail("unexpected character");
    }
    return end();
  }

  const Error& Err() const { return err_; }

 private:
  // member is one member of an open object: where it starts in the output (its key's
  // opening quote) and, once the object closes, its length up to the comma.
  struct member {
    uint32_t start;
    uint32_t len;
  };
  // frame is one open container: where its content starts in the output, and for an
  // object the index of its first member.
  struct frame {
    bool object;
    size_t start;
    size_t firstMember;
  };

  bool start() {
    if (t_.size() > MaxCanonicalInput) {
      err_ = Error::New("json: the text is longer than " + std::to_string(MaxCanonicalInput) + " bytes");
      return false;
    }
    // ParseJSON's first two checks, with its texts, come before any syntax error.
    if (std::memchr(t_.data(), 0, t_.size())) {
      err_ = Error::New("json: NUL byte in the text");
      return false;
    }
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    return true;
  }

  bool end() {
    skipSpace();
    if (i_ != t_.size()) return fail("unexpected text after the value");
    return true;
  }

  bool fail(const char* why) {
    // A text nested too deeply is refused for that before anything else, wherever its
    // first syntax error is.
    if (internal::MaxBracketDepth(t_) > MaxJSONDepth) return failDepth();
    err_ = Error::New("json: " + std::string(why) + " at byte " + std::to_string(i_));
    return false;
  }

  bool failDepth() {
    err_ = Error::New("json: nesting deeper than " + std::to_string(MaxJSONDepth) + " levels");
    return false;
  }

  void skipSpace() {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  // value reads one value at i_, containers opened `depth` levels deep. Without Emit it
  // only checks.
  template <bool Emit>
  bool value(size_t depth) {
    const size_t base = frames_.size();
    for (;;) {
      skipSpace();
      if (i_ >= t_.size()) return fail("unexpected end of input");
      const char c = t_[i_];
      if (c == '[' || c == '{') {
        if (depth + (frames_.size() - base) >= size_t(MaxJSONDepth)) return failDepth();
        const bool object = c == '{';
        ++i_;
        skipSpace();
        if (i_ < t_.size() && t_[i_] == (object ? '}' : ']')) {
          ++i_;
          if constexpr (Emit) out_ += object ? "{}" : "[]";
        } else {
          if constexpr (Emit) out_ += c;
          frames_.push_back(frame{object, out_.size(), members_.size()});
          if (object && !key<Emit>()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string<Emit>()) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number<Emit>()) return false;
      } else if (!literal<Emit>("true") && !literal<Emit>("false") && !literal<Emit>("null")) {
        return fail("unexpected character");
      }
      // A value has ended: close what it ends, or go on to the next one.
      for (;;) {
        if (frames_.size() == base) return true;
        skipSpace();
        if (i_ >= t_.size()) return fail("unexpected end of input");
        const char d = t_[i_++];
        const bool object = frames_.back().object;
        if (d == ',') {
          if constexpr (Emit) out_ += ',';
          if (object && !key<Emit>()) return false;
          break;
        }
        if (d != (object ? '}' : ']')) {
          --i_;
          return fail("unexpected character");
        }
        if constexpr (Emit) {
          if (object) sortMembers(frames_.back());
          out_ += object ? '}' : ']';
        }
        frames_.pop_back();
      }
    }
  }

  // key reads `"name" :` before a member's value and remembers where the member starts.
  template <bool Emit>
  bool key() {
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != '"') return fail("expected a member name");
    const size_t at = out_.size();
    if (!string<Emit>()) return false;
    skipSpace();
    if (i_ >= t_.size() || t_[i_] != ':') return fail("expected ':'");
    ++i_;
    if constexpr (Emit) {
      // MaxCanonicalInput keeps every offset below 4 GiB; this only guards that promise.
      if (at > UINT32_MAX) return fail("output too large");
      out_ += ':';
      members_.push_back(member{uint32_t(at), 0});
    }
    return true;
  }

  template <bool Emit>
  bool literal(std::string_view word) {
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    if constexpr (Emit) out_ += word;
    return true;
  }

  bool hex4(uint32_t& v) { return internal::Hex4(t_, i_, v); }

  bool htmlByte(unsigned char b) const { return html_ && (b == '<' || b == '>' || b == '&'); }

  // put writes one character, read from an escape, as the encoder writes it.
  void put(uint32_t cp) {
    if (cp < 0x80) {
      const auto c = static_cast<unsigned char>(cp);
      if (c >= 0x20 && c != '"' && c != '\\' && !htmlByte(c)) {
        out_ += char(c);
        return;
      }
      switch (c) {
        case '"': out_ += "\\\""; return;
        case '\\': out_ += "\\\\"; return;
        case '\n': out_ += "\\n"; return;
        case '\r': out_ += "\\r"; return;
        case '\t': out_ += "\\t"; return;
        default:
          out_ += "\\u00";
          out_ += internal::HexDigits[c >> 4];
          out_ += internal::HexDigits[c & 0xF];
          return;
      }
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out_ += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      AppendUTF8(out_, cp);
    }
  }

  template <bool Emit>
  bool string() {
    ++i_;  // the opening quote
    if constexpr (Emit) out_ += '"';
    for (;;) {
      // Copy the run of bytes that are written as they are.
      const size_t from = i_;
      i_ = internal::PlainRun(t_, i_, html_);
      if constexpr (Emit) out_.append(t_.data() + from, i_ - from);
      if (i_ >= t_.size()) return fail("unterminated string");
      const auto b = static_cast<unsigned char>(t_[i_]);
      if (b == '"') {
        ++i_;
        if constexpr (Emit) out_ += '"';
        return true;
      }
      if (b < 0x20) return fail("control character in a string");
      if (b >= 0x80) {
        const size_t n = UTF8Len(t_, i_);
        if (n == 0) {
          // ParseJSON reads a byte that starts no well-formed sequence as U+FFFD.
          if constexpr (Emit) out_ += "\xEF\xBF\xBD";
          ++i_;
        } else if (n == 3 && b == 0xE2 && static_cast<unsigned char>(t_[i_ + 1]) == 0x80 &&
                   (static_cast<unsigned char>(t_[i_ + 2]) & 0xFE) == 0xA8) {
          if constexpr (Emit) put(static_cast<unsigned char>(t_[i_ + 2]) == 0xA8 ? 0x2028 : 0x2029);
          i_ += 3;
        } else {
          if constexpr (Emit) out_.append(t_.data() + i_, n);
          i_ += n;
        }
        continue;
      }
      if (b != '\\') {  // <, > or & with HTML escaping
        if constexpr (Emit) put(b);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= t_.size()) return fail("unterminated string");
      uint32_t cp = 0;
      switch (t_[i_++]) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          if (!hex4(cp)) return fail("bad \\u escape");
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (i_ + 2 > t_.size() || t_[i_] != '\\' || t_[i_ + 1] != 'u') return fail("lone high surrogate");
            i_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return fail("bad low surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          break;
        }
        default:
          return fail("bad escape");
      }
      if constexpr (Emit) put(cp);
    }
  }

  bool digits() {
    const size_t from = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > from;
  }

  template <bool Emit>
  bool number() {
    const size_t from = i_;
    if (t_[i_] == '-') ++i_;
    if (i_ >= t_.size()) return fail("bad number");
    if (t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return fail("bad number");
    }
    const size_t intDigits = i_ - from;
    bool fraction = false, exponent = false;
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return fail("bad number");
      fraction = true;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return fail("bad number");
      exponent = true;
    }
    const std::string_view token = t_.substr(from, i_ - from);
    const bool integer = !fraction && !exponent;
    // An integer of up to 15 digits is a double exactly and is written as read; the reader
    // makes -0 the integer 0.
    if (integer && intDigits - (token[0] == '-') <= 15) {
      if constexpr (Emit) out_ += token == "-0" ? std::string_view("0") : token;
      return true;
    }
    // Only an exponent or 309 digits and more can leave a double's range.
    if (!Emit && !exponent && intDigits <= 300) return true;
    char small[64];
    std::string large;
    const char* z = small;
    if (token.size() < sizeof small) {
      std::memcpy(small, token.data(), token.size());
      small[token.size()] = '\0';
    } else {
      large.assign(token);
      z = large.c_str();
    }
    double d = std::strtod(z, nullptr);
    if (!std::isfinite(d)) return fail("number overflow");
    if constexpr (Emit) {
      if (integer && d == 0) d = 0;  // only -0 reaches here as zero; the reader reads it as 0
      out_ += FormatNumber(d);
    }
    return true;
  }

  // keyOf is the encoded name of the member at `at` in `text`, without its quotes. In the
  // encoder's output a quote inside a name is always escaped, so the first quote that does
  // not follow a backslash ends it.
  static std::string_view keyOf(std::string_view text, size_t at, bool& escaped) {
    escaped = false;
    size_t i = at + 1;
    for (;;) {
      const char c = text[i];
      if (c == '"') break;
      if (c == '\\') {
        escaped = true;
        i += 2;
      } else {
        ++i;
      }
    }
    return text.substr(at + 1, i - at - 1);
  }

  // decoded gives the bytes a name written by the encoder stands for. The encoder writes
  // only \" \\ \n \r \t and \u escapes of characters below U+10000 that are not surrogates.
  static std::string decoded(std::string_view k) {
    std::string s;
    s.reserve(k.size());
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i] != '\\') {
        s += k[i];
        continue;
      }
      const char e = k[++i];
      if (e == 'n') {
        s += '\n';
      } else if (e == 'r') {
        s += '\r';
      } else if (e == 't') {
        s += '\t';
      } else if (e == 'u') {
        uint32_t cp = uint32_t(std::strtoul(std::string(k.substr(i + 1, 4)).c_str(), nullptr, 16));
        i += 4;
        if (cp < 0x80) {
          s += char(cp);
        } else if (cp < 0x800) {
          s += char(0xC0 | (cp >> 6));
          s += char(0x80 | (cp & 0x3F));
        } else {
          s += char(0xE0 | (cp >> 12));
          s += char(0x80 | ((cp >> 6) & 0x3F));
          s += char(0x80 | (cp & 0x3F));
        }
      } else {
        s += e;  // " or backslash
      }
    }
    return s;
  }

  // compare orders two members by the bytes of their names, as std::map<std::string> does.
  static int compare(std::string_view text, size_t a, size_t b) {
    bool ea = false, eb = false;
    const std::string_view ka = keyOf(text, a, ea), kb = keyOf(text, b, eb);
    if (!ea && !eb) return ka.compare(kb);
    return std::string_view(decoded(ka)).compare(decoded(kb));
  }

  // sortMembers puts the members of the object of `f`, now complete at the end of out_, in
  // key order, keeping only the last member of each name, as the parsed object holds them.
  void sortMembers(const frame& f) {
    const size_t first = f.firstMember, n = members_.size() - first;
    member* ms = members_.data() + first;
    for (size_t k = 0; k < n; ++k) ms[k].len = uint32_t((k + 1 < n ? ms[k + 1].start - 1 : out_.size()) - ms[k].start);
    bool ordered = true;
    for (size_t k = 1; k < n && ordered; ++k) ordered = compare(out_, ms[k - 1].start, ms[k].start) < 0;
    if (!ordered) {
      // Offsets from here on are into the copy.
      scratch_.assign(out_, f.start, std::string::npos);
      for (size_t k = 0; k < n; ++k) ms[k].start -= uint32_t(f.start);
      // Ties by offset keep repeated names in arrival order, so the last one is the one kept.
      std::sort(ms, ms + n, [&](const member& a, const member& b) {
        const int c = compare(scratch_, a.start, b.start);
        return c != 0 ? c < 0 : a.start < b.start;
      });
      out_.resize(f.start);
      bool firstOut = true;
      for (size_t k = 0; k < n; ++k) {
        if (k + 1 < n && compare(scratch_, ms[k].start, ms[k + 1].start) == 0) continue;
        if (!firstOut) out_ += ',';
        firstOut = false;
        out_.append(scratch_, ms[k].start, ms[k].len);
      }
    }
    members_.resize(first);
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string& out_;
  bool html_;
  std::vector<frame> frames_;
  std::vector<member> members_;
  std::string scratch_;
  Error err_;
};

}  // namespace

Error AppendCanonicalJSON(std::string& out, std::string_view text, bool escapeHTML) {
  canonicalizer c(text, out, escapeHTML);
  if (!c.Whole()) return c.Err();
  return {};
}

Error CheckJSON(std::string_view text) {
  std::string none;
  canonicalizer c(text, none, false);
  if (!c.Check()) return c.Err();
  return {};
}

Result<size_t> CanonicalJSONList(std::string_view text, const std::function<bool(std::string_view)>& each,
                                 bool escapeHTML) {
  std::string item;
  canonicalizer c(text, item, escapeHTML);
  size_t count = 0;
  if (!c.List(each, count)) return Fail(c.Err());
  return count;
}

}  // namespace torv::base
