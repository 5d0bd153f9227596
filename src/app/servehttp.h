#pragma once

// Serving over HTTP: the part of the serving sequence that differs from stdio, once the
// client, the drift check and the MCP server exist.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/client.h"
#include "config/config.h"
#include "loglib/loglib.h"
#include "mcp/server.h"
#include "tooldef/tooldef.h"
#include "tools/drift.h"
#include "tools/registry.h"
#include "tools/scopes.h"

namespace torv::app {

class SignalWatch;

// ListenSetup is what serveListening takes over from the serving sequence.
struct ListenSetup {
  const config::Config& cfg;
  std::shared_ptr<loglib::Logger> logger;
  mcp::Server& srv;
  std::shared_ptr<const client::Client> client;
  std::vector<tooldef::ToolDef> rows;  // the plane's rows after the drift check
  tools::RegistryOptions regOpts;
  std::shared_ptr<const tools::Scope> scope;  // of the configured token; null without one
  const tools::Drift& drift;
  const base::Context& serving;
  std::ostream& out;
  SignalWatch* watch;
  std::string endReason;  // set for the audit trail's end line
};

// serveListening registers every tool the plane serves, authenticates each request by its
// own token, and serves MCP over HTTP until the serving context ends (a stop signal: the
// requests in progress finish first); with --check it prints the report instead. Returns
// the exit status.
int serveListening(ListenSetup& s);

}  // namespace torv::app
