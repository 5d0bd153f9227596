#include "app/serve.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "app/check.h"
#include "app/instructions.h"
#include "app/signals.h"
#include "base/context.h"
#include "client/client.h"
#include "mcp/server.h"
#include "spec/load.h"
#include "tooldef/tooldef.h"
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

// cleanup runs on every way out once the logger exists: the signal watch stops first, then
// the logger closes, which flushes the lines still queued.
struct cleanup {
  std::shared_ptr<loglib::Logger> log;
  std::unique_ptr<SignalWatch> watch;
  ~cleanup() {
    if (watch) watch->Stop();
    if (log) log->Close();
  }
};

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

}  // namespace

int serve(const config::Config& cfg, loglib::Severity severity, std::ostream& out, std::ostream& err) {
  auto logger = loglib::New("torv-mcp", {loglib::OptDestination(loglib::DstStderr), loglib::OptSeverity(severity),
                                         loglib::OptSoftwareName("torv-mcp")});
  if (!logger) {
    err << "torv-mcp: logger: " << logger.error().Text() << '\n' << std::flush;
    return 2;
  }
  cleanup done;
  done.log = *logger;
  loglib::Logger& log = **logger;

  auto doc = spec::Load();
  if (!doc) {
    log.Err().Svc("torv-mcp").Fn("run").Error(doc.error()).Comment("the embedded specification is unreadable").Write();
    return 2;
  }
  const std::string pinned = (*doc)->Version();

  auto client = client::New(cfg.Server, cfg.Token, version::UserAgent(), cfg.CACert, cfg.Insecure, requestLimit);
  if (!client) {
    log.Err().Svc("torv-mcp").Fn("run").Error(client.error()).Comment("client").Write();
    return 2;
  }

  auto [serving, stopServing] = base::WithCancel(base::Context::Background());
  auto watch = SignalWatch::Start(stopServing);
  if (watch) done.watch = std::move(*watch);

  std::shared_ptr<const tools::Scope> scope;
  {
    auto [ctx, release] = base::WithTimeout(serving, startupDeadline);
    auto fetched = tools::FetchScope(ctx, **client, cfg.Plane);
    release();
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
  logDrift(log, drift, pinned);

  mcp::ServerOptions opts;
  opts.instructions = instructions(cfg.Plane, *scope, cfg.DynamicToolsets);
  opts.toolsListChanged = true;
  opts.resources = true;
  opts.toolMiddleware = {mcp::RecoverToolPanics()};
  mcp::Server srv(mcp::Implementation{"torv-mcp", version::Version}, std::move(opts));

  tools::RegistryOptions regOpts;
  if (cfg.DynamicToolsets || !cfg.ToolsetList.empty()) regOpts.toolsets = cfg.ToolsetList;
  auto registry = tools::NewRegistry(tools::ServerSink(srv), *client, cfg.Plane, cfg.ReadOnly, std::move(rows), *logger,
                                     std::move(regOpts));
  registry->Apply(scope);
  if (cfg.DynamicToolsets) {
    if (auto e = registry->AddMetaTools()) {
      log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("toolset tools").Write();
      return 1;
    }
  }
  if (auto e = tools::RegisterResources(srv, *client, cfg.Plane, *doc)) {
    log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("resources").Write();
  }

  if (cfg.Check) {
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
  if (!served || base::Is(served, base::Canceled())) return 0;
  log.Err().Svc("torv-mcp").Fn("run").Error(served).Comment("stdio server ended").Write();
  return 1;
}

}  // namespace torv::app
