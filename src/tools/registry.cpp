#include "tools/registry.h"

#include <algorithm>
#include <utility>

#include "tooldef/toolsets.h"

namespace torv::tools {

namespace {

class serverSink : public ToolSink {
 public:
  explicit serverSink(mcp::Server& srv) : srv_(srv) {}
  base::Error AddTools(std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> tools) override {
    return srv_.AddTools(std::move(tools));
  }
  void RemoveTools(const std::vector<std::string>& names) override { srv_.RemoveTools(names); }

 private:
  mcp::Server& srv_;
};

constexpr std::string_view kScopeUnread = "the token scope could not be read; the tool list is unchanged";

}  // namespace

std::shared_ptr<ToolSink> ServerSink(mcp::Server& srv) { return std::make_shared<serverSink>(srv); }

Registry::Registry(std::shared_ptr<ToolSink> sink, std::shared_ptr<const client::Client> client, std::string plane,
                   bool readOnly, std::vector<tooldef::ToolDef> defs, std::shared_ptr<loglib::Logger> log,
                   RegistryOptions opts)
    : srv_(std::move(sink)),
      client_(opts.audit ? RecordingClient(std::move(client)) : std::move(client)),
      plane_(std::move(plane)),
      readOnly_(readOnly),
      confirm_(opts.confirmer ? opts.confirmer : NewConfirmer()),
      log_(std::move(log)),
      defs_(std::move(defs)),
      opts_(std::move(opts)) {
  if (opts_.toolsets) enabled_.emplace(opts_.toolsets->begin(), opts_.toolsets->end());
}

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ToolSink> sink, std::shared_ptr<const client::Client> client,
                                      std::string plane, bool readOnly, std::vector<tooldef::ToolDef> defs,
                                      std::shared_ptr<loglib::Logger> log, RegistryOptions opts) {
  return std::make_shared<Registry>(std::move(sink), std::move(client), std::move(plane), readOnly, std::move(defs),
                                    std::move(log), std::move(opts));
}

std::shared_ptr<Registry> NewListeningRegistry(std::shared_ptr<ToolSink> sink, std::shared_ptr<Callers> callers,
                                               std::shared_ptr<loglib::Logger> log, RegistryOptions opts) {
  opts.callers = callers;
  auto r = NewRegistry(std::move(sink), callers->Client(), callers->Plane(), callers->ReadOnly(), callers->Defs(),
                       std::move(log), std::move(opts));
  r->Apply(nullptr);
  return r;
}

mcp::Tool Registry::mcpTool(const tooldef::ToolDef& def, std::string schema) {
  mcp::ToolAnnotations a;
  a.readOnlyHint = def.Kind == "read";
  a.destructiveHint = def.Kind != "read" && def.Kind != "write";
  // A confirmed write repeated with its token is refused before it is sent (a token writes
  // once), so the repeat changes nothing more; that, not the Idempotency flag, makes it
  // idempotent.
  a.idempotentHint = def.Kind == "read" || def.Confirm;
  a.openWorldHint = false;
  return mcp::Tool{def.Name, def.Description, std::move(schema), a};
}

mcp::ToolHandler Registry::handlerFor(const tooldef::ToolDef& def) {
  return [weak = weak_from_this(), def](const base::Context& ctx, const base::JSON& arguments) {
    auto self = weak.lock();
    if (!self) return mcp::CallToolResult{"the adapter is shutting down", true};
    const base::JSON& args = arguments.is_object() ? arguments : base::JSON::object();
    if (self->listening()) {
      // The server asks the caller first; this holds should a call come by another way.
      const Caller* c = self->caller();
      if (!c) return mcp::CallToolResult{"this call came without an authenticated caller", true};
      if (!c->Admits(def.Name)) return mcp::CallToolResult{"the token's scope does not admit " + def.Name, true};
    }
    ToolResult r = self->opts_.audit ? self->audited(ctx, args, def) : self->call(ctx, args, def);
    return mcp::CallToolResult{std::move(r.text), r.isError, std::move(r.inputRequired)};
  };
}

ToolResult Registry::audited(const base::Context& ctx, const base::JSON& arguments, const tooldef::ToolDef& def) {
  AuditTrace trace;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<AuditCaller> who = auditCaller();
  auto record = [&](const ToolResult& r) {
    opts_.audit->Called({&def, &arguments, &trace.call, &r, ctx.Err(), std::chrono::steady_clock::now() - start,
                         who ? &*who : nullptr});
  };
  try {
    ToolResult r = call(ctx, arguments, def);
    record(r);
    return r;
  } catch (...) {
    // The panic middleware answers the call; the trail still shows what was sent.
    record(ToolResult{"the call failed inside the adapter", true});
    throw;
  }
}

const Caller* Registry::caller() const {
  if (!listening() || !opts_.callingClient) return nullptr;
  return CallerOf(opts_.callingClient());
}

client::DoResult Registry::send(const base::Context& ctx, std::string_view method, std::string_view path,
                                client::RequestOptions options) const {
  if (const Caller* c = caller()) {
    options.Token = c->Token();
    options.TraceParent = std::string(opts_.callingClient()->TraceParent());
  }
  return client_->Do(ctx, method, path, std::move(options));
}

std::string Registry::confirmTool(std::string_view tool) const {
  // A token minted for one caller then fails another's check like any forged token, before
  // the record of used tokens is looked at.
  if (const Caller* c = caller()) return "caller " + c->Key() + " " + std::string(tool);
  return std::string(tool);
}

std::optional<AuditCaller> Registry::auditCaller() const {
  const Caller* c = caller();
  if (!c) return std::nullopt;
  return AuditCaller{c->TokenScope().TokenID, c->TokenScope().Owner,
                     std::string(opts_.callingClient()->TraceParent())};
}

bool Registry::chosen(const tooldef::ToolDef& def) const {
  return listening() || !enabled_ || def.Toolset == tooldef::CoreToolset || enabled_->contains(def.Toolset);
}

void Registry::Apply(std::shared_ptr<const Scope> scope) {
  if (!scope) scope = std::make_shared<const Scope>();
  std::lock_guard lk(mu_);
  applyLocked(std::move(scope));
}

void Registry::applyLocked(std::shared_ptr<const Scope> scope) {
  scope_ = scope;

  std::map<std::string, tooldef::ToolDef> wanted;
  // A listening server offers every row some token could be admitted to; each caller's
  // own scope decides per request.
  auto rows = listening() ? defs_ : scope->Allowed(defs_, readOnly_);
  if (listening() && readOnly_) std::erase_if(rows, [](const tooldef::ToolDef& d) { return d.Writes(); });
  for (auto& def : rows) {
    if (!chosen(def)) continue;
    std::string name = def.Name;
    wanted.emplace(std::move(name), std::move(def));
  }

  std::vector<std::string> removed;  // sorted: active_ is ordered by name
  for (const auto& [name, def] : active_) {
    if (!wanted.contains(name)) removed.push_back(name);
  }

  std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> batch;  // sorted: wanted is ordered by name
  std::vector<const tooldef::ToolDef*> batchDefs;
  for (const auto& [name, def] : wanted) {
    if (active_.contains(name)) continue;
    auto schema = tooldef::InputSchema(def);
    if (!schema) {
      if (log_) log_->Err().Svc("tools").Fn("Apply").Error(schema.error()).Str("tool", name).Comment("tool left out").Write();
      continue;
    }
    batch.emplace_back(mcpTool(def, std::move(*schema)), handlerFor(def));
    batchDefs.push_back(&def);
  }

  if (!removed.empty()) {
    srv_->RemoveTools(removed);
    for (const auto& name : removed) active_.erase(name);
  }
  size_t added = 0;
  std::vector<std::string> addedNames;
  if (!batch.empty()) {
    if (auto err = srv_->AddTools(std::move(batch))) {
      // The server refuses a batch whole; every tool of it is retried by the next Apply.
      for (const auto* def : batchDefs) {
        if (log_) log_->Err().Svc("tools").Fn("Apply").Error(err).Str("tool", def->Name).Comment("tool left out").Write();
      }
    } else {
      for (const auto* def : batchDefs) active_.emplace(def->Name, *def);
      added = batchDefs.size();
      if (opts_.audit) {
        for (const auto* def : batchDefs) addedNames.push_back(def->Name);
      }
    }
  }
  if (opts_.audit && listening()) {
    opts_.audit->ToolsListed(addedNames, removed, active_.size());
  } else if (opts_.audit) {
    opts_.audit->ToolsChanged(scope->TokenID, scope->Owner, addedNames, removed, active_.size());
  }

  if (log_ && listening()) {
    // Served to every caller: each request sees what its own token admits.
    log_->Inf()
        .Svc("tools")
        .Fn("Apply")
        .Str("plane", plane_)
        .Bool("readOnly", readOnly_)
        .Num("tools", active_.size())
        .Comment("tools served to every caller, each seeing what its token admits")
        .Write();
  } else if (log_) {
    log_->Inf()
        .Svc("tools")
        .Fn("Apply")
        .Str("plane", plane_)
        .Str("token", scope->TokenID)
        .Bool("readOnly", scope->ReadOnly || readOnly_)
        .Bool("serviceActions", scope->ServiceActions)
        .Num("tools", active_.size())
        .Num("added", added)
        .Num("removed", removed.size())
        .Comment("tool list applied")
        .Write();
  }
}

std::vector<std::string> Registry::Active() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> names;
  names.reserve(active_.size());
  for (const auto& [name, def] : active_) names.push_back(name);
  return names;
}

base::Error Registry::Refresh(const base::Context& ctx) {
  if (listening()) return {};
  auto scope = FetchScope(ctx, *client_, plane_);
  if (!scope) {
    if (log_) log_->Wrn().Svc("tools").Fn("Refresh").Error(scope.error()).Comment(kScopeUnread).Write();
    return scope.error();
  }
  {
    std::lock_guard lk(mu_);
    lastRefresh_ = opts_.now();
  }
  Apply(std::move(*scope));
  return {};
}

void Registry::RefreshSoon() {
  {
    std::lock_guard lk(wakeMu_);
    wake_ = true;  // a request already waiting absorbs this one
  }
  wakeCv_.notify_one();
}

bool Registry::refreshedRecently() const {
  std::lock_guard lk(mu_);
  return lastRefresh_ && opts_.now() - *lastRefresh_ < opts_.minSpacing;
}

void Registry::Run(const base::Context& ctx) {
  if (listening()) return;  // each caller's scope is refreshed by Callers
  bool done = false;
  auto onDone = ctx.OnDone([&] {
    {
      std::lock_guard lk(wakeMu_);
      done = true;
    }
    wakeCv_.notify_all();
  });

  using clock = std::chrono::steady_clock;
  const auto period = std::max(opts_.tick, std::chrono::milliseconds(1));
  auto nextTick = clock::now() + period;
  std::unique_lock lk(wakeMu_);
  while (true) {
    wakeCv_.wait_until(lk, nextTick, [&] { return done || wake_ || clock::now() >= nextTick; });
    if (done) break;
    bool early = false;
    if (wake_) {
      wake_ = false;
      early = true;
    } else {
      // Like a ticker that drops ticks it could not deliver, a slow refresh delays no one.
      auto now = clock::now();
      while (nextTick <= now) nextTick += period;
    }
    lk.unlock();
    if (!early || !refreshedRecently()) Refresh(ctx);
    lk.lock();
  }
  lk.unlock();
  // onDone is released here, after wakeMu_, since its callback takes that lock.
}

}  // namespace torv::tools
