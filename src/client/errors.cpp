/*
 * Turns the body of a refused HTTP request into an APIError and renders it, like TransportError,
 * as text and as a base::Error; APIError also has a JSON form. parseAPIError first tries the body
 * as a JSON object, with small readers that each fill one member and return false on a wrong type.
 * If one fails, the half-filled value is dropped and the trimmed raw text becomes the message.
 * Output leaves out empty parts, so a bare status reads just "HTTP 404".
 */
#include "client/errors.h"

#include <fmt/format.h>

namespace torv::client {

namespace {

// Only this much of an unreadable error body is kept: enough to recognise a proxy's or a
// gateway's page, little enough to keep tool results small.
constexpr size_t maxRawMessageBytes = 500;

// Compares plain characters, so the locale plays no part and bytes above 0x7f are fine, where
// std::isspace must not be given a negative char.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The error body is read like a typed record: absent or null members stay empty, a member
// of the wrong type makes the whole body unreadable.
bool readText(const base::JSON& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readObject(const base::JSON& obj, const char* key, base::JSON& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = *it;
  return true;
}

bool readFieldErrors(const base::JSON& obj, std::vector<FieldError>& out) {
  auto it = obj.find("errors");
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& entry : *it) {
    FieldError fe;
    // A null entry still adds an empty FieldError, so the list keeps the server's count and order.
    if (!entry.is_null()) {
      if (!entry.is_object()) return false;
      if (!readText(entry, "data", fe.Field) || !readText(entry, "code", fe.Code) ||
          !readText(entry, "humanReadable", fe.Message) || !readObject(entry, "params", fe.Params)) {
        return false;
      }
    }
    out.push_back(std::move(fe));
  }
  return true;
}

bool readErrorBody(std::string_view body, APIError& e) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  const base::JSON& obj = *parsed;
  // Stops at the first failure, when earlier members are already stored in `e`; the caller must
  // then discard it.
  return readText(obj, "message", e.Message) && readText(obj, "messageCode", e.Code) &&
         readObject(obj, "messageParams", e.Params) && readFieldErrors(obj, e.Errors);
}

bool emptyParams(const base::JSON& p) { return p.is_null() || p.empty(); }

void writeParams(base::JSONWriter& w, const base::JSON& p) {
  if (!emptyParams(p)) w.Key("params").Value(p);
}

}  // namespace

APIError parseAPIError(int status, std::string_view body) {
  APIError e;
  e.Status = status;
  if (!readErrorBody(body, e)) {
    // Starts afresh because `e` may be half filled: {"message":"x","errors":5} has set Message
    // before the list fails.
    APIError raw;
    raw.Status = status;
    // Trimming comes before the cut, so leading white space uses up none of the 500 bytes.
    raw.Message = std::string(trimSpace(body).substr(0, maxRawMessageBytes));
    return raw;
  }
  if (!e.Errors.empty()) {
    // Code and message are lifted separately, so one may be the body's own and the other the first
    // field error's.
    if (e.Code.empty()) e.Code = e.Errors.front().Code;
    if (e.Message.empty()) e.Message = e.Errors.front().Message;
  }
  return e;
}

std::string APIError::Error() const {
  std::string s = fmt::format("HTTP {}", Status);
  if (!Code.empty()) s += " " + Code;
  if (!Message.empty()) s += ": " + Message;
  for (const auto& fe : Errors) {
    // Skips an entry that would only repeat the head of the line, typically the one lifted by
    // parseAPIError; WriteJSON still lists it.
    if (fe.Field.empty() && fe.Code == Code && fe.Message == Message) continue;
    s += "; ";
    if (!fe.Field.empty()) s += fe.Field + ": ";
    if (!fe.Code.empty()) s += fe.Code + " ";
    s += fe.Message;
  }
  return s;
}

bool APIError::Is(const base::Error& target) const {
  const APIError* t = target.Payload<APIError>();
  // Not symmetric: only the target's empty Code acts as a wildcard.
  return t != nullptr && t->Status == Status && (t->Code.empty() || t->Code == Code);
}

void APIError::WriteJSON(base::JSONWriter& w) const {
  w.BeginObject();
  w.Key("status").Int(Status);
  if (!Code.empty()) w.Key("code").String(Code);
  if (!Message.empty()) w.Key("message").String(Message);
  writeParams(w, Params);
  if (!Errors.empty()) {
    w.Key("errors").BeginArray();
    for (const auto& fe : Errors) {
      w.BeginObject();
      if (!fe.Field.empty()) w.Key("field").String(fe.Field);
      if (!fe.Code.empty()) w.Key("code").String(fe.Code);
      if (!fe.Message.empty()) w.Key("message").String(fe.Message);
      writeParams(w, fe.Params);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

base::Error APIError::ToError() const { return base::Error::Typed(*this, Error()); }

const APIError* AsAPIError(const base::Error& err) { return base::As<APIError>(err); }

std::string TransportError::Error() const { return fmt::format("{} {}: {}", Method, URL, Err.Text()); }

base::Error TransportError::ToError() const { return base::Error::Typed(*this, Error(), Err); }

}  // namespace torv::client
