#include "mcp/server.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "mcp/internal/session.h"

namespace torv::mcp {

using base::Error;
using base::JSON;

namespace {

bool validToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// checkSchema returns the schema as it goes on the wire: compact, so that it can never
// break a message line. The official TypeScript client refuses a whole tool list when one
// schema's root is not an object schema or one property is not an object.
base::Result<std::string> checkSchema(const std::string& schema) {
  if (!base::ValidUTF8(schema)) return base::Fail("input schema is not valid UTF-8");
  auto compact = base::CompactJSON(schema);
  if (!compact) return base::Fail(base::Wrap(compact.error(), "input schema"));
  auto parsed = base::ParseJSON(*compact);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "input schema"));
  auto type = parsed->is_object() ? parsed->find("type") : parsed->end();
  if (!parsed->is_object() || type == parsed->end() || *type != "object") {
    return base::Fail(R"(input schema: the root must have "type":"object")");
  }
  if (auto props = parsed->find("properties"); props != parsed->end()) {
    if (!props->is_object()) return base::Fail(R"(input schema: "properties" must be an object)");
    for (const auto& [k, v] : props->items()) {
      if (!v.is_object()) return base::Fail(fmt::format("input schema: property \"{}\" must be an object", k));
    }
  }
  return std::move(*compact);
}

}  // namespace

ToolMiddleware RecoverToolPanics() {
  return [](const std::string& toolName, ToolHandler next) -> ToolHandler {
    return [toolName, next = std::move(next)](const base::Context& ctx, const JSON& args) -> CallToolResult {
      try {
        return next(ctx, args);
      } catch (const std::exception& e) {
        return {fmt::format("panic recovered in {} tool handler: {}", toolName, e.what()), true};
      } catch (...) {
        return {fmt::format("panic recovered in {} tool handler: {}", toolName, "unknown exception"), true};
      }
    };
  };
}

Server::Server(Implementation impl, ServerOptions opts) : st_(std::make_shared<internal::State>()) {
  st_->impl = std::move(impl);
  st_->opts = std::move(opts);
}

Server::~Server() = default;

Error Server::AddTools(std::vector<std::pair<Tool, ToolHandler>> tools) {
  std::vector<std::shared_ptr<const internal::ToolEntry>> entries;
  entries.reserve(tools.size());
  for (auto& [tool, handler] : tools) {
    std::string quoted;
    base::AppendJSONString(quoted, tool.name);
    if (!validToolName(tool.name)) return Error::New(fmt::format("adding tool {}: invalid name", quoted));
    if (!handler) return Error::New(fmt::format("adding tool {}: no handler", quoted));
    auto schema = checkSchema(tool.inputSchema);
    if (!schema) return base::Wrap(schema.error(), fmt::format("adding tool {}", quoted));
    auto e = std::make_shared<internal::ToolEntry>();
    e->tool = std::move(tool);
    e->tool.inputSchema = std::move(*schema);
    e->handler = std::move(handler);
    const auto& mws = st_->opts.toolMiddleware;
    for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
      e->handler = (*it)(e->tool.name, std::move(e->handler));
      if (!e->handler) return Error::New(fmt::format("adding tool {}: a middleware returned no handler", quoted));
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return {};
  {
    std::lock_guard lk(st_->mu);
    for (auto& e : entries) st_->tools[e->tool.name] = std::move(e);
  }
  st_->notifyToolsChanged();
  return {};
}

void Server::RemoveTools(const std::vector<std::string>& names) {
  bool changed = false;
  {
    std::lock_guard lk(st_->mu);
    for (const auto& n : names) changed |= st_->tools.erase(n) > 0;
  }
  if (changed) st_->notifyToolsChanged();
}

std::vector<std::string> Server::ToolNames() const {
  std::lock_guard lk(st_->mu);
  std::vector<std::string> out;
  out.reserve(st_->tools.size());
  for (const auto& [name, e] : st_->tools) out.push_back(name);
  return out;
}

Error Server::AddResource(Resource resource, ResourceHandler handler) {
  if (resource.uri.empty() || resource.name.empty()) return Error::New("adding a resource: uri and name are required");
  if (!handler) return Error::New("adding resource " + resource.uri + ": no handler");
  auto e = std::make_shared<internal::ResourceEntry>(internal::ResourceEntry{std::move(resource), std::move(handler)});
  std::lock_guard lk(st_->mu);
  for (auto& old : st_->resources) {
    if (old->resource.uri == e->resource.uri) {
      old = std::move(e);
      return {};
    }
  }
  st_->resources.push_back(std::move(e));
  return {};
}

Error Server::AddResourceTemplate(ResourceTemplate tmpl, ResourceHandler handler) {
  if (tmpl.uriTemplate.empty() || tmpl.name.empty()) {
    return Error::New("adding a resource template: uriTemplate and name are required");
  }
  if (!handler) return Error::New("adding resource template " + tmpl.uriTemplate + ": no handler");
  auto parsed = internal::URITemplate::Parse(tmpl.uriTemplate);
  if (!parsed) return base::Wrap(parsed.error(), "adding a resource template");
  auto e = std::make_shared<internal::TemplateEntry>(
      internal::TemplateEntry{std::move(tmpl), std::move(*parsed), std::move(handler)});
  std::lock_guard lk(st_->mu);
  for (auto& old : st_->templates) {
    if (old->tmpl.uriTemplate == e->tmpl.uriTemplate) {
      old = std::move(e);
      return {};
    }
  }
  st_->templates.push_back(std::move(e));
  return {};
}

}  // namespace torv::mcp
