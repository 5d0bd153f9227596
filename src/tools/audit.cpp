#include "tools/audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/oserror.h"
#include "tools/internal/toolcall.h"
#include "utilz/hash.h"
#include "utilz/text.h"

namespace torv::tools {

namespace {

using base::JSON;
using steadyClock = std::chrono::steady_clock;

// A line stays readable and bounded: larger arguments are recorded by size and digest.
constexpr size_t kMaxArgumentBytes = 64 * 1024;
// Every other text of a line (a path, a query, an error, a header) past this size is
// recorded by size and digest too. With at most kMaxAuditRequests requests a call line stays
// below 2 MiB even when each character escapes to six bytes, far under the verifier's limit.
constexpr size_t kMaxTextBytes = 4096;
// Names of added and removed tools beyond this many are counted only.
constexpr size_t kMaxToolNames = 64;
// While the trail cannot be written, the user hears of it at most this often.
constexpr auto kReportEvery = std::chrono::minutes(1);

thread_local AuditCall* currentCall = nullptr;

class recordingClient final : public client::Client {
 public:
  explicit recordingClient(std::shared_ptr<const client::Client> inner) : inner_(std::move(inner)) {}

  client::DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path,
                      client::RequestOptions options) const override {
    AuditCall* call = currentCall;
    if (!call) return inner_->Do(ctx, method, path, std::move(options));
    AuditRequest r;
    r.method = std::string(method);
    r.path = std::string(path);
    if (options.Query) r.query = maskSecrets(JSON(*options.Query));
    r.dryRun = options.DryRun;
    r.ifMatch = options.IfMatch;
    r.idempotencyKey = options.IdempotencyKey;
    const auto start = steadyClock::now();
    client::DoResult res = inner_->Do(ctx, method, path, std::move(options));
    r.duration = steadyClock::now() - start;
    if (res.response) r.status = res.response->Status;
    if (const auto* te = base::As<client::TransportError>(res.err)) {
      r.error = te->Err.Text();
      r.outcomeUnknown = te->OutcomeUnknown;
    } else if (res.err && !res.response) {
      r.error = res.err.Text();
    }
    ++call->sent;
    if (call->requests.size() < AuditCall::kMaxAuditRequests) call->requests.push_back(std::move(r));
    return res;
  }

 private:
  std::shared_ptr<const client::Client> inner_;
};

// digestKeys are the members that stand for a text past kMaxTextBytes.
std::pair<std::string, std::string> digestKeys(std::string_view key) {
  return {std::string(key) + "Bytes", std::string(key) + "Sha256"};
}

// putText sets `key` to `text`, or past kMaxTextBytes its size and SHA-256 digest.
void putText(JSON& j, std::string_view key, std::string_view text) {
  if (text.size() <= kMaxTextBytes) {
    j[std::string(key)] = text;
    return;
  }
  auto [bytes, sha] = digestKeys(key);
  j[bytes] = text.size();
  j[sha] = utilz::SHA256Hex(text);
}

void putText(loglib::LogEntry& e, std::string_view key, std::string_view text) {
  if (text.size() <= kMaxTextBytes) {
    e.Str(key, text);
    return;
  }
  auto [bytes, sha] = digestKeys(key);
  e.Num(bytes, text.size()).Str(sha, utilz::SHA256Hex(text));
}

// putArguments records the (masked) arguments, or past kMaxArgumentBytes their size and
// digest.
void putArguments(loglib::LogEntry& e, const JSON& masked) {
  auto text = base::EncodeJSON(masked);
  if (text && text->size() <= kMaxArgumentBytes) {
    e.Any("arguments", masked);
  } else if (text) {
    e.Num("argumentsBytes", text->size()).Str("argumentsSha256", utilz::SHA256Hex(*text));
  }
}

std::string confirmArg(const JSON& args) {
  auto it = args.find("confirm");
  if (it == args.end() || !it->is_string()) return {};
  return std::string(utilz::TrimSpace(it->get_ref<const std::string&>()));
}

bool argumentsRead(const tooldef::ToolDef& def, const JSON& args) {
  if (!fillTemplate(def.Path, args) || !queryOf(args, def)) return false;
  return def.GetPath.empty() || !def.IfMatch || fillTemplate(def.GetPath, args).has_value();
}

JSON requestJSON(const AuditRequest& r) {
  JSON j = {{"durationMs", std::chrono::duration<double, std::milli>(r.duration).count()}};
  putText(j, "method", r.method);
  putText(j, "path", r.path);
  if (!r.query.is_null()) {
    auto text = base::EncodeJSON(r.query);
    if (text && text->size() <= kMaxTextBytes) {
      j["query"] = r.query;
    } else if (text) {
      putText(j, "query", *text);
    }
  }
  if (r.dryRun) j["dryRun"] = true;
  if (!r.ifMatch.empty()) putText(j, "ifMatch", r.ifMatch);
  if (!r.idempotencyKey.empty()) putText(j, "idempotencyKey", r.idempotencyKey);
  if (r.status) j["status"] = r.status;
  if (!r.error.empty()) putText(j, "transportError", r.error);
  if (r.outcomeUnknown) j["outcomeUnknown"] = true;
  return j;
}

// outcomeOf sums up a call: "cancelled", "timed out", "transport error", "http", or "none"
// when nothing was sent.
std::string_view outcomeOf(const AuditCallInfo& info) {
  if (base::Is(info.ctxErr, base::Canceled())) return "cancelled";
  if (info.ctxErr) return "timed out";
  if (info.call->requests.empty()) return "none";
  return info.call->requests.back().error.empty() ? "http" : "transport error";
}

// previewToken is the confirm token a preview handed out, read back from its result.
std::string previewToken(const ToolResult& r) {
  if (r.isError) return {};
  auto j = base::ParseJSON(r.text);
  if (!j || !j->is_object()) return {};
  auto it = j->find("confirmToken");
  return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
}

void writeStderr(std::string_view text) {
  std::string line = "torv-mcp: ";
  line += text;
  line += '\n';
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace

// auditHealth follows the logger's write results and tells the user when the trail stops
// and starts being written, at most once a minute in between.
struct auditHealth {
  std::function<void(std::string_view)> report;
  std::function<steadyClock::time_point()> now;
  std::mutex mu;
  bool failing = false;
  uint64_t lost = 0;
  steadyClock::time_point lastReport{};

  void result(const base::Error& err) {
    std::string text;
    {
      std::lock_guard l(mu);
      if (!err) {
        if (!failing) return;
        failing = false;
        text = "the audit trail is written again; " + std::to_string(lost) +
               " lines were lost and show as a break in its chain";
        lost = 0;
      } else {
        ++lost;
        const auto t = now();
        if (failing && t - lastReport < kReportEvery) return;
        text = (failing ? "the audit trail still cannot be written (" + std::to_string(lost) + " lines lost so far): "
                        : std::string("the audit trail cannot be written; tool calls go on: ")) +
               err.Text();
        failing = true;
        lastReport = t;
      }
    }
    report(text);
  }
};

std::string_view auditStepName(AuditStep s) {
  switch (s) {
    case AuditStep::Read: return "read";
    case AuditStep::Write: return "write";
    case AuditStep::Preview: return "preview";
    case AuditStep::ConfirmedWrite: return "confirmed write";
    case AuditStep::RefusedConfirmation: return "refused confirmation";
    case AuditStep::ArgumentError: return "argument error";
    case AuditStep::UserApprovedWrite: return "write approved by the user";
    case AuditStep::UserRefusedWrite: return "write not approved by the user";
    case AuditStep::QuestionFailed: return "question to the user failed";
    case AuditStep::QuestionNotAsked: return "change too large to ask the user";
  }
  return "unknown";
}

AuditTrace::AuditTrace() { currentCall = &call; }
AuditTrace::~AuditTrace() { currentCall = nullptr; }

void noteUserAnswer(bool approved) {
  if (currentCall) currentCall->question = approved ? AuditStep::UserApprovedWrite : AuditStep::UserRefusedWrite;
}

void noteQuestionFailed() {
  if (currentCall) currentCall->question = AuditStep::QuestionFailed;
}

void noteQuestionNotAsked() {
  if (currentCall) currentCall->question = AuditStep::QuestionNotAsked;
}

std::shared_ptr<const client::Client> RecordingClient(std::shared_ptr<const client::Client> inner) {
  return std::make_shared<recordingClient>(std::move(inner));
}

AuditStep auditStep(const tooldef::ToolDef& def, const JSON& args, const AuditCall& call) {
  const bool sent = call.sent > 0;
  if (!def.Writes() || !def.Confirm) {
    if (!sent) return AuditStep::ArgumentError;
    return def.Writes() ? AuditStep::Write : AuditStep::Read;
  }
  if (!confirmArg(args).empty()) {
    if (sent) return AuditStep::ConfirmedWrite;
    return argumentsRead(def, args) ? AuditStep::RefusedConfirmation : AuditStep::ArgumentError;
  }
  // Asked in the same call, the user let the write go out, or not; or the question failed.
  if (call.question) return *call.question;
  // A preview of a write with neither a dry run nor an ETag to fetch sends nothing.
  return sent || argumentsRead(def, args) ? AuditStep::Preview : AuditStep::ArgumentError;
}

Auditor::Auditor(std::shared_ptr<loglib::Logger> log, AuditSettings s, std::shared_ptr<auditHealth> health)
    : log_(std::move(log)), s_(std::move(s)), health_(std::move(health)) {}

Auditor::~Auditor() { log_->Close(); }

loglib::LogEntry Auditor::line(std::string_view event, const AuditCaller* caller) {
  auto e = log_->Inf();
  e.Str("event", event);
  putText(e, "plane", s_.plane);
  if (caller) {
    putText(e, "tokenId", caller->tokenID);
    putText(e, "owner", caller->owner);
    if (!caller->traceparent.empty()) putText(e, "traceparent", caller->traceparent);
    return e;
  }
  std::lock_guard l(mu_);
  putText(e, "tokenId", tokenID_);
  putText(e, "owner", owner_);
  return e;
}

void Auditor::Started(std::string_view version, std::string_view tokenID, std::string_view owner) {
  {
    std::lock_guard l(mu_);
    tokenID_ = std::string(tokenID);
    owner_ = std::string(owner);
  }
  auto e = line("start");
  putText(e, "version", version);
  putText(e, "server", s_.server);
  e.Write();
}

void Auditor::ToolsChanged(std::string_view tokenID, std::string_view owner, const std::vector<std::string>& added,
                           const std::vector<std::string>& removed, size_t total) {
  {
    std::lock_guard l(mu_);
    tokenID_ = std::string(tokenID);
    owner_ = std::string(owner);
  }
  ToolsListed(added, removed, total);
}

void Auditor::ToolsListed(const std::vector<std::string>& added, const std::vector<std::string>& removed,
                          size_t total) {
  if (added.empty() && removed.empty()) return;
  auto names = [](const std::vector<std::string>& v) {
    return std::vector<std::string>(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), kMaxToolNames)));
  };
  line("tools")
      .Num("tools", total)
      .Num("added", added.size())
      .Num("removed", removed.size())
      .Strs("addedTools", names(added))
      .Strs("removedTools", names(removed))
      .Write();
}

void Auditor::Called(const AuditCallInfo& info) {
  const tooldef::ToolDef& def = *info.def;
  const AuditStep step = auditStep(def, *info.args, *info.call);
  auto e = line("call", info.caller);
  e.Str("tool", def.Name).Str("step", auditStepName(step));
  if (!info.call->requests.empty()) {
    const AuditRequest& last = info.call->requests.back();
    putText(e, "method", last.method);
    putText(e, "path", last.path);
  }
  JSON requests = JSON::array();
  std::string ifMatch, idempotencyKey;
  for (const auto& r : info.call->requests) {
    requests.push_back(requestJSON(r));
    if (!r.ifMatch.empty()) ifMatch = r.ifMatch;
    if (!r.idempotencyKey.empty()) idempotencyKey = r.idempotencyKey;
  }
  e.Any("requests", requests);
  if (info.call->sent > info.call->requests.size()) e.Num("requestsSent", info.call->sent);

  JSON masked = maskArguments(*info.args, secretPathsFor(def));
  // The confirm token itself is masked: it would let a reader of the trail repeat the write
  // while it is valid. Its digest below ties a preview to the write it confirmed.
  if (auto c = masked.find("confirm"); c != masked.end() && c->is_string()) *c = kMasked;
  putArguments(e, masked);
  // The digest is the idempotency key the confirmed write sends.
  std::string token = step == AuditStep::Preview ? previewToken(*info.result) : confirmArg(*info.args);
  if (!token.empty()) e.Str("confirmRef", IdempotencyKeyFor(token));
  if (!ifMatch.empty()) putText(e, "ifMatch", ifMatch);
  if (!idempotencyKey.empty()) putText(e, "idempotencyKey", idempotencyKey);
  const std::string_view outcome = outcomeOf(info);
  e.Str("outcome", outcome);
  if (!info.call->requests.empty() && info.call->requests.back().status) e.Num("status", info.call->requests.back().status);
  e.Bool("isError", info.result->isError).Dur("durationMs", info.duration).Write();
}

void Auditor::CalledLocal(std::string_view tool, const JSON& args, const ToolResult& result,
                          std::chrono::nanoseconds duration, const AuditCaller* caller) {
  auto e = line("call", caller);
  putText(e, "tool", tool);
  e.Str("step", "local").Any("requests", JSON::array());
  putArguments(e, maskSecrets(args));
  e.Str("outcome", "none").Bool("isError", result.isError).Dur("durationMs", duration).Write();
}

void Auditor::Ended(std::string_view reason) {
  auto e = line("end");
  putText(e, "reason", reason);
  e.Write();
  log_->Close();
}

base::Result<std::shared_ptr<Auditor>> NewAuditor(AuditSettings s) {
  auto health = std::make_shared<auditHealth>();
  health->report = s.report ? s.report : writeStderr;
  health->now = s.now;
  std::vector<loglib::LoggerOption> opts = {
      loglib::OptSoftwareName("torv-mcp-audit"), loglib::OptChainSecret(s.key), loglib::OptChainRequired(true),
      loglib::OptBufferSize(1000), loglib::OptSeverity(loglib::SeverityInfo),
      loglib::OptWriteResultSink([health](const base::Error& err) { health->result(err); })};
  if (s.logOptions.empty()) {
    opts.push_back(loglib::OptDestination(loglib::DstFile));
    opts.push_back(loglib::OptLogDir(s.dir));
    opts.push_back(loglib::OptDirMode(0700));
    opts.push_back(loglib::OptFileMode(0600));
    // Files only this process made, in a directory nobody else may change; a file removed
    // under it (the directory deleted) is told to the user, and the trail goes on in a new
    // one.
    opts.push_back(loglib::OptPrivateFiles(true));
    opts.push_back(loglib::OptFileRemovedSink([report = health->report](const std::string& path) {
      report("the audit file " + path +
             " was removed while in use; the lines in it are lost, and the trail goes on in a new file");
    }));
    opts.push_back(loglib::OptMaxSizeInBytes(s.maxFileBytes));
    opts.push_back(loglib::OptMaxFilesToKeep(s.keepFiles));
    opts.push_back(loglib::OptGzipOnRotation(s.gzip));
  } else {
    for (auto& o : s.logOptions) opts.push_back(o);
  }
  auto log = loglib::New("torv-mcp-audit", std::move(opts));
  if (!log) return base::Fail(log.error());
  if (s.logOptions.empty() && ::access(s.dir.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    (*log)->Close();
    return base::Fail("the audit directory " + s.dir + " is not writable: " + base::ErrnoText(err));
  }
  return std::make_shared<Auditor>(std::move(*log), std::move(s), std::move(health));
}

}  // namespace torv::tools
