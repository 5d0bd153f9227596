#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tooldef/tooldef.h"
#include "tools/scopes.h"

namespace torv::tools {
namespace {

using tooldef::ToolDef;

// tableNames is the names of the rows of `plane` that `keep` selects, in table order.
template <class Pred>
std::vector<std::string> tableNames(std::string_view plane, Pred keep) {
  std::vector<std::string> out;
  for (const auto& d : tooldef::Table()) {
    if (d.Plane == plane && keep(d)) out.push_back(d.Name);
  }
  return out;
}

std::vector<std::string> admitted(const Scope& s, bool readOnly) {
  std::vector<std::string> out;
  for (const auto& d : s.Allowed(tooldef::Table(), readOnly)) out.push_back(d.Name);
  return out;
}

// Names repeat across the planes, so a row is found by both.
bool admits(const Scope& s, bool readOnly, std::string_view plane, std::string_view name) {
  for (const auto& d : tooldef::Table()) {
    if (d.Plane == plane && d.Name == name) return s.Allows(readOnly, d);
  }
  ADD_FAILURE() << "no row " << plane << " " << name;
  return false;
}

TEST(AllowsTableTest, SuperAdminTokens) {
  Scope sa;
  sa.Plane = "sa";
  sa.ServiceActions = true;
  auto all = [](const ToolDef&) { return true; };
  auto reads = [](const ToolDef& d) { return d.Kind == "read"; };
  auto notService = [](const ToolDef& d) { return d.Kind != "service"; };

  EXPECT_EQ(admitted(sa, false), tableNames("sa", all));
  EXPECT_EQ(admitted(sa, true), tableNames("sa", reads));
  Scope noService = sa;
  noService.ServiceActions = false;
  EXPECT_EQ(admitted(noService, false), tableNames("sa", notService));
  EXPECT_LT(tableNames("sa", notService).size(), tableNames("sa", all).size());
  Scope ro = sa;
  ro.ReadOnly = true;
  EXPECT_EQ(admitted(ro, false), tableNames("sa", reads));
}

TEST(AllowsTableTest, AdminTokens) {
  std::set<std::string> perms;
  for (const auto& d : tooldef::Table()) {
    if (!d.Perm.empty()) perms.insert(d.Perm);
  }
  Scope full;
  full.Plane = "admin";
  full.Edit.assign(perms.begin(), perms.end());
  full.ServiceActions = true;
  auto all = [](const ToolDef&) { return true; };
  auto reads = [](const ToolDef& d) { return d.Kind == "read"; };
  EXPECT_EQ(admitted(full, false), tableNames("adm", all));
  EXPECT_EQ(admitted(full, true), tableNames("adm", reads));
  Scope viewAll = full;
  viewAll.View = viewAll.Edit;
  viewAll.Edit.clear();
  EXPECT_EQ(admitted(viewAll, false),
            tableNames("adm", [](const ToolDef& d) { return d.Kind == "read" || (d.Perm.empty() && d.Kind != "service"); }));

  Scope editUsers;
  editUsers.Plane = "admin";
  editUsers.Edit = {"Users"};
  Scope viewUsers;
  viewUsers.Plane = "admin";
  viewUsers.View = {"Users"};
  Scope renewer;  // an Admin service row needs ServiceActions and its Perm in Edit
  renewer.Plane = "admin";
  renewer.Edit = {"CertsAndKeys"};
  Scope lower;
  lower.Plane = "admin";
  lower.View = {"users"};
  lower.Edit = {"users"};
  struct Case {
    const char* name;
    const Scope& scope;
    bool readOnly;
    const char* plane;
    const char* tool;
    bool want;
  };
  const Case cases[] = {
      {"edit admits read", editUsers, false, "adm", "get_user", true},
      {"edit admits write", editUsers, false, "adm", "update_user", true},
      {"view admits read", viewUsers, false, "adm", "get_user", true},
      {"view does not admit write", viewUsers, false, "adm", "update_user", false},
      {"empty perm write", viewUsers, false, "adm", "acknowledge_notification", true},
      {"empty perm write, adapter read-only", viewUsers, true, "adm", "acknowledge_notification", false},
      {"case-sensitive perm", lower, false, "adm", "get_user", false},
      {"admin service without service actions", renewer, false, "adm", "renew_acme_certificates", false},
      {"admin token, sa row", full, false, "sa", "apply_update", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admits(c.scope, c.readOnly, c.plane, c.tool), c.want);
  }
}

TEST(AllowsTableTest, OtherPlaneNeverAdmitted) {
  Scope sa;
  sa.Plane = "sa";
  sa.ServiceActions = true;
  Scope adm;
  adm.Plane = "admin";
  adm.ServiceActions = true;
  for (const auto& d : tooldef::Table()) {
    SCOPED_TRACE(d.Name);
    ASSERT_TRUE(d.Kind == "read" || d.Kind == "write" || d.Kind == "service" || d.Kind == "destructive");
    const Scope& other = d.Plane == "adm" ? sa : adm;
    EXPECT_FALSE(other.Allows(false, d));
  }
}

}  // namespace
}  // namespace torv::tools
