#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/client.h"
#include "mcp/server.h"
#include "spec/document.h"

namespace torv::tools {

// DocsBaseURL is the address of the manual's pages for version 8 (ends in "/v8/docs/").
extern const char* const DocsBaseURL;

// DocumentLoader gives the pinned document; spec::Load is one. Called only when a schema is
// read, so a session that reads none never parses the document.
using DocumentLoader = std::function<base::Result<std::shared_ptr<const spec::Document>>()>;

// ResourceOptions tune RegisterResources for a listening server.
struct ResourceOptions {
  // listening: every read belongs to an HTTP caller and goes with its token; a read that
  // comes without one is refused rather than made with the process's token.
  bool listening = false;
  // callingClient gives the client of the request running on this thread.
  std::function<mcp::Client*()> callingClient = mcp::CallingClient;
};

// RegisterResources adds the four resources and the schema template, in that order. A read
// by an HTTP caller goes out with the caller's token and traceparent. Errors of the
// framework (a refused resource) are returned.
base::Error RegisterResources(mcp::Server& server, std::shared_ptr<const client::Client> client, std::string plane,
                              DocumentLoader doc, ResourceOptions opts = {});

// manualIndex is the markdown index of the manual pages for agents.
std::string manualIndex();

}  // namespace torv::tools
