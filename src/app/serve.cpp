#include "app/serve.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/check.h"
#include "app/instructions.h"
#include "app/servehttp.h"
#include "app/signals.h"
#include "base/context.h"
#include "client/client.h"
#include "mcp/server.h"
#include "spec/load.h"
#include "tooldef/tooldef.h"
#include "tools/audit.h"
#include "tools/drift.h"
#include "tools/registry.h"
#include "tools/resources.h"
#include "tools/scopes.h"
#include "version/version.h"

namespace torv::app {

namespace {

using namespace std::chrono_literals;

constexpr auto requestLimit = 30s;
constexpr auto startupDeadline = 20s;

void writeErrorLine(std::string_view msg) {
  std::string line = "torv-mcp mcp: ";
  line += msg;
  line += '\n';
  // One write per line keeps lines whole when several threads report at once.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

void logDrift(loglib::Logger& log, const tools::Drift& drift, const std::string& pinned) {
  if (!drift.Published) {
    log.Inf()
        .Svc("torv-mcp")
        .Fn("run")
        .Comment("the server does not publish its specification; the tool table of specification %s is used as pinned",
                 pinned)
        .Write();
    return;
  }
  if (!drift.Missing.empty() || drift.Unknown > 0) {
    log.Wrn()
        .Svc("torv-mcp")
        .Fn("run")
        .Str("serverVersion", drift.ServerVersion)
        .Str("pinnedVersion", pinned)
        .Num("unknownOperations", drift.Unknown)
        .Strs("missingTools", drift.MissingList())
        .Comment("the server's specification differs from the pinned one; tools the server lacks are left out")
        .Write();
    return;
  }
  log.Inf()
      .Svc("torv-mcp")
      .Fn("run")
      .Str("serverVersion", drift.ServerVersion)
      .Comment("the server's specification matches the pinned one")
      .Write();
}

// auditEnd records the end of serving in the audit trail, however serving ends. Declared
// before the refresh task, so that the task has ended when the trail closes. A start-up
// that ends before serving was stopped when the serving context was, else it failed.
struct auditEnd {
  std::shared_ptr<tools::Auditor> audit;
  base::Context serving;
  std::string reason;  // set once serving has run
  ~auditEnd() {
    if (!audit) return;
    audit->Ended(!reason.empty() ? reason : serving.Err() ? "stopped" : "start failed");
  }
};

base::Result<std::shared_ptr<tools::Auditor>> openAudit(const config::Config& cfg) {
  tools::AuditSettings s;
  s.dir = cfg.AuditDir;
  s.key = cfg.AuditKey;
  s.plane = cfg.Plane;
  s.server = cfg.Server;
  s.maxFileBytes = cfg.AuditMaxSize;
  s.keepFiles = cfg.AuditKeep;
  return tools::NewAuditor(std::move(s));
}

// serveLogged is serve once the logger exists.
int serveLogged(const config::Config& cfg, const std::shared_ptr<loglib::Logger>& logger, std::ostream& out,
                SignalWatch* watch) {
  loglib::Logger& log = *logger;

  // The pinned document itself is parsed only when a schema resource is read.
  const std::string pinned(spec::PinnedVersion());

  auto client = client::New(cfg.Server, cfg.Token, version::UserAgent(), cfg.CACert, cfg.Insecure, requestLimit);
  if (!client) {
    log.Err().Svc("torv-mcp").Fn("run").Error(client.error()).Comment("client").Write();
    return 2;
  }

  // From here every step ends soon after the serving context does, so a stop signal turns
  // from ending the process at once into cancelling: the log still gets flushed.
  auto [serving, stopServing] = base::WithCancel(base::Context::Background());
  if (watch) watch->Arm(stopServing);

  std::shared_ptr<const tools::Scope> scope;
  // A listening server without a token of its own learns each caller's scope per request.
  if (!cfg.Token.empty()) {
    auto [ctx, release] = base::WithTimeout(serving, startupDeadline);
    auto fetched = tools::FetchScope(ctx, **client, cfg.Plane);
    release();
    // A stop signal is not a refusal of the token: the process stops as serving would.
    if (serving.Err()) return 0;
    if (!fetched) {
      log.Err()
          .Svc("torv-mcp")
          .Fn("run")
          .Error(fetched.error())
          .Str("server", cfg.Server)
          .Str("plane", cfg.Plane)
          .Comment("the token was not accepted; check the server URL, the plane and the token")
          .Write();
      return 1;
    }
    scope = *fetched;
  }

  std::vector<tooldef::ToolDef> rows = tooldef::ForPlane(cfg.Plane);
  tools::Drift drift;
  {
    auto [ctx, release] = base::WithTimeout(serving, startupDeadline);
    std::tie(drift, rows) = tools::CheckDrift(ctx, **client, std::move(rows));
    release();
  }
  // A drift check cut short by a stop signal has nothing true to report.
  if (serving.Err()) return 0;
  logDrift(log, drift, pinned);

  const bool listening = !cfg.Listen.empty();
  mcp::ServerOptions opts;
  // Instructions go to every caller alike over HTTP: they name no token.
  opts.instructions = instructionsFor(cfg.Plane, listening ? nullptr : scope.get(), cfg.DynamicToolsets,
                                      cfg.ConfirmWithUser);
  opts.toolsListChanged = true;
  opts.resources = true;
  opts.toolMiddleware = {mcp::RecoverToolPanics()};
  // A cached tool list is as fresh as the scope it was built from.
  opts.listTTL = tools::RegistryOptions{}.tick;
  mcp::Server srv(mcp::Implementation{"torv-mcp", version::Version}, std::move(opts));

  tools::RegistryOptions regOpts;
  if (cfg.DynamicToolsets || !cfg.ToolsetList.empty()) regOpts.toolsets = cfg.ToolsetList;
  regOpts.confirmWithUser = cfg.ConfirmWithUser;
  auditEnd audited{nullptr, serving, {}};
  if (!cfg.AuditDir.empty() && !cfg.Check) {
    auto audit = openAudit(cfg);
    if (!audit) {
      log.Err().Svc("torv-mcp").Fn("run").Error(audit.error()).Comment("the audit trail cannot be kept").Write();
      return 2;
    }
    audited.audit = regOpts.audit = *audit;
    audited.audit->Started(version::Version, scope ? scope->TokenID : "", scope ? scope->Owner : "");
  }
  if (!cfg.ConfirmKey.empty()) {
    auto confirmer = tools::ConfirmerFromKey(cfg.ConfirmKey);
    if (!confirmer) {
      log.Err().Svc("torv-mcp").Fn("run").Error(confirmer.error()).Comment("confirm key").Write();
      return 2;
    }
    regOpts.confirmer = *confirmer;
  }
  if (listening) {
    ListenSetup setup{cfg, logger, srv, *client, std::move(rows), std::move(regOpts), scope, drift, serving, out, watch, {}};
    int status = serveListening(setup);
    audited.reason = setup.endReason;
    return status;
  }
  auto registry = tools::NewRegistry(tools::ServerSink(srv), *client, cfg.Plane, cfg.ReadOnly, std::move(rows), logger,
                                     std::move(regOpts));
  registry->Apply(scope);
  if (cfg.DynamicToolsets) {
    if (auto e = registry->AddMetaTools()) {
      log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("toolset tools").Write();
      return 1;
    }
  }
  if (auto e = tools::RegisterResources(srv, *client, cfg.Plane, spec::Load)) {
    log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("resources").Write();
  }

  if (serving.Err()) return 0;
  if (cfg.Check) {
    // The report may wait on a standard output that nobody reads; nothing is left to cancel.
    if (watch) watch->ExitOnSignal(0);
    std::vector<tools::ToolsetStatus> sets;
    if (cfg.DynamicToolsets || !cfg.ToolsetList.empty()) sets = registry->Toolsets();
    printCheck(out, cfg, *scope, drift, registry->Active(), sets);
    out.flush();
    return 0;
  }

  std::jthread refresher([registry, serving] { registry->Run(serving); });
  // Whatever way serving ends, the refresh task ends with it before the logger closes.
  struct stopRefresh {
    base::CancelFunc cancel;
    std::jthread& t;
    ~stopRefresh() {
      cancel();
      if (t.joinable()) t.join();
    }
  } stopper{stopServing, refresher};

  log.Inf()
      .Svc("torv-mcp")
      .Fn("run")
      .Str("version", version::Version)
      .Str("server", cfg.Server)
      .Str("plane", cfg.Plane)
      .Str("owner", scope->Owner)
      .Num("tools", registry->Active().size())
      .Comment("serving MCP over stdio")
      .Write();

  mcp::StdioOptions stdio;
  stdio.errorLogger = writeErrorLine;
  auto outFD = mcp::ReserveStdout();
  if (outFD) stdio.outFD = *outFD;
  base::Error served = srv.RunStdio(serving, stdio);
  audited.reason = !served ? "input closed" : base::Is(served, base::Canceled()) ? "stopped" : "serving failed";
  if (!served || base::Is(served, base::Canceled())) return 0;
  log.Err().Svc("torv-mcp").Fn("run").Error(served).Comment("stdio server ended").Write();
  return 1;
}

}  // namespace

int serve(const config::Config& cfg, loglib::Severity severity, std::ostream& out, std::ostream& err,
          SignalWatch* watch) {
  auto logger = loglib::New("torv-mcp", {loglib::OptDestination(loglib::DstStderr), loglib::OptSeverity(severity),
                                         loglib::OptSoftwareName("torv-mcp")});
  if (!logger) {
    err << "torv-mcp: logger: " << logger.error().Text() << '\n' << std::flush;
    return 2;
  }
  int status = serveLogged(cfg, *logger, out, watch);
  // Closing flushes the queued lines to standard error, where a reader that stopped reading
  // can hold the writer for good: a stop signal now ends the process with the status
  // already decided. Everything that used the serving context has ended by now.
  if (watch) watch->ExitOnSignal(status);
  (*logger)->Close();
  return status;
}

}  // namespace torv::app
