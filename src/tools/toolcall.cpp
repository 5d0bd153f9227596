#include "tools/internal/toolcall.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "client/client.h"
#include "client/errors.h"
#include "tools/askuser.h"
#include "tools/audit.h"
#include "tools/confirm.h"
#include "tools/registry.h"
#include "utilz/hash.h"
#include "utilz/text.h"

namespace torv::tools {

namespace {

using base::JSON;

constexpr std::string_view kNoDryRunNote = "this operation has no server side dry run; review the request before confirming";
constexpr std::string_view kOutcomeUnknown = "no usable answer came for the write";
constexpr std::string_view kReadBeforeRepeating =
    "it may or may not have been applied: read the object before repeating it";
constexpr std::string_view kRefusedHint = "the server would refuse this write; fix the arguments and call again without confirm";

// nextPlaceholder finds the first "{name}" at or after `from`: an opening brace, one or
// more characters other than a closing brace, and a closing brace. It scans by hand what
// the pattern \{([^}]+)\} matches: std::regex would recurse per character and trips a
// false uninitialized-use warning of g++ 12 in sanitizer builds. Gives npos when none.
struct placeholderAt {
  size_t open = std::string_view::npos;  // the opening brace
  size_t close = 0;                      // the closing brace
};
placeholderAt nextPlaceholder(std::string_view tmpl, size_t from) {
  while (true) {
    size_t open = tmpl.find('{', from);
    if (open == std::string_view::npos) return {};
    size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) return {};
    if (close > open + 1) return {open, close};
    from = open + 1;  // "{}" names nothing
  }
}

bool segmentKeeps(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
      return true;
    default:
      return false;
  }
}

// plainDecimal writes a finite double as the shortest digits that read back as the same
// value, placed without an exponent: 1e-7 gives 0.0000001, 1e21 gives 1 and 21 zeros.
std::string plainDecimal(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  // The decimal point sits after `point` digits.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string numberString(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // 2^63 is the first double above the int64 range; -2^63 itself still fits.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d == std::trunc(d) && d >= -kTwo63 && d < kTwo63) return std::to_string(static_cast<int64_t>(d));
  return plainDecimal(d);
}

// dryRunValid reads "valid" the way a record decoder does: names match without regard to
// case, the exact spelling wins, and only a JSON true counts.
bool dryRunValid(const std::optional<JSON>& body) {
  if (!body || !body->is_object()) return false;
  if (auto it = body->find("valid"); it != body->end()) return it->is_boolean() && it->get<bool>();
  const JSON* last = nullptr;
  for (auto it = body->begin(); it != body->end(); ++it) {
    if (utilz::ToLower(it.key()) == "valid") last = &it.value();
  }
  return last && last->is_boolean() && last->get<bool>();
}

JSON queryJSON(const queryValues& query) {
  JSON out = JSON::object();
  for (const auto& [name, values] : query) out[name] = values;
  return out;
}

client::RequestOptions requestOptions(const queryValues& query, const std::optional<JSON>& body,
                                      const tooldef::ToolDef& def) {
  client::RequestOptions o;
  if (!query.empty()) o.Query = query;
  o.Body = body;
  o.Acts = def.Writes();
  return o;
}

ToolResult textError(std::string text) { return ToolResult{std::move(text), true}; }

// checkTargetLength refuses a path and query longer than the client sends, naming the
// argument that adds the most to it: without it the agent would only learn that the
// request is too long, or, from libcurl, that the server seemed unreachable.
base::Error checkTargetLength(const tooldef::ToolDef& def, const JSON& args, const std::string& path,
                              const queryValues& query) {
  const std::string queryText = client::QueryString(query);
  const size_t length = path.size() + (queryText.empty() ? 0 : 1 + queryText.size());
  if (length <= client::MaxTargetBytes) return {};
  std::map<std::string, size_t> share;
  for (placeholderAt p = nextPlaceholder(def.Path, 0); p.open != std::string_view::npos;
       p = nextPlaceholder(def.Path, p.close + 1)) {
    std::string name(def.Path.substr(p.open + 1, p.close - p.open - 1));
    if (auto it = args.find(name); it != args.end()) {
      share[name] += pathSegmentEscape(utilz::TrimSpace(scalarString(*it))).size();
    }
  }
  for (const auto& [name, values] : query) share[name] += client::QueryString({{name, values}}).size();
  auto longest = std::ranges::max_element(share, {}, [](const auto& e) { return e.second; });
  std::string what = longest == share.end() ? "the request" : "the argument " + longest->first;
  return base::Error::New(fmt::format("{} is too long: the request path and query would be {} bytes, more than the {} "
                                      "the adapter sends",
                                      what, length, client::MaxTargetBytes));
}

// neverSent is true for a failed request of which certainly no byte left the process: it
// could not be built, or the transport failed before the request could go out (a refused
// connection, a failed handshake). An answer, even a refusal, or a write whose outcome is
// unknown does not count: the server may have acted on it.
bool neverSent(const client::DoResult& res) {
  if (res.response) return false;
  if (const auto* te = base::As<client::TransportError>(res.err)) return !te->OutcomeUnknown;
  return !client::AsAPIError(res.err);
}

}  // namespace

std::string pathSegmentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (segmentKeeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string scalarString(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case JSON::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case JSON::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case JSON::value_t::number_float:
      return numberString(value.get<double>());
    case JSON::value_t::string:
      return value.get<std::string>();
    default: {
      // Not valid under any input schema; a fixed text keeps the outcome deterministic.
      auto text = base::EncodeJSON(value);
      return text ? std::move(*text) : "null";
    }
  }
}

base::Result<std::string> fillTemplate(std::string_view tmpl, const JSON& args) {
  std::string out;
  std::optional<std::string> failure;
  size_t copied = 0;
  for (placeholderAt p = nextPlaceholder(tmpl, 0); p.open != std::string_view::npos;
       p = nextPlaceholder(tmpl, p.close + 1)) {
    out.append(tmpl.substr(copied, p.open - copied));
    copied = p.close + 1;
    std::string_view whole = tmpl.substr(p.open, p.close + 1 - p.open);
    std::string name(tmpl.substr(p.open + 1, p.close - p.open - 1));
    auto arg = args.is_object() ? args.find(name) : args.end();
    if (!args.is_object() || arg == args.end() || arg->is_null()) {
      failure = fmt::format("the argument {} is required", name);
      out += whole;
      continue;
    }
    std::string text(utilz::TrimSpace(scalarString(*arg)));
    if (text.empty()) {
      failure = fmt::format("the argument {} must not be empty", name);
      out += whole;
      continue;
    }
    if (text == "." || text == "..") {
      failure = fmt::format("the argument {} must not be . or ..", name);
      out += whole;
      continue;
    }
    out += pathSegmentEscape(text);
  }
  out.append(tmpl.substr(copied));
  if (failure) return base::Fail(std::move(*failure));
  return out;
}

base::Result<queryValues> queryOf(const JSON& args, const tooldef::ToolDef& def) {
  queryValues out;
  if (!args.is_object()) return out;
  for (const auto& name : def.QueryParams) {
    auto it = args.find(name);
    if (it == args.end() || it->is_null()) continue;
    if (it->is_object()) return base::Fail(fmt::format("the argument {} must be a scalar or a list", name));
    if (it->is_array()) {
      if (it->empty()) continue;
      auto& values = out[name];
      for (const auto& v : *it) values.push_back(scalarString(v));
    } else {
      out[name].push_back(scalarString(*it));
    }
  }
  return out;
}

// The key comes from the decoded token, so every spelling that Verify accepts of one token
// sends the same key and the server recognises the repeat.
std::string IdempotencyKeyFor(std::string_view token) {
  return "torvmcp-" + utilz::SHA256Hex(CanonicalToken(token)).substr(0, 32);
}

ToolResult Registry::call(const base::Context& ctx, const JSON& arguments, const tooldef::ToolDef& def) {
  const JSON args = arguments.is_object() ? arguments : JSON::object();
  auto path = fillTemplate(def.Path, args);
  if (!path) return textError(path.error().Text());
  auto query = queryOf(args, def);
  if (!query) return textError(query.error().Text());
  if (base::Error err = checkTargetLength(def, args, *path, *query)) return textError(err.Text());
  std::optional<JSON> body;
  if (def.HasBody) {
    if (auto it = args.find("body"); it != args.end() && !it->is_null()) body = *it;
  }

  if (!def.Writes() || !def.Confirm) {
    auto res = send(ctx, def.Method, *path, requestOptions(*query, body, def));
    if (res.err) return failed(res.err);
    if (!res.response) return textError("the server gave no answer");
    return resultFromResponse(*res.response);
  }

  std::string token;
  if (auto it = args.find("confirm"); it != args.end() && it->is_string()) {
    token = utilz::TrimSpace(it->get_ref<const std::string&>());
  }
  JSON rest = args;
  rest.erase("confirm");
  if (token.empty()) {
    mcp::Client* asker = statelessAsker();
    if (asker && asker->Retry()) return answeredInline(ctx, *path, *query, body, def, rest, *asker->Retry());
    auto p = preview(ctx, *path, *query, body, args, def, rest);
    if (!p) return std::move(p.error());
    if (asker) return askInline(def, *path, rest, *p);
    return askUser(ctx, *path, *query, body, def, *p);
  }

  auto etag = confirm_->Verify(token, confirmTool(def.Name), rest);
  if (!etag) return textError(etag.error().Text());
  return confirmedWrite(ctx, *path, *query, body, def, *etag, token);
}

ToolResult Registry::confirmedWrite(const base::Context& ctx, const std::string& path, const queryValues& query,
                                    const std::optional<JSON>& body, const tooldef::ToolDef& def,
                                    const std::string& etag, std::string_view token) {
  // Marked used before sending, so of concurrent calls with one token exactly one writes;
  // many routes carry neither If-Match nor an idempotency key that the server could use to
  // recognise a repeat.
  if (base::Error used = confirm_->Claim(token)) return textError(used.Text());
  return sendClaimed(ctx, path, query, body, def, etag, token);
}

ToolResult Registry::sendClaimed(const base::Context& ctx, const std::string& path, const queryValues& query,
                                 const std::optional<JSON>& body, const tooldef::ToolDef& def, const std::string& etag,
                                 std::string_view token) {
  auto opts = requestOptions(query, body, def);
  if (def.IfMatch) opts.IfMatch = etag;
  if (def.Idempotency) opts.IdempotencyKey = IdempotencyKeyFor(token);
  auto res = send(ctx, def.Method, path, std::move(opts));
  if (res.err && neverSent(res)) confirm_->Unclaim(token);
  if (res.err) return failed(res.err);
  if (!res.response) return textError("the server gave no answer");
  return resultFromResponse(*res.response);
}

ToolResult Registry::askUser(const base::Context& ctx, const std::string& path, const queryValues& query,
                             const std::optional<JSON>& body, const tooldef::ToolDef& def, const previewResult& p) {
  mcp::Client* client = opts_.confirmWithUser && opts_.callingClient ? opts_.callingClient() : nullptr;
  if (!client || !client->CanElicit()) return jsonResult(p);
  auto question = userQuestion(def, path, p.Preview);
  if (!question) {
    // Handing out the token instead would let an agent pass the user by padding its change.
    noteQuestionNotAsked();
    return textError(fmt::format("nothing was written: {}; {}", question.error().Text(), kTooLargeToAsk));
  }
  // The token never leaves the adapter here: the agent cannot confirm in the user's place.
  auto answer = client->Elicit(ctx, *question, AskSchema, opts_.askLimit);
  if (!answer) {
    if (base::As<mcp::NoAnswer>(answer.error())) {
      noteUserAnswer(false);
      return notApprovedResult(def.Name, "none", p.Preview);
    }
    noteQuestionFailed();
    if (ctx.IsDone()) return textError("nothing was written: the call ended before the user answered");
    // The host's text reaches the agent, which may show it to the user.
    return textError("nothing was written: the question to the user failed: " + escapeControls(answer.error().Text()));
  }
  const bool yes = userApproved(*answer);
  noteUserAnswer(yes);
  if (!yes) return notApprovedResult(def.Name, answer->action, p.Preview);
  return approvedResult(def.Name, confirmedWrite(ctx, path, query, body, def, p.ETag, p.ConfirmToken));
}

std::expected<previewResult, ToolResult> Registry::preview(const base::Context& ctx, const std::string& path,
                                                           const queryValues& query, const std::optional<JSON>& body,
                                                           const JSON& args, const tooldef::ToolDef& def,
                                                           const JSON& rest) {
  using fail = std::unexpected<ToolResult>;
  std::string etag;
  if (!def.GetPath.empty() && def.IfMatch) {
    auto getPath = fillTemplate(def.GetPath, args);
    if (!getPath) return fail(textError(getPath.error().Text()));
    auto res = send(ctx, "GET", *getPath, client::RequestOptions{});
    if (res.err) return fail(failed(res.err));
    if (res.response) etag = res.response->ETag();
  }

  JSON shown;
  if (def.DryRun) {
    auto opts = requestOptions(query, body, def);
    opts.DryRun = true;
    auto res = send(ctx, def.Method, path, std::move(opts));
    if (res.err) return fail(failed(res.err));
    std::optional<JSON> answer = res.response ? res.response->JSON() : std::nullopt;
    if (!dryRunValid(answer)) {
      JSON refused = {{"hint", kRefusedHint}, {"preview", answer.value_or(nullptr)}, {"status", "refused"},
                      {"tool", def.Name}};
      auto text = marshal(refused);
      return fail(textError(text ? std::move(*text) : "encoding the result: " + text.error().Text()));
    }
    shown = answer.value_or(nullptr);
  } else {
    shown = {{"note", kNoDryRunNote},
             {"request",
              {{"body", body.value_or(nullptr)}, {"method", def.Method}, {"path", path}, {"query", queryJSON(query)}}}};
  }

  auto issued = confirm_->Issue(confirmTool(def.Name), rest, etag);
  if (!issued) return fail(textError(issued.error().Text()));
  return previewResult{def.Name, std::move(shown), etag, issued->token, issued->expiresAt};
}

ToolResult Registry::failed(const base::Error& err) {
  if (const auto* api = client::AsAPIError(err); api && api->Status == 403) {
    // Over HTTP only that caller's scope is read again, on its next request.
    if (const Caller* c = caller()) {
      opts_.callers->RefreshSoon(c->Key());
    } else {
      RefreshSoon();
    }
  }
  // "could not be reached" would tell the agent that nothing happened, and a repeat could
  // then write twice.
  if (const auto* te = base::As<client::TransportError>(err); te && te->OutcomeUnknown) {
    return textError(fmt::format("{}: {}; {}", kOutcomeUnknown, te->Err.Text(), kReadBeforeRepeating));
  }
  return errorResult(err);
}

}  // namespace torv::tools
