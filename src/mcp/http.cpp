#include "mcp/server.h"

namespace torv::mcp {

// Placeholder until the HTTP front lands.
base::Error Server::RunHTTP(const base::Context&, HTTPOptions) { return base::Error::New("serving over HTTP is not built"); }

}  // namespace torv::mcp
