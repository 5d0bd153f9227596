#pragma once

// JSON for the whole program: the generic tree, its reader and its one encoder. Depends on
// nothing of ours but base/error.h.
//
// Which JSON path to use for what (add a case here rather than a new reader):
// - A value to inspect or change: ParseJSON into the JSON tree, EncodeJSON / AppendJSON
//   out. Records with a declared member order: JSONWriter.
// - A server answer passed on as canonical text (large, read once): AppendCanonicalJSON
//   and CanonicalJSONList in base/jsonstream.h, which write what the tree route writes
//   without building the tree. utilz::CanonicalJSON is the same for a tree already built.
// - Only "is this JSON ParseJSON would read?": CheckJSON (base/jsonstream.h).
// - A few members of a large document: ScanJSON with a SAX handler; once CheckJSON has
//   accepted the text, a hand walk over it (spec/routes.cpp, using ReadJSONString from
//   base/text.h) is faster still.
// - Schemas and other texts kept as written but without white space: CompactJSON.
// - Log lines: loglib writes them with its own line encoder (loglib/internal/jsonline.h) and reads
//   its own lines back for the console (loglib/console.cpp); neither is for foreign input.
// - The text of a member or element as the peer wrote it, in a text already accepted:
//   RawMember and RawElements (base/jsonraw.h), as the JSON-RPC framing echoes request ids.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace torv::base {

// JSON is the generic JSON tree: objects are std::map (keys in byte order), numbers read
// from text are always doubles.
using JSON = nlohmann::json;

// MaxJSONDepth is the deepest nesting ParseJSON accepts; deeper input is refused rather
// than risking the stack of code that walks the tree.
inline constexpr int MaxJSONDepth = 1000;

// ParseJSON reads one JSON value. Every number becomes a double; of a key given twice in
// one object the last value is kept; invalid UTF-8 inside strings becomes U+FFFD. Trailing
// white space is allowed, any other trailing text is an error.
Result<JSON> ParseJSON(std::string_view text);

// ScanJSON reads `text` with ParseJSON's rules and hands each token to `events` in order
// instead of building a tree, for callers that need a few members of a large document.
// Errors: where ParseJSON fails, or when `events` stops the reading by returning false
// ("json: the reading was stopped").
Error ScanJSON(std::string_view text, nlohmann::json_sax<JSON>& events);

// EncodeOptions selects the form EncodeJSON writes.
struct EncodeOptions {
  bool indent = false;      // two-space indentation, "key": value, as pretty printers do
  bool escapeHTML = false;  // write <, > and & as \u003c, \u003e, \u0026
};

// EncodeJSON writes `value`: object keys in byte order, numbers in their shortest
// round-trip form (plain from 1e-6 up to 1e21, else exponent form such as 1e-7, 1e+21;
// integral doubles as integers), invalid UTF-8 as U+FFFD, U+2028/U+2029 escaped. NaN and
// infinities cannot be encoded and give an error.
Result<std::string> EncodeJSON(const JSON& value, EncodeOptions opts = {});

// AppendJSON is EncodeJSON appending to `out`; on error `out` holds a partial text.
Error AppendJSON(std::string& out, const JSON& value, EncodeOptions opts = {});

// AppendJSONString appends `s` as a quoted JSON string.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = false);

// AppendJSONNumber appends a double in the shortest form above; NaN/Inf give an error.
Error AppendJSONNumber(std::string& out, double d);

// FormatNumber is the shortest round-trip text of a finite double in the form above.
std::string FormatNumber(double d);

// CompactJSON removes the white space between the tokens of a JSON text and changes
// nothing else (member order, numbers and strings stay as written). Invalid JSON gives an
// error.
Result<std::string> CompactJSON(std::string_view text);

// ValidUTF8 reports whether `s` is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// JSONWriter writes a compact JSON text member by member, for records whose members have
// a declared order. Commas are placed automatically. Not thread-safe.
class JSONWriter {
 public:
  explicit JSONWriter(bool escapeHTML = false) : escapeHTML_(escapeHTML) {}

  JSONWriter& BeginObject();
  JSONWriter& EndObject();
  JSONWriter& BeginArray();
  JSONWriter& EndArray();
  JSONWriter& Key(std::string_view k);
  JSONWriter& String(std::string_view s);
  JSONWriter& Int(int64_t v);
  JSONWriter& Double(double v);
  JSONWriter& Bool(bool v);
  JSONWriter& Null();
  // Value writes a generic value with EncodeJSON's rules.
  JSONWriter& Value(const JSON& v);
  // Raw writes an already encoded JSON text as the next value.
  JSONWriter& Raw(std::string_view json);

  // Err is the first encoding error (a NaN, say), if any.
  const Error& Err() const { return err_; }
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  std::vector<bool> first_;  // per open container: no member written yet
  bool afterKey_ = false;
  bool escapeHTML_;
  Error err_;
};

}  // namespace torv::base
