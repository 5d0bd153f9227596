#pragma once

// The MCP tools of the program: the registry that offers the tools a token's scope allows,
// runs each call (Registry::call in toolcall.cpp) and refreshes the scope. Uses every module
// below it, mcp included; nothing below uses it.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/client.h"
#include "loglib/loglib.h"
#include "mcp/server.h"
#include "tooldef/tooldef.h"
#include "tools/audit.h"
#include "tools/callers.h"
#include "tools/confirm.h"
#include "tools/result.h"
#include "tools/scopes.h"

namespace torv::tools {

// ToolSink is what the registry needs of the MCP server: add a batch of tools, delete a
// batch by name. mcp::Server is one (see ServerSink); tests record the calls.
class ToolSink {
 public:
  virtual ~ToolSink() = default;
  virtual base::Error AddTools(std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> tools) = 0;
  virtual void RemoveTools(const std::vector<std::string>& names) = 0;
};

// ServerSink adapts an mcp::Server (which must outlive it) to ToolSink.
std::shared_ptr<ToolSink> ServerSink(mcp::Server& srv);


// RegistryOptions are the registry's clock and periods; tests shorten them.
struct RegistryOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds tick = std::chrono::seconds(300);       // scheduled refresh
  std::chrono::milliseconds minSpacing = std::chrono::seconds(5);   // early refreshes at most this often
  std::shared_ptr<const Confirmer> confirmer;                       // nullptr: NewConfirmer()
  // toolsets are the toolsets offered at start besides core; empty: every toolset.
  std::optional<std::vector<std::string>> toolsets;
  // confirmWithUser: the first call of a confirmed write asks the user through the client
  // (elicitation), where the client declared it, and writes only on approval.
  bool confirmWithUser = false;
  // askLimit is how long that question waits for the user's answer.
  std::chrono::milliseconds askLimit = std::chrono::minutes(10);
  // callingClient gives the client of the call running on this thread.
  std::function<mcp::Client*()> callingClient = mcp::CallingClient;
  // audit receives every call and every change of the tool list; nullptr: no audit trail.
  std::shared_ptr<Auditor> audit;
  // callers, when set, make the registry serve a listening server (NewListeningRegistry):
  // every row is registered once, and each call runs for its HTTP caller, with the
  // caller's token, scope and toolsets. A call without a caller is refused.
  std::shared_ptr<Callers> callers;
};

// ToolsetStatus is one toolset as the registry sees it now.
struct ToolsetStatus {
  std::string name;
  std::string description;
  size_t admitted = 0;  // tools of the set the token's scope (and --read-only) admits
  bool enabled = false;
};

// Registry registers the tools the token's scope admits with the MCP server and keeps the
// list current. Apply, Active, RefreshSoon and the handlers are thread-safe; Apply runs
// from the serving sequence once and afterwards only from Run's task.
class Registry : public std::enable_shared_from_this<Registry> {
 public:
  // Apply registers the admitted rows of `scope` and removes the others, in sorted batches.
  void Apply(std::shared_ptr<const Scope> scope);
  // Active returns the names of the registered tools, sorted.
  std::vector<std::string> Active() const;
  // Refresh fetches the scope again and applies it; on failure the tool list stays.
  base::Error Refresh(const base::Context& ctx);
  // RefreshSoon asks Run for an early refresh; never blocks.
  void RefreshSoon();
  // Run refreshes every tick and on early requests until `ctx` ends.
  void Run(const base::Context& ctx);

  // Toolsets lists the toolsets of the plane with what the current scope admits of each.
  std::vector<ToolsetStatus> Toolsets() const;
  // EnableToolsets turns the named toolsets on and registers their admitted tools at once,
  // which notifies the client; returns the names of the tools added. A name that is not a
  // toolset of the plane is an error and enables nothing. A no-op without a toolset choice.
  base::Result<std::vector<std::string>> EnableToolsets(const std::vector<std::string>& names);
  // ToolsetTools is the rows of toolset `name` the current scope admits.
  std::vector<tooldef::ToolDef> ToolsetTools(std::string_view name) const;
  // AddMetaTools registers list_toolsets, describe_toolset and enable_toolsets. They are not
  // catalogue rows: Apply never removes them and Active does not list them.
  base::Error AddMetaTools();

  // call runs one tool call of `def` (the body of every tool handler).
  ToolResult call(const base::Context& ctx, const base::JSON& arguments, const tooldef::ToolDef& def);

  // Registry is made by NewRegistry only.
  Registry(std::shared_ptr<ToolSink> sink, std::shared_ptr<const client::Client> client, std::string plane,
           bool readOnly, std::vector<tooldef::ToolDef> defs, std::shared_ptr<loglib::Logger> log,
           RegistryOptions opts);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

 private:
  using timePoint = std::chrono::steady_clock::time_point;

  // preview makes the first step of a two-step write: at most a GET for the ETag and a
  // server-side dry run, then a confirm token; a failure is the call's result.
  std::expected<previewResult, ToolResult> preview(const base::Context& ctx, const std::string& path,
                                                   const std::map<std::string, std::vector<std::string>>& query,
                                                   const std::optional<base::JSON>& body, const base::JSON& args,
                                                   const tooldef::ToolDef& def, const base::JSON& rest);
  // confirmedWrite sends a confirmed write: If-Match with the confirmed ETag and the
  // idempotency key of `token` where the route takes them. It spends `token` first (one
  // write per token, UsedText after) and gives it back only when nothing was sent.
  ToolResult confirmedWrite(const base::Context& ctx, const std::string& path,
                            const std::map<std::string, std::vector<std::string>>& query,
                            const std::optional<base::JSON>& body, const tooldef::ToolDef& def, const std::string& etag,
                            std::string_view token);
  // sendClaimed sends the write of a `token` already claimed, and gives the claim back only
  // when nothing left the process.
  ToolResult sendClaimed(const base::Context& ctx, const std::string& path,
                         const std::map<std::string, std::vector<std::string>>& query,
                         const std::optional<base::JSON>& body, const tooldef::ToolDef& def, const std::string& etag,
                         std::string_view token);
  // askUser puts the preview `p` to the user when the mode is on and the client can be
  // asked, and writes on approval; otherwise it answers the preview as it is.
  ToolResult askUser(const base::Context& ctx, const std::string& path,
                     const std::map<std::string, std::vector<std::string>>& query, const std::optional<base::JSON>& body,
                     const tooldef::ToolDef& def, const previewResult& p);
  // statelessAsker is the calling client when the mode is on and the call is one of the
  // stateless era whose client can be asked; nullptr otherwise.
  mcp::Client* statelessAsker() const;
  // tokenID is the id of the token in the scope applied last; empty before any. For an
  // HTTP caller, its key (the hash of its token).
  std::string tokenID() const;
  // caller is the HTTP caller of the call running on this thread; nullptr on stdio.
  const Caller* caller() const;
  // send is the client's Do, with the caller's token and traceparent when there is a caller.
  client::DoResult send(const base::Context& ctx, std::string_view method, std::string_view path,
                        client::RequestOptions options) const;
  // confirmTool is the name confirm tokens of `tool` are signed for: the tool's own on
  // stdio; for an HTTP caller, bound to the caller's key as well.
  std::string confirmTool(std::string_view tool) const;
  // auditCaller is the caller's identity for the audit trail; nullopt on stdio.
  std::optional<AuditCaller> auditCaller() const;
  // toolsetsFor and toolsetToolsFor answer the toolset tools for an HTTP caller.
  std::vector<ToolsetStatus> toolsetsFor(const Caller& c) const;
  std::vector<tooldef::ToolDef> toolsetToolsFor(const Caller& c, std::string_view name) const;
  // askInline answers input_required for such a client: the question about preview `p`
  // and a requestState signed for the tool, `rest` and the preview's ETag.
  ToolResult askInline(const tooldef::ToolDef& def, const std::string& path, const base::JSON& rest,
                       const previewResult& p);
  // answeredInline checks the requestState of a retry and its answer, and writes once on
  // approval as the token step does; anything else writes nothing and says why.
  ToolResult answeredInline(const base::Context& ctx, const std::string& path,
                            const std::map<std::string, std::vector<std::string>>& query,
                            const std::optional<base::JSON>& body, const tooldef::ToolDef& def, const base::JSON& rest,
                            const mcp::RetryInput& retry);
  // audited is call, recorded in the audit trail.
  ToolResult audited(const base::Context& ctx, const base::JSON& arguments, const tooldef::ToolDef& def);
  // failed turns a REST failure into an error result; a 403 asks for an early refresh.
  ToolResult failed(const base::Error& err);
  // mcpTool describes `def` to the MCP server with its input schema text.
  static mcp::Tool mcpTool(const tooldef::ToolDef& def, std::string schema);
  // handlerFor is the MCP handler of `def`; it keeps the registry only weakly, so the MCP
  // server holding the handler does not keep the registry alive.
  mcp::ToolHandler handlerFor(const tooldef::ToolDef& def);
  // applyLocked is Apply with mu_ held.
  void applyLocked(std::shared_ptr<const Scope> scope);
  // listening is true in the mode of NewListeningRegistry.
  bool listening() const { return opts_.callers != nullptr; }
  // chosen is true when `def`'s toolset is on; mu_ held.
  bool chosen(const tooldef::ToolDef& def) const;
  // refreshedRecently is true when a successful refresh happened less than minSpacing ago.
  bool refreshedRecently() const;

  std::shared_ptr<ToolSink> srv_;
  std::shared_ptr<const client::Client> client_;
  std::string plane_;
  bool readOnly_;
  std::shared_ptr<const Confirmer> confirm_;
  std::shared_ptr<loglib::Logger> log_;
  std::vector<tooldef::ToolDef> defs_;
  RegistryOptions opts_;

  mutable std::mutex mu_;  // guards scope_, active_, enabled_ and lastRefresh_
  std::shared_ptr<const Scope> scope_;
  std::map<std::string, tooldef::ToolDef> active_;
  std::optional<timePoint> lastRefresh_;  // empty until the first successful Refresh
  std::optional<std::set<std::string>> enabled_;  // toolsets on besides core; empty: all

  // The wake slot holds at most one early-refresh request; Run also waits here for its
  // ticks and for the end of its context.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  bool wake_ = false;
};

// NewRegistry creates a registry over `sink` for the candidate rows `defs`.
std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ToolSink> sink, std::shared_ptr<const client::Client> client,
                                      std::string plane, bool readOnly, std::vector<tooldef::ToolDef> defs,
                                      std::shared_ptr<loglib::Logger> log, RegistryOptions opts = {});

// NewListeningRegistry creates the registry of a listening server over `sink` for the rows,
// plane, client and read-only switch of `callers`, and registers every row (--read-only:
// every read) at once: what one request lists and may call is then decided by its
// Caller. There is no refresh task (Run returns at once): each token's scope is kept by
// `callers`. opts.callers is set to `callers`.
std::shared_ptr<Registry> NewListeningRegistry(std::shared_ptr<ToolSink> sink, std::shared_ptr<Callers> callers,
                                               std::shared_ptr<loglib::Logger> log, RegistryOptions opts = {});

}  // namespace torv::tools
