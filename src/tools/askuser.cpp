#include "tools/askuser.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace torv::tools {

namespace {

using base::JSON;

constexpr std::string_view kFieldsHead = "\nfields that will change: ";
constexpr std::string_view kWhatHead = "\nwhat will change:";
constexpr std::string_view kFooter = "\napprove only if you expect this change.";
constexpr std::string_view kCut = "\n... (more not shown)";
constexpr std::string_view kNextAfterRefusal =
    "nothing was written. do not repeat the call unless the user asks for it; a new call asks the user again";
// Each value is shortened to these sizes in turn (bytes of a text; a list or an object keeps
// a sixteenth as many items) until the question fits; the path of the object to this size.
constexpr size_t kValueCaps[] = {400, 160, 64, 24};
constexpr size_t kPathCap = 200;

// cutAt gives the longest prefix of `s` of at most `n` bytes that ends on a character.
std::string_view cutAt(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// cutEscaped is cutAt that also leaves out an escape sequence it would cut in two: only the
// last backslash can start one, and it does when an odd run of backslashes ends there.
std::string_view cutEscaped(std::string_view s, size_t n) {
  std::string_view out = cutAt(s, n);
  const size_t i = out.rfind('\\');
  if (out.size() == s.size() || i == std::string_view::npos) return out;
  size_t run = 1;
  while (run <= i && out[i - run] == '\\') ++run;
  if (run % 2 == 0) return out;
  const size_t need = i + 1 < out.size() && out[i + 1] == 'u' ? 6 : 2;
  return out.size() - i < need ? out.substr(0, i) : out;
}

std::string sizeNote(size_t n, std::string_view unit) { return fmt::format("… ({} {})", n, unit); }

// shortened copies `v` with every text longer than `cap` bytes cut and its size said, and
// every list or object past cap/16 items cut after them. Member names stay whole.
JSON shortened(const JSON& v, size_t cap) {
  const size_t items = std::max<size_t>(1, cap / 16);
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() <= cap) return v;
    return std::string(cutAt(s, cap)) + sizeNote(s.size(), "bytes");
  }
  if (v.is_array()) {
    JSON out = JSON::array();
    for (size_t i = 0; i < v.size() && i < items; ++i) out.push_back(shortened(v[i], cap));
    if (v.size() > items) out.push_back(sizeNote(v.size(), "items in all"));
    return out;
  }
  if (v.is_object()) {
    JSON out = JSON::object();
    size_t n = 0;
    for (auto it = v.begin(); it != v.end() && n < items; ++it, ++n) out[it.key()] = shortened(it.value(), cap);
    if (v.size() > items) out["…"] = sizeNote(v.size(), "members in all");
    return out;
  }
  return v;
}

// compact is the JSON text of a value as it may appear in a dialog: control and
// bidirectional characters escaped, so nothing of the server's can pose as the question's
// own lines.
std::string compact(const JSON& v) { return escapeControls(base::EncodeJSON(v).value_or("?")); }

// fieldName is a field as shown: plain names as they are, others quoted.
std::string fieldName(const JSON& f) {
  if (!f.is_string()) return compact(f);
  const auto& s = f.get_ref<const std::string&>();
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\' || c == ',') return compact(f);
  }
  return s.empty() ? compact(f) : s;
}

const JSON* changesOf(const JSON& preview) {
  if (!preview.is_object()) return nullptr;
  auto ch = preview.find("changes");
  return ch != preview.end() && ch->is_array() ? &*ch : nullptr;
}

const JSON* requestOf(const JSON& preview) {
  if (!preview.is_object()) return nullptr;
  auto req = preview.find("request");
  return req != preview.end() && req->is_object() ? &*req : nullptr;
}

// leafNames adds the dotted names of the members of `v` that are not objects themselves.
void leafNames(const JSON& v, const std::string& prefix, std::vector<std::string>& out) {
  if (!v.is_object() || v.empty()) {
    out.push_back(prefix);
    return;
  }
  for (auto it = v.begin(); it != v.end(); ++it) leafNames(it.value(), prefix.empty() ? it.key() : prefix + "." + it.key(), out);
}

// fieldsOf names what the write changes: the dry run's fields, or the members of the request
// body (dotted where nested) and its query parameters. Empty where the answer names none.
std::vector<std::string> fieldsOf(const JSON& preview) {
  std::vector<std::string> out;
  if (const JSON* changes = changesOf(preview)) {
    for (const auto& c : *changes) {
      auto field = c.is_object() ? c.find("field") : c.end();
      out.push_back(c.is_object() && field != c.end() ? fieldName(*field) : "?");
    }
  } else if (const JSON* req = requestOf(preview)) {
    std::vector<std::string> names;
    if (auto body = req->find("body"); body != req->end() && !body->is_null()) {
      if (body->is_object()) {
        if (!body->empty()) leafNames(*body, "", names);
      } else {
        names.push_back("body");
      }
    }
    if (auto q = req->find("query"); q != req->end() && q->is_object()) {
      for (auto it = q->begin(); it != q->end(); ++it) names.push_back(it.key());
    }
    for (const auto& n : names) out.push_back(fieldName(JSON(n)));
  }
  return out;
}

// changesText lists the dry run's changes, one line each.
std::string changesText(const JSON& changes, size_t cap) {
  if (changes.empty()) return "\nnothing, by the server's dry run.";
  std::string out;
  for (const auto& c : changes) {
    if (!c.is_object()) {
      out += "\n- " + compact(shortened(c, cap));
      continue;
    }
    auto field = c.find("field");
    auto from = c.find("from");
    auto to = c.find("to");
    out += "\n- " + (field == c.end() ? std::string("?") : fieldName(*field)) + ": ";
    out += from == c.end() ? "(none)" : compact(shortened(*from, cap));
    out += " -> ";
    out += to == c.end() ? "(none)" : compact(shortened(*to, cap));
  }
  return out;
}

std::string detailText(const JSON& preview, size_t cap) {
  if (const JSON* changes = changesOf(preview)) return changesText(*changes, cap);
  if (const JSON* req = requestOf(preview)) {
    auto body = req->find("body");
    std::string out = "\nthe server has no dry run for this operation; the request body is:\n";
    out += body == req->end() || body->is_null() ? "(none)" : compact(shortened(*body, cap));
    if (auto q = req->find("query"); q != req->end() && q->is_object() && !q->empty()) {
      out += "\nquery: " + compact(shortened(*q, cap));
    }
    return out;
  }
  return "\nthe server's dry run answered:\n" + compact(shortened(preview, cap));
}

// shownPath is the object's path, shortened past kPathCap with its size said.
std::string shownPath(std::string_view path) {
  std::string p = escapeControls(path);
  if (p.size() <= kPathCap) return p;
  return std::string(cutAt(p, kPathCap)) + sizeNote(p.size(), "bytes");
}

// hiddenCodePoint: characters that move, hide or break what a dialog shows.
bool hiddenCodePoint(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// decodeAt reads the UTF-8 character at `i`: its code point and length, or length 0 when
// the bytes there are not one.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0, 0};
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = decodeAt(text, i);
    if (n == 0) {  // not UTF-8: the byte as it is, as before
      out += text[i++];
      continue;
    }
    if (!hiddenCodePoint(cp)) {
      out.append(text.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\u{:04x}", cp);
    }
    i += n;
  }
  return out;
}

bool userApproved(const mcp::ElicitResult& answer) {
  auto confirmed = answer.content.find("confirm");
  return answer.action == "accept" && confirmed != answer.content.end() && confirmed->is_boolean() &&
         confirmed->get<bool>();
}

JSON questionPreview(const JSON& preview, const SecretPaths& secrets) {
  const JSON* req = requestOf(preview);
  if (!req) return preview;
  // Masked as the tool's arguments would be: the body under "body", each query parameter
  // under its own name.
  JSON args = JSON::object();
  if (auto body = req->find("body"); body != req->end()) args["body"] = *body;
  if (auto q = req->find("query"); q != req->end() && q->is_object()) {
    for (auto it = q->begin(); it != q->end(); ++it) args[it.key()] = it.value();
  }
  const JSON masked = maskArguments(args, secrets);
  JSON out = preview;
  JSON& r = out["request"];
  if (masked.contains("body")) r["body"] = masked["body"];
  if (auto q = r.find("query"); q != r.end() && q->is_object()) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if (auto m = masked.find(it.key()); m != masked.end()) it.value() = *m;
    }
  }
  return out;
}

base::Result<std::string> askMessage(std::string_view tool, std::string_view method, std::string_view path,
                                     const JSON& preview) {
  std::string head = fmt::format("{} will send {} {} to the server.", escapeControls(tool), escapeControls(method),
                                 shownPath(path));
  const std::vector<std::string> fields = fieldsOf(preview);
  if (!fields.empty()) head += std::string(kFieldsHead) + fmt::format("{}", fmt::join(fields, ", "));
  head += kWhatHead;
  // The names come whole or not at all: a question that hides a field is no question.
  const size_t fixed = head.size() + kFooter.size();
  if (fixed + kCut.size() > AskMessageLimit) {
    return base::Fail(fmt::format("the change names {} fields, more than a question to the user can show", fields.size()));
  }
  const size_t room = AskMessageLimit - fixed;
  std::string detail;
  for (size_t cap : kValueCaps) {
    detail = detailText(preview, cap);
    if (detail.size() <= room) break;
  }
  if (detail.size() > room) {
    detail = std::string(cutEscaped(detail, room - kCut.size()));
    detail += kCut;
  }
  return head + detail + std::string(kFooter);
}

base::Result<std::string> userQuestion(const tooldef::ToolDef& def, std::string_view path, const JSON& preview) {
  return askMessage(def.Name, def.Method, path, questionPreview(preview, secretPathsFor(def)));
}

ToolResult approvedResult(std::string_view tool, const ToolResult& write) {
  base::JSONWriter w;
  w.BeginObject().Key("status").String("approvedByUser").Key("tool").String(tool).Key("result");
  // Our own results are compact JSON, kept byte for byte; a plain text stays a string.
  if (base::ParseJSON(write.text)) {
    w.Raw(write.text);
  } else {
    w.String(write.text);
  }
  w.EndObject();
  return ToolResult{w.Take(), write.isError};
}

ToolResult notApprovedResult(std::string_view tool, std::string_view answer, const JSON& preview) {
  std::string_view note = answer == "decline"  ? "the user declined this change"
                          : answer == "cancel" ? "the user dismissed the question"
                          : answer == "accept" ? "the user did not check perform this change"
                                               : "the user did not answer in time";
  base::JSONWriter w;
  w.BeginObject().Key("status").String("notApprovedByUser").Key("tool").String(tool);
  w.Key("answer").String(answer).Key("note").String(note).Key("next").String(kNextAfterRefusal);
  w.Key("preview").Value(preview).EndObject();
  if (w.Err()) return ToolResult{"encoding the result: " + w.Err().Text(), true};
  return ToolResult{w.Take(), false};
}

}  // namespace torv::tools
