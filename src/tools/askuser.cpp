#include "tools/askuser.h"

#include <fmt/format.h>

namespace torv::tools {

namespace {

using base::JSON;

constexpr std::string_view kFooter = "\napprove only if you expect this change.";
constexpr std::string_view kCut = "\n... (more not shown)";
constexpr std::string_view kNextAfterRefusal =
    "nothing was written. do not repeat the call unless the user asks for it; a new call asks the user again";

// compact is the JSON text of a value as it may appear in a dialog: control characters are
// escaped, so nothing of the server's can pose as the question's own lines.
std::string compact(const JSON& v) { return base::EncodeJSON(v).value_or("?"); }

// fieldName is a field as shown: plain names as they are, others quoted.
std::string fieldName(const JSON& f) {
  if (!f.is_string()) return compact(f);
  const auto& s = f.get_ref<const std::string&>();
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return compact(f);
  }
  return s.empty() ? compact(f) : s;
}

// changesText lists the dry run's changes, one line each.
std::string changesText(const JSON& changes) {
  if (changes.empty()) return "\nnothing, by the server's dry run.";
  std::string out;
  for (const auto& c : changes) {
    if (!c.is_object()) {
      out += "\n- " + compact(c);
      continue;
    }
    auto field = c.find("field");
    auto from = c.find("from");
    auto to = c.find("to");
    out += "\n- " + (field == c.end() ? std::string("?") : fieldName(*field)) + ": ";
    out += from == c.end() ? "(none)" : compact(*from);
    out += " -> ";
    out += to == c.end() ? "(none)" : compact(*to);
  }
  return out;
}

std::string detailText(const JSON& preview) {
  if (preview.is_object()) {
    if (auto ch = preview.find("changes"); ch != preview.end() && ch->is_array()) return changesText(*ch);
    if (auto req = preview.find("request"); req != preview.end() && req->is_object()) {
      auto body = req->find("body");
      std::string out = "\nthe server has no dry run for this operation; the request body is:\n";
      out += body == req->end() || body->is_null() ? "(none)" : compact(*body);
      if (auto q = req->find("query"); q != req->end() && q->is_object() && !q->empty()) out += "\nquery: " + compact(*q);
      return out;
    }
  }
  return "\nthe server's dry run answered:\n" + compact(preview);
}

// cutAt gives the longest prefix of `s` of at most `n` bytes that ends on a character.
std::string_view cutAt(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string askMessage(std::string_view tool, std::string_view method, std::string_view path, const JSON& preview) {
  std::string head = fmt::format("{} will send {} {} to the server.\nwhat will change:", tool, method, path);
  std::string detail = detailText(preview);
  size_t room = AskMessageLimit - std::min(AskMessageLimit, head.size() + kFooter.size());
  if (detail.size() > room) {
    detail = std::string(cutAt(detail, room > kCut.size() ? room - kCut.size() : 0));
    detail += kCut;
  }
  std::string out = std::move(head) + detail + std::string(kFooter);
  // Only a path or tool name far beyond any real one gets here.
  return std::string(cutAt(out, AskMessageLimit));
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
