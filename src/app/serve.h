#pragma once

#include <ostream>

#include "config/config.h"
#include "loglib/loglib.h"

namespace torv::app {

class SignalWatch;

// serve is the program after configuration: logger, pinned specification, REST client,
// signal watch, token scope, the plane's tools, drift check, MCP server, registry and
// resources; then the check report on `out`, or MCP served on stdin/stdout until the input
// ends or a stop signal arrives. Returns the exit status. `err` receives the one line
// written before the logger exists. From the signal watch on, `watch` (may be null) is
// armed to cancel the serving context, and a start-up cut short by it returns 0; while the
// check report is written and the log is flushed at the end, it is set to end the process
// at once with the status of the outcome.
int serve(const config::Config& cfg, loglib::Severity severity, std::ostream& out, std::ostream& err,
          SignalWatch* watch);

}  // namespace torv::app
