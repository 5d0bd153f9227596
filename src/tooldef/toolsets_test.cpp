#include "tooldef/toolsets.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "tooldef/tooldef.h"

namespace torv::tooldef {
namespace {

// Every catalogue row is in exactly one toolset of its own plane, every member row names a
// catalogue row, and core holds just the two always-useful reads.
TEST(ToolsetsTest, EveryRowInExactlyOneToolset) {
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const auto& m : internal::Members()) {
    ++seen[{std::string(m.plane), std::string(m.tool)}];
    auto sets = ToolsetsOf(m.plane);
    EXPECT_TRUE(std::ranges::any_of(sets, [&](const Toolset& s) { return s.Name == m.toolset; }))
        << m.plane << " " << m.tool << " is in the undeclared toolset " << m.toolset;
  }
  std::set<std::pair<std::string, std::string>> rows;
  for (const auto& def : Table()) {
    rows.insert({def.Plane, def.Name});
    EXPECT_EQ((seen[{def.Plane, def.Name}]), 1) << def.Plane << " " << def.Name;
    EXPECT_EQ(def.Toolset, ToolsetOf(def.Plane, def.Name));
    EXPECT_FALSE(def.Toolset.empty()) << def.Plane << " " << def.Name;
  }
  for (const auto& [key, n] : seen) EXPECT_TRUE(rows.contains(key)) << key.first << " " << key.second << " is not a row";

  for (std::string_view plane : {"adm", "sa"}) {
    auto sets = ToolsetsOf(plane);
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.front().Name, CoreToolset);
    std::set<std::string_view> names;
    std::map<std::string_view, int> sizes;
    for (const auto& def : ForPlane(plane)) ++sizes[ToolsetOf(plane, def.Name)];
    for (const auto& s : sets) {
      EXPECT_TRUE(names.insert(s.Name).second) << "toolset " << s.Name << " declared twice";
      EXPECT_NE(s.Name, AllToolsets);
      EXPECT_GT(sizes[s.Name], 0) << "toolset " << s.Name << " of " << plane << " is empty";
      EXPECT_FALSE(s.Description.empty());
    }
    std::set<std::string> core;
    for (const auto& def : ForPlane(plane)) {
      if (def.Toolset == CoreToolset) core.insert(def.Name);
    }
    EXPECT_EQ(core, (std::set<std::string>{"get_server_info", "get_token_scope"})) << plane;
  }
}

// On the Admin plane a toolset never mixes permission objects, so the scope admits a set
// as a whole.
TEST(ToolsetsTest, AdminToolsetsFollowPermissionObjects) {
  std::map<std::string, std::set<std::string>> perms;
  for (const auto& def : ForPlane("adm")) {
    if (!def.Perm.empty()) perms[def.Toolset].insert(def.Perm);
  }
  for (const auto& [set, p] : perms) EXPECT_EQ(p.size(), 1u) << set;
}

TEST(ToolsetsTest, Parse) {
  const std::string admNames = "core, certs, config, dashboard, ldap, notifications, reports, scripts, secrets, shield, "
                               "skellig, users, vfs, webhooks (or all)";
  struct Case {
    std::string plane, text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"adm", "users", {"users"}, ""},
      {"adm", " Users , vfs,users,", {"users", "vfs"}, ""},
      {"adm", "all", {}, ""},
      {"adm", "users,ALL", {}, ""},
      {"adm", "core", {"core"}, ""},
      {"sa", "vsites,cluster", {"vsites", "cluster"}, ""},
      {"adm", "vsites", {}, "unknown toolset \"vsites\"; the toolsets of plane adm are: " + admNames},
      {"sa", "users", {}, "unknown toolset \"users\"; the toolsets of plane sa are: "},
      {"adm", " , ", {}, "no toolset named; the toolsets of plane adm are: " + admNames},
      {"adm", "", {}, "no toolset named"},
  };
  for (const auto& c : cases) {
    auto got = ParseToolsets(c.plane, c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().Text().starts_with(c.err)) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace torv::tooldef
