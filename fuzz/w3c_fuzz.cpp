// libFuzzer target: the W3C extended log format. The input is one JSON line as the logger
// writes it (or any bytes); when the line reads back, the W3C formatter writes it. Access
// entries carry client addresses, user names, paths and user agents from outside, so any
// bytes reach the formatter. Checks: exactly one line ending in CR LF with no other control
// byte; a data line has the 20 columns of the #Fields directive (date and time are two),
// each plain column holds only URL-safe characters and decodes back to the field's value,
// each quoted column is well formed; a comment line starts "# " and the date.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "loglib/internal/w3cformatter.h"
#include "loglib/internal/writers.h"

namespace {

using namespace torv;

struct capture : loglib::ByteWriter {
  std::string text;
  base::Result<size_t> Write(std::string_view b) override {
    text.append(b);
    return b.size();
  }
};

// check aborts with the line of the failed condition, so a finding says what broke.
#define check(ok)                                                  \
  do {                                                             \
    if (!(ok)) {                                                   \
      std::fprintf(stderr, "w3c_fuzz: check failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                \
    }                                                              \
  } while (0)

// The value the formatter must show for a column: the last field with the key, else the
// fallback key's.
std::string valueOf(const loglib::parsedLine& p, std::string_view key, std::string_view fallback = {}) {
  for (auto it = p.fields.rbegin(); it != p.fields.rend(); ++it) {
    if (it->key == key && !it->value.empty()) return it->value;
    if (it->key == key) break;
  }
  if (fallback.empty()) return {};
  return valueOf(p, fallback);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// decodeField undoes w3cFieldOrDash; false when the column is not in its form.
bool decodeField(std::string_view col, std::string& out) {
  out.clear();
  if (col == "-") return true;
  for (size_t i = 0; i < col.size(); ++i) {
    const char c = col[i];
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < col.size() && hexValue(col[i + 1]) >= 0 && hexValue(col[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(col[i + 1]) * 16 + hexValue(col[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// columns splits a data line (without CR LF) at spaces outside double quotes; a quote
// inside a quoted column is doubled.
std::vector<std::string> columns(std::string_view line) {
  std::vector<std::string> cols(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      cols.back() += c;
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          cols.back() += '"';
          ++i;
        } else {
          quoted = false;
        }
      }
    } else if (c == ' ') {
      cols.emplace_back();
    } else {
      if (c == '"') quoted = true;
      cols.back() += c;
    }
  }
  check(!quoted);
  return cols;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto format = loglib::w3cFormatter([] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'793'806'079));  // 2026-11-04 15:27:59
  });
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  loglib::parsedLine p;
  if (!loglib::parseLine(line, p)) return 0;
  capture out;
  auto n = format(out, p);
  check(n.has_value() && *n == out.text.size());
  const std::string& t = out.text;
  check(t.size() >= 2 && t.ends_with("\r\n"));
  for (size_t i = 0; i + 2 < t.size(); ++i) {
    const auto b = static_cast<unsigned char>(t[i]);
    check(b >= 0x20 && b != 0x7F);
  }
  constexpr std::string_view now = "2026-11-04 15:27:59";
  if (!p.message.empty()) {
    check(t.starts_with("# " + std::string(now) + ' '));
    return 0;
  }
  const auto cols = columns(std::string_view(t).substr(0, t.size() - 2));
  check(cols.size() == 20);
  check(cols[0] + ' ' + cols[1] == now);
  struct plainColumn {
    size_t index;
    const char* key;
    const char* fallback;
  };
  static const plainColumn plain[] = {
      {2, "clientIp", ""},      {3, "username", ""},         {4, "serverIp", ""},          {5, "serverPort", ""},
      {6, "method", ""},        {7, "path", "relPath"},      {8, "queryString", "relTargetPath"},
      {9, "statusCode", "status"}, {10, "srvToCliBytes", ""}, {11, "cliToSrvBytes", ""}, {12, "latencyMillisec", ""},
      {14, "node", ""},         {15, "sessionId", ""},       {16, "protocol", ""},         {17, "service", ""},
  };
  std::string decoded;
  for (const auto& c : plain) {
    check(decodeField(cols[c.index], decoded));
    // "-" stands for an empty field, and a field that is just "-" stays as it is.
    const std::string want = valueOf(p, c.key, c.fallback);
    check(decoded == want || (cols[c.index] == "-" && want == "-"));
  }
  for (size_t q : {13u, 18u, 19u}) {
    const std::string& c = cols[q];
    check(c == "-" || (c.size() >= 2 && c.front() == '"' && c.back() == '"'));
  }
  return 0;
}
