#pragma once

// The audit trail: one signed JSON line per tool call, per change of the tool list and per
// start and end of serving, written through loglib's rotating files. Off unless configured;
// without an Auditor nothing here runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "loglib/loglib.h"
#include "tooldef/tooldef.h"
#include "tools/result.h"
#include "tools/secrets.h"

namespace torv::tools {

// AuditStep is what a tool call amounted to.
// With the question to the user on, one call makes the preview and then, on the user's
// approval, the write (UserApprovedWrite), or ends with nothing written (UserRefusedWrite).
enum class AuditStep {
  Read,
  Write,
  Preview,
  ConfirmedWrite,
  RefusedConfirmation,
  ArgumentError,
  UserApprovedWrite,
  UserRefusedWrite,
  QuestionFailed,
  QuestionNotAsked
};

// auditStepName is the step as the trail writes it: "read", "write", "preview",
// "confirmed write", "refused confirmation", "argument error", "write approved by the user",
// "write not approved by the user", "question to the user failed" (the host gave an error,
// an answer too large, or the input ended; nothing written), "change too large to ask the
// user" (nothing asked, nothing written).
std::string_view auditStepName(AuditStep s);

// AuditRequest is one request a call sent, as the client was given it.
struct AuditRequest {
  std::string method;
  std::string path;
  base::JSON query;  // parameter name to its values, secrets masked; null when none
  bool dryRun = false;
  std::string ifMatch;
  std::string idempotencyKey;
  std::chrono::nanoseconds duration{0};
  int status = 0;      // 0 when no answer came
  std::string error;   // the transport error, when there was one
  bool outcomeUnknown = false;
};

// AuditCall is what one call sent. A call sends at most a GET, a dry run and the write;
// more than kMaxAuditRequests are counted but not kept.
struct AuditCall {
  static constexpr size_t kMaxAuditRequests = 8;
  std::vector<AuditRequest> requests;
  size_t sent = 0;
  // How a question to the user ended: UserApprovedWrite, UserRefusedWrite, QuestionFailed or
  // QuestionNotAsked; unset when no question was due.
  std::optional<AuditStep> question;
};

// AuditTrace collects, while it lives, the requests the recording client sends from the
// current thread. A tool handler runs on one thread from start to end, so this keeps the
// call path free of audit parameters. Not nestable.
class AuditTrace {
 public:
  AuditTrace();
  ~AuditTrace();
  AuditTrace(const AuditTrace&) = delete;
  AuditTrace& operator=(const AuditTrace&) = delete;
  AuditCall call;
};

// noteUserAnswer records in the AuditTrace living on this thread, if any, whether the user
// approved the write the call asked about.
void noteUserAnswer(bool approved);

// noteQuestionFailed records in the AuditTrace living on this thread, if any, that the
// question to the user got no usable answer (nothing was written).
void noteQuestionFailed();

// noteQuestionNotAsked records in the AuditTrace living on this thread, if any, that the
// change was too large to put to the user (nothing was written).
void noteQuestionNotAsked();

// RecordingClient wraps `inner`: requests sent while an AuditTrace lives on the calling
// thread are recorded into it; all others pass untouched.
std::shared_ptr<const client::Client> RecordingClient(std::shared_ptr<const client::Client> inner);

// auditStep tells the step of a call of `def` with `args` from what it sent and, when the
// user was asked, from the answer the handler noted.
AuditStep auditStep(const tooldef::ToolDef& def, const base::JSON& args, const AuditCall& call);

// AuditSettings configure NewAuditor.
struct AuditSettings {
  std::string dir;
  std::string key;
  std::string plane;
  std::string server;
  int64_t maxFileBytes = int64_t{16} << 20;  // a new file past this size
  int keepFiles = 200;                       // rotated files kept besides the current one
  bool gzip = true;                          // rotated files compressed
  // report writes one line for the user (standard error by default).
  std::function<void(std::string_view)> report;
  // logOptions replace the file destination (tests); empty: files under dir.
  std::vector<loglib::LoggerOption> logOptions;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// AuditCaller names the HTTP caller of a call: its token's id and owner (from its scope,
// never the token) and the request's traceparent (may be empty).
struct AuditCaller {
  std::string tokenID;
  std::string owner;
  std::string traceparent;
};

// AuditCallInfo is the outcome of one tool call.
struct AuditCallInfo {
  const tooldef::ToolDef* def = nullptr;
  const base::JSON* args = nullptr;
  const AuditCall* call = nullptr;
  const ToolResult* result = nullptr;
  base::Error ctxErr;  // the call's context ended: cancelled or timed out
  std::chrono::nanoseconds duration{0};
  // caller, for a call over HTTP, names its caller instead of the process's token.
  const AuditCaller* caller = nullptr;
};

struct auditHealth;

// Auditor writes the trail. Thread-safe.
class Auditor {
 public:
  // Made by NewAuditor: `health` also receives the logger's write results.
  Auditor(std::shared_ptr<loglib::Logger> log, AuditSettings s, std::shared_ptr<auditHealth> health);
  ~Auditor();
  Auditor(const Auditor&) = delete;
  Auditor& operator=(const Auditor&) = delete;

  // Started records the start of serving under the token `tokenID` of `owner`.
  void Started(std::string_view version, std::string_view tokenID, std::string_view owner);
  // ToolsChanged records a change of the tool list (nothing when nothing changed) and
  // takes the token's id and owner for later lines.
  void ToolsChanged(std::string_view tokenID, std::string_view owner, const std::vector<std::string>& added,
                    const std::vector<std::string>& removed, size_t total);
  // ToolsListed records a change of the tool list (nothing when nothing changed) under the
  // token named last: a listening server's list belongs to no caller.
  void ToolsListed(const std::vector<std::string>& added, const std::vector<std::string>& removed, size_t total);
  // Called records one tool call.
  void Called(const AuditCallInfo& info);
  // CalledLocal records a call of a tool that only the adapter answers (the toolset tools),
  // with the step "local".
  void CalledLocal(std::string_view tool, const base::JSON& args, const ToolResult& result,
                   std::chrono::nanoseconds duration, const AuditCaller* caller = nullptr);
  // Ended records the end of serving and closes the trail.
  void Ended(std::string_view reason);
  // Flush waits until the lines recorded so far are written (or their writes failed).
  void Flush() { log_->Flush(); }

 private:
  // line starts a line naming the process's token, or `caller` when given.
  loglib::LogEntry line(std::string_view event, const AuditCaller* caller = nullptr);

  std::shared_ptr<loglib::Logger> log_;
  AuditSettings s_;
  std::mutex mu_;  // guards everything below
  std::string tokenID_, owner_;
  std::shared_ptr<auditHealth> health_;
};

// NewAuditor creates the directory (mode 0700) when missing and opens the trail there:
// files readable by the owner only, signed with the key, rotated and kept as configured.
// Errors: the directory cannot be created or written, or another user owns it or group or
// others may write it.
base::Result<std::shared_ptr<Auditor>> NewAuditor(AuditSettings s);

}  // namespace torv::tools
