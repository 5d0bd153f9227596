#pragma once

#include <memory>

#include "mcp/server.h"

namespace torv::mcp::fixture {

// NewServer returns a server named "mcp-fixture" 0.1.0 with the instructions "Call echo
// first." and RecoverToolPanics, holding:
//   tools: echo (answers its arguments as JSON), fail (throws "boom"), slow (waits
//   arguments.ms milliseconds or until cancelled; answers "done" or "canceled"), stats
//   (answers {"canceled":N,"started":M}: the slow calls that saw their cancellation, and
//   those that started at all) and
//   toggle (adds the tool "extra" when it is missing, else removes it);
//   resources: test://static (text/plain "static text"), test://broken (fails with
//   "backend unavailable") and the template test://item/{name} (application/json; the
//   empty name is not found, with the handler's own text).
std::unique_ptr<Server> NewServer();

// AddApproval adds the tool "approve", which asks the user in the stateless era: a call of
// a client that declared form elicitation answers input_required (key "confirm", the
// requestState "fixture-state"); its retry answers "approved", "not approved: <action>",
// or an error for another state or a missing answer; any other call answers "not asked".
void AddApproval(Server& srv);

}  // namespace torv::mcp::fixture
