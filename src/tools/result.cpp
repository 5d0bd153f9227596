#include "tools/result.h"

#include <string>
#include <vector>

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
  auto text = marshal(env);
  if (!text) return ToolResult{"encoding the result: " + text.error().Text(), true};
  if (text->size() > AnswerLimit && env.Body && env.Body->is_array()) {
    return ToolResult{cutList(*env.Body, env), false};
  }
  return ToolResult{std::move(*text), false};
}

ToolResult resultFromResponse(const client::Response& resp) {
  envelope env;
  env.Status = resp.Status;
  env.Body = resp.JSON();
  env.ETag = resp.ETag();
  if (auto [total, ok] = resp.Total(); ok) env.Total = total;
  env.Location = resp.Headers.Get("Location");
  env.ObjectID = resp.Headers.Get("X-ObjectID");
  env.Replayed = resp.Headers.Get("Idempotency-Replayed") == "true";
  env.DryRun = resp.Headers.Get("X-Dry-Run") == "true";
  return jsonResult(env);
}

// The envelope of a prefix of k items differs from the one of the empty list "[]" with
// returned 0 only by the items, their separating commas and the digits of k. So the
// length of every probe of the binary search is known from the item lengths alone: the
// items are encoded once, side by side, and the text is built once at the end.
std::string cutList(const base::JSON& list, const envelope& env) {
  const size_t n = list.is_array() ? list.size() : 0;
  // Every member but the body, which is never copied: it may be tens of megabytes.
  envelope shape;
  shape.Status = env.Status;
  shape.ETag = env.ETag;
  shape.Total = env.Total;
  shape.Location = env.Location;
  shape.ObjectID = env.ObjectID;
  shape.Replayed = env.Replayed;
  shape.DryRun = env.DryRun;
  shape.Truncated = truncation{0, int64_t(n), std::string(CutHint)};

  // items holds "item0,item1,...", ends[k] the length of its first k items. Encoding stops
  // at the first item that cannot be encoded or once the items alone pass the limit: no
  // prefix reaching that far can fit.
  std::string items;
  std::vector<size_t> ends{0};
  if (n > 0) {
    for (const auto& item : list) {
      size_t before = items.size();
      if (ends.size() > 1) items += ',';
      if (base::AppendJSON(items, item)) {
        items.resize(before);
        break;
      }
      ends.push_back(items.size());
      if (items.size() > AnswerLimit) break;
    }
  }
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
  body.append(items, 0, ends[low]);
  body += ']';
  items = std::string();  // the kept prefix is copied; give the rest back before writing
  shape.Truncated->Returned = int64_t(low);
  writeEnvelope(w, shape, &body);
  return w.Take();
}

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
