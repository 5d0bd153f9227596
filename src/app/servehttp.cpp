#include "app/servehttp.h"

#include <unistd.h>

#include "app/check.h"
#include "app/listen.h"
#include "app/signals.h"
#include "spec/load.h"
#include "tools/callers.h"
#include "tools/metrics.h"
#include "tools/resources.h"
#include "utilz/text.h"
#include "version/version.h"

namespace torv::app {

namespace {

using namespace std::chrono_literals;

// requestLimit bounds one request to /mcp: a call's own upstream requests have 30 s each,
// and a preview makes up to two.
constexpr auto requestLimit = 75s;

void writeErrorLine(std::string_view msg) {
  std::string line = "torv-mcp http: ";
  line += msg;
  line += '\n';
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

tools::CallersOptions callersOptions(const config::Config& cfg, const std::shared_ptr<loglib::Logger>& logger) {
  tools::CallersOptions o;
  if (cfg.DynamicToolsets || !cfg.ToolsetList.empty()) o.toolsets = cfg.ToolsetList;
  o.dynamicToolsets = cfg.DynamicToolsets;
  o.server = cfg.Server;
  o.log = logger;
  return o;
}

// checkedTools is what a request with the configured token would list, found the way a
// request finds it; every tool served when no token is configured.
std::vector<std::string> checkedTools(const config::Config& cfg, tools::Callers& callers, const tools::Registry& registry,
                                      const base::Context& ctx) {
  std::vector<std::string> all = registry.Active();
  if (cfg.Token.empty()) return all;
  const std::string bearer = "Bearer " + cfg.Token;
  auto outcome = callers.Authenticate(ctx, [&bearer](std::string_view name) -> std::string_view {
    return utilz::ToLower(name) == "authorization" ? std::string_view(bearer) : std::string_view();
  });
  auto* principal = std::get_if<std::shared_ptr<const mcp::Principal>>(&outcome);
  if (!principal) return {};
  std::vector<std::string> listed;
  for (auto& name : all) {
    if ((*principal)->Lists(name)) listed.push_back(std::move(name));
  }
  return listed;
}

}  // namespace

int serveListening(ListenSetup& s) {
  const config::Config& cfg = s.cfg;
  loglib::Logger& log = *s.logger;

  if (cfg.ConfirmKey.empty() && !cfg.Check) {
    log.Wrn()
        .Svc("torv-mcp")
        .Fn("run")
        .Comment("no --confirm-key-file: confirmations are signed with a random key of this process, so a preview "
                 "and its confirmation must reach the same process; give every replica the same key file")
        .Write();
  }

  // Every request to the management API is timed for /metrics, whoever's token it carries.
  auto upstream = std::make_shared<tools::UpstreamMetrics>();
  auto client = cfg.Metrics ? tools::MeasuredClient(s.client, upstream) : s.client;
  auto callers = tools::NewCallers(client, cfg.Plane, cfg.ReadOnly, std::move(s.rows), callersOptions(cfg, s.logger));
  auto registry = tools::NewListeningRegistry(tools::ServerSink(s.srv), callers, s.logger, std::move(s.regOpts));
  if (cfg.DynamicToolsets) {
    if (auto e = registry->AddMetaTools()) {
      log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("toolset tools").Write();
      return 1;
    }
  }
  tools::ResourceOptions resourceOpts;
  resourceOpts.listening = true;
  if (auto e = tools::RegisterResources(s.srv, client, cfg.Plane, spec::Load, resourceOpts)) {
    log.Err().Svc("torv-mcp").Fn("run").Error(e).Comment("resources").Write();
  }
  if (s.serving.Err()) return 0;

  auto tls = readTLS(cfg);
  if (cfg.Check) {
    if (s.watch) s.watch->ExitOnSignal(0);
    base::Error problem = !tls ? tls.error() : probeListen(cfg);
    s.out << checkReport(cfg, s.scope.get(), s.drift, checkedTools(cfg, *callers, *registry, s.serving))
          << listenReport(cfg, problem);
    s.out.flush();
    return problem ? 1 : 0;
  }
  if (!tls) {
    log.Err().Svc("torv-mcp").Fn("run").Error(tls.error()).Comment("TLS").Write();
    return 2;
  }

  mcp::HTTPOptions http;
  http.host = cfg.ListenHost;
  http.port = cfg.ListenPort;
  http.tlsCertPEM = std::move(tls->cert);
  http.tlsKeyPEM = std::move(tls->key);
  http.authenticate = callers->Authenticator();
  http.allowedOrigins = cfg.AllowedOrigins;
  http.requestLimit = requestLimit;
  http.metrics = cfg.Metrics;
  http.metricsExtra = [callers, upstream] { return tools::MetricsText(*callers, *upstream); };
  http.errorLogger = writeErrorLine;
  auto logger = s.logger;
  http.onListening = [logger, &cfg, registry](uint16_t port) {
    logger->Inf()
        .Svc("torv-mcp")
        .Fn("run")
        .Str("version", version::Version)
        .Str("server", cfg.Server)
        .Str("plane", cfg.Plane)
        .Str("url", listenURL(cfg, port))
        .Num("tools", registry->Active().size())
        .Comment("serving MCP over HTTP")
        .Write();
  };
  base::Error served = s.srv.RunHTTP(s.serving, std::move(http));
  s.endReason = !served || base::Is(served, base::Canceled()) ? "stopped" : "serving failed";
  if (!served || base::Is(served, base::Canceled())) return 0;
  log.Err().Svc("torv-mcp").Fn("run").Error(served).Comment("HTTP server ended").Write();
  return 1;
}

}  // namespace torv::app
