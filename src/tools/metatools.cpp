// Toolsets in the registry: the status of each set, enabling sets at run time, and the
// three meta-tools of dynamic mode.
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "tooldef/toolsets.h"
#include "tools/registry.h"
#include "utilz/text.h"

namespace torv::tools {

namespace {

using base::JSON;

// The names the meta-tools accept in one call: more than every toolset of a plane, and a
// bound a hostile client cannot push past.
constexpr size_t kMaxNames = 32;

// A name longer than any toolset's is shown cut to this many bytes: an agent's mistake
// must not come back as an answer of megabytes.
constexpr size_t kShownNameBytes = 64;

ToolResult toolsetError(std::string text) { return ToolResult{std::move(text), true}; }

// shownName is `name` quoted, cut at a character boundary with its length told when long.
std::string shownName(std::string_view name) {
  if (name.size() <= kShownNameBytes) return utilz::Quote(name);
  size_t cut = kShownNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return utilz::Quote(name.substr(0, cut)) + "... (" + std::to_string(name.size()) + " bytes)";
}

std::string unknownToolset(std::string_view plane, std::string_view name) {
  return "unknown toolset " + shownName(name) + "; the toolsets of plane " + std::string(plane) +
         " are: " + tooldef::ToolsetNames(plane);
}

// unknownArgument names the first member of `args` that the tool's schema does not allow
// (its additionalProperties is false), or gives nothing when all are allowed. `takes`
// ends the text: "takes no arguments", "takes only name".
std::optional<std::string> unknownArgument(const JSON& args, std::initializer_list<std::string_view> allowed,
                                           std::string_view tool, std::string_view takes) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (std::ranges::find(allowed, it.key()) == allowed.end()) {
      return "unknown argument " + shownName(it.key()) + ": " + std::string(tool) + " " + std::string(takes);
    }
  }
  return std::nullopt;
}

bool isToolset(std::string_view plane, std::string_view name) {
  auto sets = tooldef::ToolsetsOf(plane);
  return std::ranges::any_of(sets, [&](const tooldef::Toolset& s) { return s.Name == name; });
}

mcp::ToolAnnotations readOnlyHints() {
  mcp::ToolAnnotations a;
  a.readOnlyHint = true;
  a.destructiveHint = false;
  a.idempotentHint = true;
  a.openWorldHint = false;
  return a;
}

constexpr const char* kEnableHint = "call enable_toolsets with the names you need; its tools then join the tool list";
constexpr const char* kHTTPHint =
    "the tools of any toolset your token admits may be called directly; name the toolsets in the Torv-Toolsets "
    "header to see their tools listed, or call describe_toolset";

const char* kListSchema = R"({"type":"object","properties":{},"additionalProperties":false})";
const char* kDescribeSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"a toolset name from list_toolsets"}},)"
    R"("required":["name"],"additionalProperties":false})";
const char* kEnableSchema =
    R"({"type":"object","properties":{"names":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":32,)"
    R"("description":"toolset names from list_toolsets, or all"}},"required":["names"],"additionalProperties":false})";

// statuses lists the toolsets of `plane` with the tools admitted of each and whether `on`
// says it is enabled.
std::vector<ToolsetStatus> statuses(std::string_view plane, std::map<std::string, size_t>& admitted,
                                    const std::function<bool(const std::string&)>& on) {
  std::vector<ToolsetStatus> out;
  for (const auto& s : tooldef::ToolsetsOf(plane)) {
    ToolsetStatus st;
    st.name = s.Name;
    st.description = s.Description;
    st.admitted = admitted[st.name];
    st.enabled = on(st.name);
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace

std::vector<ToolsetStatus> Registry::Toolsets() const {
  std::lock_guard lk(mu_);
  std::map<std::string, size_t> admitted;
  if (scope_) {
    for (const auto& def : scope_->Allowed(defs_, readOnly_)) ++admitted[def.Toolset];
  }
  return statuses(plane_, admitted, [this](const std::string& set) {
    return !enabled_ || set == tooldef::CoreToolset || enabled_->contains(set);
  });
}

std::vector<tooldef::ToolDef> Registry::ToolsetTools(std::string_view name) const {
  std::lock_guard lk(mu_);
  std::vector<tooldef::ToolDef> out;
  if (!scope_) return out;
  for (auto& def : scope_->Allowed(defs_, readOnly_)) {
    if (def.Toolset == name) out.push_back(std::move(def));
  }
  return out;
}

std::vector<ToolsetStatus> Registry::toolsetsFor(const Caller& c) const {
  std::map<std::string, size_t> admitted;
  for (const auto& def : defs_) {
    if (c.AdmitsRow(def.Name)) ++admitted[def.Toolset];
  }
  return statuses(plane_, admitted, [&c](const std::string& set) { return c.Chosen(set); });
}

std::vector<tooldef::ToolDef> Registry::toolsetToolsFor(const Caller& c, std::string_view name) const {
  std::vector<tooldef::ToolDef> out;
  for (const auto& def : defs_) {
    if (def.Toolset == name && c.AdmitsRow(def.Name)) out.push_back(def);
  }
  return out;
}

base::Result<std::vector<std::string>> Registry::EnableToolsets(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!isToolset(plane_, n)) return base::Fail(unknownToolset(plane_, n));
  }
  std::lock_guard lk(mu_);
  if (!enabled_) return std::vector<std::string>{};
  auto before = active_;
  for (const auto& n : names) enabled_->insert(n);
  // The scope of the last refresh: a refresh running meanwhile waits for mu_ and then
  // applies its newer scope over this one, with the sets enabled here.
  applyLocked(scope_ ? scope_ : std::make_shared<const Scope>());
  std::vector<std::string> added;
  for (const auto& [name, def] : active_) {
    if (!before.contains(name)) added.push_back(name);
  }
  return added;
}

base::Error Registry::AddMetaTools() {
  std::weak_ptr<Registry> weak = weak_from_this();
  auto wrap = [weak](std::string name, auto body) -> mcp::ToolHandler {
    return [weak, name, body](const base::Context&, const JSON& arguments) {
      auto self = weak.lock();
      if (!self) return mcp::CallToolResult{"the adapter is shutting down", true};
      const JSON& args = arguments.is_object() ? arguments : JSON::object();
      const auto start = std::chrono::steady_clock::now();
      if (self->listening() && !self->caller()) {
        return mcp::CallToolResult{"this call came without an authenticated caller", true};
      }
      ToolResult r = body(*self, args);
      if (self->opts_.audit) {
        const std::optional<AuditCaller> who = self->auditCaller();
        self->opts_.audit->CalledLocal(name, args, r, std::chrono::steady_clock::now() - start, who ? &*who : nullptr);
      }
      return mcp::CallToolResult{std::move(r.text), r.isError};
    };
  };

  auto list = [](Registry& r, const JSON& args) {
    if (auto bad = unknownArgument(args, {}, "list_toolsets", "takes no arguments")) return toolsetError(*bad);
    JSON sets = JSON::array();
    const Caller* c = r.caller();
    for (const auto& s : c ? r.toolsetsFor(*c) : r.Toolsets()) {
      sets.push_back({{"name", s.name}, {"description", s.description}, {"tools", s.admitted}, {"enabled", s.enabled}});
    }
    return jsonResult(JSON{{"toolsets", std::move(sets)}, {"hint", c ? kHTTPHint : kEnableHint}});
  };

  auto describe = [](Registry& r, const JSON& args) {
    if (auto bad = unknownArgument(args, {"name"}, "describe_toolset", "takes only name")) return toolsetError(*bad);
    auto it = args.find("name");
    if (it == args.end() || !it->is_string()) return toolsetError("name must be a toolset name, such as \"core\"");
    std::string name = utilz::ToLower(utilz::TrimSpace(it->get_ref<const std::string&>()));
    if (!isToolset(r.plane_, name)) return toolsetError(unknownToolset(r.plane_, name));
    JSON tools = JSON::array();
    const Caller* c = r.caller();
    for (const auto& def : c ? r.toolsetToolsFor(*c, name) : r.ToolsetTools(name)) {
      tools.push_back({{"name", def.Name}, {"description", def.Description}});
    }
    bool enabled = false;
    std::string description;
    for (const auto& s : c ? r.toolsetsFor(*c) : r.Toolsets()) {
      if (s.name == name) {
        enabled = s.enabled;
        description = s.description;
      }
    }
    return jsonResult(JSON{{"name", name}, {"description", description}, {"enabled", enabled}, {"tools", std::move(tools)}});
  };

  // Over HTTP nothing is enabled for later requests, and one caller must never change what
  // another sees: the answer shows the tools of the sets, which the caller may call at
  // once and sees listed when it names the sets in its Torv-Toolsets header.
  auto enableForCaller = [](Registry& r, const Caller& c, const std::vector<std::string>& names) {
    for (const auto& n : names) {
      if (!isToolset(r.plane_, n)) return toolsetError(unknownToolset(r.plane_, n));
    }
    JSON sets = JSON::array();
    std::string header;
    for (const auto& n : names) {
      JSON tools = JSON::array();
      for (const auto& def : r.toolsetToolsFor(c, n)) {
        tools.push_back({{"name", def.Name}, {"description", def.Description}});
      }
      JSON s = {{"name", n}, {"tools", std::move(tools)}};
      if (s["tools"].empty()) s["note"] = "the token's scope admits none of this toolset's tools";
      sets.push_back(std::move(s));
      header += (header.empty() ? "" : ",") + n;
    }
    return jsonResult(JSON{{"toolsets", std::move(sets)},
                           {"note", "over HTTP no toolset is switched on for later requests: these tools may be called "
                                    "directly, and a client that sends the header Torv-Toolsets: " +
                                        header + " sees them listed"}});
  };

  auto enable = [enableForCaller](Registry& r, const JSON& args) {
    if (auto bad = unknownArgument(args, {"names"}, "enable_toolsets", "takes only names")) return toolsetError(*bad);
    auto it = args.find("names");
    if (it == args.end() || !it->is_array() || it->empty() || it->size() > kMaxNames ||
        !std::ranges::all_of(*it, [](const JSON& v) { return v.is_string(); })) {
      return toolsetError("names must be a list of 1 to 32 toolset names, such as [\"core\"]");
    }
    std::vector<std::string> names;
    for (const auto& v : *it) {
      std::string n = utilz::ToLower(utilz::TrimSpace(v.get_ref<const std::string&>()));
      if (std::ranges::find(names, n) == names.end()) names.push_back(std::move(n));
    }
    // "all" means every toolset here as it does in --toolsets.
    if (std::ranges::find(names, tooldef::AllToolsets) != names.end()) {
      names.clear();
      for (const auto& s : tooldef::ToolsetsOf(r.plane_)) names.emplace_back(s.Name);
    }
    if (const Caller* c = r.caller()) return enableForCaller(r, *c, names);
    auto added = r.EnableToolsets(names);
    if (!added) return toolsetError(added.error().Text());
    std::map<std::string, size_t> admitted;
    for (const auto& s : r.Toolsets()) admitted[s.name] = s.admitted;
    JSON sets = JSON::array();
    for (const auto& n : names) {
      JSON s = {{"name", n}, {"tools", admitted[n]}};
      if (admitted[n] == 0) {
        s["note"] = "the token's scope admits none of this toolset's tools; they appear if the scope grows";
      }
      sets.push_back(std::move(s));
    }
    return jsonResult(JSON{{"enabled", std::move(sets)}, {"added", *added}});
  };

  mcp::ToolAnnotations enableHints = readOnlyHints();
  enableHints.readOnlyHint = false;  // it changes the tool list, nothing on the server

  std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> batch;
  batch.emplace_back(mcp::Tool{"list_toolsets",
                               "List the toolsets: name, what they cover, how many tools the token admits, whether on.",
                               kListSchema, readOnlyHints()},
                     wrap("list_toolsets", list));
  batch.emplace_back(mcp::Tool{"describe_toolset", "Show the tools of one toolset without enabling it.", kDescribeSchema,
                               readOnlyHints()},
                     wrap("describe_toolset", describe));
  batch.emplace_back(mcp::Tool{"enable_toolsets", "Turn toolsets on: their tools join the tool list at once.",
                               kEnableSchema, enableHints},
                     wrap("enable_toolsets", enable));
  return srv_->AddTools(std::move(batch));
}

}  // namespace torv::tools
