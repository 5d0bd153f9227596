#include "tools/result.h"

#include <string>
#include <vector>

#include "base/jsonstream.h"
#include "client/errors.h"

namespace torv::tools {

namespace {

// writeEnvelope writes `env`; with `rawBody` set, that already encoded text stands in
// for the body, so cutList can splice in a list prefix it encoded itself.
void writeEnvelope(base::JSONWriter& w, const envelope& env, const std::string* rawBody) {
  w.BeginObject();
  w.Key("status").Int(env.Status);
  if (rawBody) {
    w.Key("body").Raw(*rawBody);
  } else if (env.Body) {
    w.Key("body").Value(*env.Body);
  }
  if (!env.ETag.empty()) w.Key("etag").String(env.ETag);
  if (env.Total) w.Key("total").Int(*env.Total);
  if (!env.Location.empty()) w.Key("location").String(env.Location);
  if (!env.ObjectID.empty()) w.Key("objectId").String(env.ObjectID);
  if (env.Replayed) w.Key("replayed").Bool(true);
  if (env.DryRun) w.Key("dryRun").Bool(true);
  if (env.Truncated) {
    w.Key("truncated");
    env.Truncated->WriteJSON(w);
  }
  w.EndObject();
}

size_t decimalDigits(size_t v) {
  size_t n = 1;
  for (; v >= 10; v /= 10) ++n;
  return n;
}

const char* hintFor(int status) {
  switch (status) {
    case 401:
      return "the token was refused: it may be expired, revoked, disabled by policy or presented on the wrong plane";
    case 403:
      return "the token's scopes do not allow this; the tool list is being refreshed";
    case 412:
      return "the object changed since the preview: call the tool again without confirm to get a fresh preview";
    default:
      return nullptr;
  }
}

// encodedItems is the start of a list, encoded: text holds "item0,item1,...", ends[k] the
// length of its first k items. Encoding stops at the first item that cannot be encoded
// (err) or once the items alone pass the limit (pastLimit): no prefix reaching that far
// can fit, so the rest is never looked at.
struct encodedItems {
  size_t count = 0;  // items in the whole list
  std::string text;
  std::vector<size_t> ends{0};
  base::Error err;
  bool pastLimit = false;
};

// addItem encodes one more item; false once no further item can matter.
bool addItem(encodedItems& e, const base::JSON& item) {
  size_t before = e.text.size();
  if (e.ends.size() > 1) e.text += ',';
  if (auto err = base::AppendJSON(e.text, item)) {
    e.text.resize(before);
    e.err = std::move(err);
    return false;
  }
  e.ends.push_back(e.text.size());
  if (e.text.size() > AnswerLimit) {
    e.pastLimit = true;
    return false;
  }
  return true;
}

encodedItems encodeItems(const base::JSON& list) {
  encodedItems e;
  e.count = list.is_array() ? list.size() : 0;
  if (e.count == 0) return e;
  for (const auto& item : list) {
    if (!addItem(e, item)) break;
  }
  return e;
}

// looksLikeList tells a body that can only be read as a list: its first byte after a byte
// order mark and white space is '['.
bool looksLikeList(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  size_t i = body.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && body[i] == '[';
}

// blank is what Response::JSON takes for no body at all.
bool blank(std::string_view body) { return body.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// withoutBody copies every member of `env` but the body, which may be tens of megabytes.
envelope withoutBody(const envelope& env) {
  envelope shape;
  shape.Status = env.Status;
  shape.ETag = env.ETag;
  shape.Total = env.Total;
  shape.Location = env.Location;
  shape.ObjectID = env.ObjectID;
  shape.Replayed = env.Replayed;
  shape.DryRun = env.DryRun;
  shape.Truncated = env.Truncated;
  return shape;
}

// envelopeAround gives the text of `env` with a body that `writeBody` appends in place:
// "status" always comes first and "body" right after it, so the body is written once,
// into the final text, and never copied.
template <class F>
std::string envelopeAround(const envelope& env, size_t bodySize, F&& writeBody) {
  base::JSONWriter w;
  writeEnvelope(w, withoutBody(env), nullptr);
  const std::string& rest = w.Text();
  const size_t head = std::string_view(R"({"status":)").size() + std::to_string(env.Status).size();
  std::string out;
  out.reserve(rest.size() + bodySize + 16);
  out.append(rest, 0, head);
  out += R"(,"body":)";
  writeBody(out);
  out.append(rest, head);
  return out;
}

// The envelope of a prefix of k items differs from the one of the empty list "[]" with
// returned 0 only by the items, their separating commas and the digits of k. So the
// length of every probe of the binary search is known from the item lengths alone: the
// items are encoded once, side by side, and the text is built once at the end.
std::string cutEncoded(encodedItems items, const envelope& env) {
  const size_t n = items.count;
  envelope shape = withoutBody(env);
  shape.Truncated = truncation{0, int64_t(n), std::string(CutHint)};

  const std::vector<size_t>& ends = items.ends;
  const size_t avail = ends.size() - 1;

  static const std::string emptyList = "[]";
  base::JSONWriter probe;
  writeEnvelope(probe, shape, &emptyList);
  // The text for k items: the probe's text with "[]" grown by the items and the "0" of
  // returned replaced by k's digits.
  const size_t fixed = probe.Text().size() - 1;
  auto fits = [&](size_t k) { return k <= avail && fixed + ends[k] + decimalDigits(k) <= AnswerLimit; };

  size_t low = 0, high = n;
  bool found = false;
  while (high > low) {
    size_t mid = low + (high - low + 1) / 2;
    if (fits(mid)) {
      low = mid;
      found = true;
    } else {
      high = mid - 1;
    }
  }

  base::JSONWriter w;
  if (!found) {
    shape.Truncated = truncation{0, int64_t(n), std::string(TooLargeHint)};
    writeEnvelope(w, shape, nullptr);
    return w.Take();
  }
  std::string body;
  body.reserve(ends[low] + 2);
  body += '[';
  body.append(items.text, 0, ends[low]);
  body += ']';
  items.text = std::string();  // the kept prefix is copied; give the rest back before writing
  shape.Truncated->Returned = int64_t(low);
  writeEnvelope(w, shape, &body);
  return w.Take();
}

// listResult is jsonResult of an envelope whose body is the list `items` were taken from.
ToolResult listResult(encodedItems items, const envelope& env) {
  if (items.err && !items.pastLimit) return ToolResult{"encoding the result: " + items.err.Text(), true};
  if (!items.pastLimit) {
    std::string body;
    body.reserve(items.text.size() + 2);
    body += '[';
    body += items.text;
    body += ']';
    base::JSONWriter w;
    writeEnvelope(w, env, &body);
    if (w.Err()) return ToolResult{"encoding the result: " + w.Err().Text(), true};
    if (w.Text().size() <= AnswerLimit) return ToolResult{w.Take(), false};
  }
  return ToolResult{cutEncoded(std::move(items), env), false};
}

}  // namespace

void truncation::WriteJSON(base::JSONWriter& w) const {
  w.BeginObject();
  w.Key("returned").Int(Returned);
  w.Key("of").Int(Of);
  w.Key("hint").String(Hint);
  w.EndObject();
}

void envelope::WriteJSON(base::JSONWriter& w) const { writeEnvelope(w, *this, nullptr); }

base::Result<std::string> marshal(const base::JSON& value) { return base::EncodeJSON(value); }

ToolResult jsonResult(const base::JSON& value) {
  auto text = marshal(value);
  if (!text) return ToolResult{"encoding the result: " + text.error().Text(), true};
  return ToolResult{std::move(*text), false};
}

ToolResult jsonResult(const envelope& env) {
  if (!env.Body || !env.Body->is_array()) {
    auto text = marshal(env);
    if (!text) return ToolResult{"encoding the result: " + text.error().Text(), true};
    return ToolResult{std::move(*text), false};
  }
  // A list is encoded item by item and only until the limit is passed, so learning that a
  // list of tens of megabytes must be cut costs no more than the part that is kept.
  return listResult(encodeItems(*env.Body), env);
}

namespace {

// bodyResult is jsonResult of `env` with `body`, the text of the answer, as its body, read
// without building its value: a list item by item, and only as far as can be kept; any
// other value straight from its text to its canonical text.
ToolResult bodyResult(const envelope& env, std::string_view body) {
  // Not JSON after all: the body is passed on as text, as Response::JSON does.
  auto asText = [&](std::string& out) { base::AppendJSONString(out, body); };
  if (!looksLikeList(body)) {
    return ToolResult{envelopeAround(env, body.size(),
                                     [&](std::string& out) {
                                       const size_t at = out.size();
                                       if (!base::AppendCanonicalJSON(out, body)) return;
                                       out.resize(at);
                                       asText(out);
                                     }),
                      false};
  }
  encodedItems items;
  auto count = base::CanonicalJSONList(body, [&](std::string_view item) {
    if (items.ends.size() > 1) items.text += ',';
    items.text += item;
    items.ends.push_back(items.text.size());
    if (items.text.size() <= AnswerLimit) return true;
    items.pastLimit = true;
    return false;
  });
  if (!count) return ToolResult{envelopeAround(env, body.size(), asText), false};
  items.count = *count;
  return listResult(std::move(items), env);
}

}  // namespace

ToolResult resultFromResponse(const client::Response& resp) {
  envelope env;
  env.Status = resp.Status;
  env.ETag = resp.ETag();
  if (auto [total, ok] = resp.Total(); ok) env.Total = total;
  env.Location = resp.Headers.Get("Location");
  env.ObjectID = resp.Headers.Get("X-ObjectID");
  env.Replayed = resp.Headers.Get("Idempotency-Replayed") == "true";
  env.DryRun = resp.Headers.Get("X-Dry-Run") == "true";
  if (blank(resp.Body)) return jsonResult(env);
  // The answer's text goes to the result's text without its value ever being built: a
  // tree of a 32 MiB answer of small objects takes more than a gigabyte. The text is the
  // one the parsed value gives.
  return bodyResult(env, resp.Body);
}

std::string cutList(const base::JSON& list, const envelope& env) { return cutEncoded(encodeItems(list), env); }

ToolResult errorResult(const base::Error& err) {
  if (const client::APIError* api = client::AsAPIError(err)) {
    base::JSONWriter w;
    w.BeginObject();
    w.Key("error");
    api->WriteJSON(w);
    if (const char* hint = hintFor(api->Status)) w.Key("hint").String(hint);
    w.EndObject();
    // The parameters of a refusal come from parsed JSON and always encode; should one not,
    // the one-line text still tells the agent what happened.
    if (w.Err()) return ToolResult{err.Text(), true};
    return ToolResult{w.Take(), true};
  }
  if (const auto* te = base::As<client::TransportError>(err)) {
    return ToolResult{"the server could not be reached: " + te->Err.Text(), true};
  }
  return ToolResult{err.Text(), true};
}

}  // namespace torv::tools
