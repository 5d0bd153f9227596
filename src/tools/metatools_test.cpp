#include <algorithm>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tooldef/toolsets.h"
#include "tools/registry.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;
using testing::RecordingSink;

const std::vector<std::string> kAllPerms = {"Dashboard", "Shield", "VFS",       "LDAP",         "Events",  "Scripts", "Logging",
                                            "Users",     "Reports", "Skellig", "SrvConfig", "CertsAndKeys", "Secrets", "Webhooks"};

std::shared_ptr<const Scope> toolsetScope(std::vector<std::string> perms) {
  auto s = std::make_shared<Scope>();
  s->TokenID = "tok-1";
  s->Plane = "admin";
  s->View = perms;
  s->Edit = std::move(perms);
  s->ServiceActions = true;
  return s;
}

std::vector<std::string> without(std::vector<std::string> v, const std::string& drop) {
  std::erase(v, drop);
  return v;
}

// setNames are the adm rows of the given toolsets, sorted.
std::vector<std::string> setNames(std::set<std::string> sets) {
  std::vector<std::string> out;
  for (const auto& d : tooldef::ForPlane("adm")) {
    if (sets.contains(d.Toolset)) out.push_back(d.Name);
  }
  std::ranges::sort(out);
  return out;
}

struct Fixture {
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<Registry> reg;

  explicit Fixture(std::optional<std::vector<std::string>> toolsets, bool readOnly = false) {
    RegistryOptions opts;
    opts.toolsets = std::move(toolsets);
    // No test here reaches the server: the scopes are applied directly.
    reg = NewRegistry(sink, testing::NewClient("https://127.0.0.1:9", "tvat_x", ""), "adm", readOnly,
                      tooldef::ForPlane("adm"), nullptr, opts);
  }
  JSON call(const std::string& tool, const JSON& args, bool wantError = false) {
    auto h = sink->Handler(tool);
    EXPECT_TRUE(h) << tool << " is not registered";
    if (!h) return {};
    auto r = h(base::Context::Background(), args);
    EXPECT_EQ(r.isError, wantError) << r.text;
    if (wantError) return JSON(r.text);
    auto j = base::ParseJSON(r.text);
    EXPECT_TRUE(j) << r.text;
    return j ? *j : JSON{};
  }
};

// The chosen toolsets narrow what the scope admits; core is always in; a scope change
// inside the chosen sets still adds and removes tools.
TEST(RegistryToolsets, ChosenSetsNarrowTheScope) {
  const auto core = setNames({"core"});
  const struct {
    std::string name;
    std::optional<std::vector<std::string>> toolsets;
    std::vector<std::string> perms;
    std::vector<std::string> want;
  } cases[] = {
      {"every set", std::nullopt, kAllPerms, setNames({"core", "certs", "config", "dashboard", "ldap", "notifications",
                                                       "reports", "scripts", "secrets", "shield", "skellig", "users",
                                                       "vfs", "webhooks"})},
      {"users and vfs", std::vector<std::string>{"users", "vfs"}, kAllPerms, setNames({"core", "users", "vfs"})},
      {"users without the Users scope", std::vector<std::string>{"users"}, without(kAllPerms, "Users"), core},
      {"core only (dynamic start)", std::vector<std::string>{}, kAllPerms, core},
      {"notifications need no scope", std::vector<std::string>{"notifications"}, {}, setNames({"core", "notifications"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.toolsets);
    f.reg->Apply(toolsetScope(c.perms));
    EXPECT_EQ(f.reg->Active(), c.want);
  }

  Fixture f(std::vector<std::string>{"users", "webhooks"});
  f.reg->Apply(toolsetScope(kAllPerms));
  f.reg->Apply(toolsetScope(without(kAllPerms, "Webhooks")));
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users"}));
  f.reg->Apply(toolsetScope(kAllPerms));
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users", "webhooks"}));
  auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1], (testing::SinkCall{false, setNames({"webhooks"})}));
  EXPECT_EQ(calls[2], (testing::SinkCall{true, setNames({"webhooks"})}));
}

TEST(RegistryToolsets, StatusCountsWhatTheScopeAdmits) {
  Fixture f(std::vector<std::string>{"users"}, /*readOnly=*/true);
  f.reg->Apply(toolsetScope(without(kAllPerms, "Secrets")));
  std::map<std::string, ToolsetStatus> byName;
  for (const auto& s : f.reg->Toolsets()) byName[s.name] = s;
  ASSERT_EQ(byName.size(), tooldef::ToolsetsOf("adm").size());
  EXPECT_EQ(f.reg->Toolsets().front().name, "core");
  EXPECT_TRUE(byName["core"].enabled);
  EXPECT_TRUE(byName["users"].enabled);
  EXPECT_FALSE(byName["vfs"].enabled);
  EXPECT_EQ(byName["secrets"].admitted, 0u);
  size_t userReads = 0;
  for (const auto& d : tooldef::ForPlane("adm")) userReads += d.Toolset == "users" && d.Kind == "read";
  EXPECT_EQ(byName["users"].admitted, userReads);
  EXPECT_EQ(byName["core"].admitted, 2u);
}

// Dynamic mode: the meta-tools list, describe and enable; enabling registers the admitted
// tools in one batch and later scope changes keep to the enabled sets.
TEST(RegistryToolsets, MetaTools) {
  Fixture f(std::vector<std::string>{});
  f.reg->Apply(toolsetScope(without(kAllPerms, "Secrets")));
  ASSERT_FALSE(f.reg->AddMetaTools());

  const std::regex nameRule("^[a-zA-Z0-9_-]{1,64}$");
  for (const std::string meta : {"list_toolsets", "describe_toolset", "enable_toolsets"}) {
    EXPECT_TRUE(std::regex_match(meta, nameRule));
    for (const auto& d : tooldef::Table()) EXPECT_NE(d.Name, meta);
    auto t = f.sink->Tool(meta);
    EXPECT_FALSE(t.annotations.destructiveHint);
    EXPECT_TRUE(t.annotations.idempotentHint);
    EXPECT_EQ(t.annotations.readOnlyHint, meta != "enable_toolsets");
    ASSERT_TRUE(base::ParseJSON(t.inputSchema));
  }

  JSON listed = f.call("list_toolsets", JSON::object());
  ASSERT_TRUE(listed["toolsets"].is_array());
  EXPECT_EQ(listed["toolsets"][0], (JSON{{"name", "core"},
                                         {"description", "the token's scope and the server's version; always on"},
                                         {"tools", 2},
                                         {"enabled", true}}));

  JSON described = f.call("describe_toolset", {{"name", " VFS "}});
  EXPECT_EQ(described["name"], "vfs");
  EXPECT_EQ(described["enabled"], false);
  EXPECT_EQ(described["tools"].size(), setNames({"vfs"}).size());
  EXPECT_EQ(f.reg->Active(), setNames({"core"})) << "describing enabled something";

  size_t before = f.sink->Calls().size();
  JSON enabled = f.call("enable_toolsets", {{"names", {"users", "secrets", "users"}}});
  EXPECT_EQ(enabled["added"], setNames({"users"}));
  ASSERT_EQ(enabled["enabled"].size(), 2u);
  EXPECT_EQ(enabled["enabled"][0]["tools"], setNames({"users"}).size());
  EXPECT_FALSE(enabled["enabled"][0].contains("note"));
  EXPECT_EQ(enabled["enabled"][1]["tools"], 0);
  EXPECT_EQ(enabled["enabled"][1]["note"],
            "the token's scope admits none of this toolset's tools; they appear if the scope grows");
  auto calls = f.sink->Calls();
  ASSERT_EQ(calls.size(), before + 1);  // one batch, so one list_changed
  EXPECT_EQ(calls.back(), (testing::SinkCall{true, setNames({"users"})}));
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users"}));

  // Enabling again adds nothing; the scope growing brings the enabled secrets in.
  EXPECT_EQ(f.call("enable_toolsets", {{"names", {"users"}}})["added"], JSON::array());
  f.reg->Apply(toolsetScope(kAllPerms));
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users", "secrets"}));
  EXPECT_NE(f.sink->Handler("list_toolsets"), nullptr) << "a scope change removed a meta-tool";

  const struct {
    std::string tool;
    JSON args;
    std::string err;
  } refusals[] = {
      {"enable_toolsets", {{"names", {"users", "vsites"}}},
       "unknown toolset \"vsites\"; the toolsets of plane adm are: " + tooldef::ToolsetNames("adm")},
      {"enable_toolsets", {{"names", "users"}}, "names must be a list of 1 to 32 toolset names, such as [\"core\"]"},
      {"enable_toolsets", {{"names", JSON::array()}}, "names must be a list of 1 to 32 toolset names, such as [\"core\"]"},
      {"enable_toolsets", {{"names", {1}}}, "names must be a list of 1 to 32 toolset names, such as [\"core\"]"},
      {"enable_toolsets", JSON::object(), "names must be a list of 1 to 32 toolset names, such as [\"core\"]"},
      {"describe_toolset", {{"name", 3}}, "name must be a toolset name, such as \"core\""},
      {"describe_toolset", {{"name", "x\ny"}}, "unknown toolset \"x\\ny\"; the toolsets of plane adm are: " +
                                                    tooldef::ToolsetNames("adm")},
      // Members the schemas forbid, and names far too long to echo whole.
      {"list_toolsets", {{"verbose", true}}, "unknown argument \"verbose\": list_toolsets takes no arguments"},
      {"describe_toolset", {{"name", "users"}, {"x", 1}}, "unknown argument \"x\": describe_toolset takes only name"},
      {"enable_toolsets", {{"names", {"vfs"}}, {"force", true}},
       "unknown argument \"force\": enable_toolsets takes only names"},
      {"enable_toolsets", {{"names", {"users"}}, {std::string(70, 'k'), 1}},
       "unknown argument \"" + std::string(64, 'k') + "\"... (70 bytes): enable_toolsets takes only names"},
      {"enable_toolsets", {{"names", {"v" + std::string(3 << 20, 'x')}}},
       "unknown toolset \"v" + std::string(63, 'x') + "\"... (3145729 bytes); the toolsets of plane adm are: " +
           tooldef::ToolsetNames("adm")},
      {"describe_toolset", {{"name", std::string(63, 'e') + "\u00e9"}},
       "unknown toolset \"" + std::string(63, 'e') + "\"... (65 bytes); the toolsets of plane adm are: " +
           tooldef::ToolsetNames("adm")},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    EXPECT_EQ(f.call(r.tool, r.args, true), r.err);
  }
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users", "secrets"})) << "a refused call enabled something";
  JSON tooMany = {{"names", JSON::array()}};
  for (int i = 0; i < 33; ++i) tooMany["names"].push_back("users");
  f.call("enable_toolsets", tooMany, true);
  EXPECT_EQ(f.reg->Active(), setNames({"core", "users", "secrets"})) << "a refused call enabled something";
}

// "all" enables every toolset, as it chooses every toolset in the start-up setting.
TEST(RegistryToolsets, EnableAll) {
  Fixture f(std::vector<std::string>{});
  f.reg->Apply(toolsetScope(kAllPerms));
  ASSERT_FALSE(f.reg->AddMetaTools());
  JSON enabled = f.call("enable_toolsets", {{"names", {"users", " All "}}});
  EXPECT_EQ(enabled["enabled"].size(), tooldef::ToolsetsOf("adm").size());
  EXPECT_EQ(enabled["enabled"][0]["name"], "core");
  Fixture every(std::nullopt);
  every.reg->Apply(toolsetScope(kAllPerms));
  EXPECT_EQ(f.reg->Active(), every.reg->Active());
  for (const auto& s : f.reg->Toolsets()) EXPECT_TRUE(s.enabled) << s.name;
}

}  // namespace
}  // namespace torv::tools
