#include "tools/resources.h"

#include <array>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "spec/load.h"
#include "tools/callers.h"
#include "tools/scopes.h"

#ifndef TORV_DOCS_BASE_URL
#error "TORV_DOCS_BASE_URL must be defined by the build"
#endif
static_assert(std::string_view(TORV_DOCS_BASE_URL).ends_with("/v8/docs/"),
              "TORV_DOCS_BASE_URL must end in /v8/docs/ so that the page paths join without a separator");

namespace torv::tools {

const char* const DocsBaseURL = TORV_DOCS_BASE_URL;

namespace {

constexpr std::string_view schemaURIPrefix = "torvandel://schema/";

struct ManualPage {
  std::string_view title;
  std::string_view path;
  std::string_view description;
};

constexpr std::array<ManualPage, 10> manualPages = {{
    {"Automation and AI agents", "automation/", "the chapter: the three verbs, the planes, the security model"},
    {"Automation tokens", "automation/automation-tokens.html",
     "the credential this adapter runs with: scopes, policy, refusals"},
    {"Safe writes", "automation/safe-writes.html",
     "dry runs, idempotent creates and optimistic concurrency, which the confirm flow of this adapter uses"},
    {"The served specification", "automation/openapi.html", "where the server publishes its OpenAPI document"},
    {"Reason codes", "automation/reason-codes.html", "every stable code a refusal carries"},
    {"Webhooks", "automation/webhooks.html", "signed deliveries of log events to a receiver"},
    {"The live event stream", "automation/events-stream.html", "log events over server sent events"},
    {"The MCP adapter", "automation/mcp.html",
     "this adapter: installation, configuration, the confirm flow, troubleshooting"},
    {"Administration via REST API", "adminrest/", "the REST chapter of the manual"},
    {"Log events", "general/logevents.html", "the numeric log event registry with every field"},
}};

mcp::ReadResourceResult oneText(std::string uri, std::string mimeType, std::string text) {
  mcp::ReadResourceResult r;
  r.contents.push_back(mcp::ResourceContents{std::move(uri), std::move(mimeType), std::move(text)});
  return r;
}

mcp::Resource resource(std::string uri, std::string name, std::string description, std::string mimeType) {
  mcp::Resource r;
  r.uri = std::move(uri);
  r.name = std::move(name);
  r.description = std::move(description);
  r.mimeType = std::move(mimeType);
  return r;
}

base::Result<mcp::ReadResourceResult> readSchema(const spec::Document& doc, const std::string& uri) {
  std::string name = uri.size() >= schemaURIPrefix.size() && uri.starts_with(schemaURIPrefix)
                         ? uri.substr(schemaURIPrefix.size())
                         : uri;
  if (!doc.Schema(name)) {
    std::string known;
    for (const auto& n : doc.SchemaNames()) {
      if (!known.empty()) known += ", ";
      known += n;
    }
    return base::Fail(mcp::NotFound("no schema named " + goQuote(name) + "; known schemas: " + known));
  }
  // Entering through a reference puts the name on the reference path, so a schema that
  // refers to itself ends in a recursion stub instead of expanding once more.
  base::JSON ref = base::JSON::object();
  ref["$ref"] = "#/components/schemas/" + name;
  base::EncodeOptions enc;
  enc.indent = true;
  enc.escapeHTML = true;
  auto text = base::EncodeJSON(doc.Inline(ref), enc);
  if (!text) return base::Fail(text.error());
  return oneText(uri, "application/json", std::move(*text));
}

// readerFor is the client a read goes out with: the HTTP caller's token when there is a
// caller. A listening server never reads with its own token for a caller: that token's
// scope may be wider than the caller's.
base::Result<std::shared_ptr<const client::Client>> readerFor(const std::shared_ptr<const client::Client>& client,
                                                              const ResourceOptions& opts) {
  mcp::Client* calling = opts.callingClient ? opts.callingClient() : nullptr;
  if (const Caller* c = CallerOf(calling)) {
    return client::WithToken(client, c->Token(), std::string(calling->TraceParent()));
  }
  if (opts.listening) return base::Fail("this read came without an authenticated caller");
  return client;
}

}  // namespace

std::string manualIndex() {
  std::string out = "# Torvandel Server manual, pages for agents\n\n";
  for (const auto& p : manualPages) {
    out += "- [";
    out += p.title;
    out += "](";
    out += DocsBaseURL;
    out += p.path;
    out += "): ";
    out += p.description;
    out += '\n';
  }
  return out;
}

base::Error RegisterResources(mcp::Server& server, std::shared_ptr<const client::Client> client, std::string plane,
                              DocumentLoader doc, ResourceOptions ropts) {
  if (!client || !doc) return base::Error::New("registering the resources: a REST client and a specification are needed");
  const std::string openapiURI = "torvandel://openapi";
  auto err = server.AddResource(
      resource(openapiURI, "OpenAPI specification",
               "The OpenAPI 3.0 specification of the management API: the one the server serves when it is "
               "enabled, otherwise the copy this adapter was built with",
               "application/json"),
      [client, openapiURI, ropts](const base::Context& ctx,
                                  const std::string&) -> base::Result<mcp::ReadResourceResult> {
        auto reader = readerFor(client, ropts);
        if (!reader) return base::Fail(reader.error());
        client::RequestOptions opts;
        opts.Anonymous = true;
        auto res = (*reader)->Do(ctx, "GET", "/openapi.json", std::move(opts));
        if (res.err || !res.response) return oneText(openapiURI, "application/json", std::string(spec::Embedded()));
        return oneText(openapiURI, "application/json", std::move(res.response->Body));
      });
  if (err) return err;

  const std::string eventsURI = "torvandel://events";
  err = server.AddResource(
      resource(eventsURI, "Log event catalog",
               "The registry of log event IDs with their blocks, levels, fields and sources, as the server reports it",
               "application/json"),
      [client, eventsURI, ropts, path = "/" + plane + "/events/catalog"](
          const base::Context& ctx, const std::string&) -> base::Result<mcp::ReadResourceResult> {
        auto reader = readerFor(client, ropts);
        if (!reader) return base::Fail(reader.error());
        auto res = (*reader)->Do(ctx, "GET", path, client::RequestOptions{});
        if (res.err) return base::Fail(res.err);
        if (!res.response) return base::Fail("GET " + path + ": no answer");
        return oneText(eventsURI, "application/json", std::move(res.response->Body));
      });
  if (err) return err;

  const std::string reasonsURI = "torvandel://reason-codes";
  err = server.AddResource(
      resource(reasonsURI, "Reason codes",
               "Every stable reason code a refusal of the management API can carry, with its default text and "
               "parameters",
               "text/markdown"),
      [reasonsURI](const base::Context&, const std::string&) -> base::Result<mcp::ReadResourceResult> {
        return oneText(reasonsURI, "text/markdown", std::string(spec::ReasonCodes()));
      });
  if (err) return err;

  const std::string manualURI = "torvandel://manual";
  err = server.AddResource(
      resource(manualURI, "Manual index",
               "Where the manual documents the management API, tokens, safe writes, webhooks and this adapter",
               "text/markdown"),
      [manualURI](const base::Context&, const std::string&) -> base::Result<mcp::ReadResourceResult> {
        return oneText(manualURI, "text/markdown", manualIndex());
      });
  if (err) return err;

  mcp::ResourceTemplate tmpl;
  tmpl.uriTemplate = "torvandel://schema/{name}";
  tmpl.name = "Object schema";
  tmpl.description =
      "The full JSON schema of one object of the management API, such as torvandel://schema/User; the tool input "
      "schemas name it where they summarize a nested object";
  tmpl.mimeType = "application/json";
  return server.AddResourceTemplate(
      std::move(tmpl), [doc](const base::Context&, const std::string& uri) -> base::Result<mcp::ReadResourceResult> {
        auto loaded = doc();
        if (!loaded) return base::Fail(base::Wrap(loaded.error(), "reading the pinned specification"));
        return readSchema(**loaded, uri);
      });
}

}  // namespace torv::tools
