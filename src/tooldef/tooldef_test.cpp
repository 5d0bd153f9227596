/*
 * Checks the finished tool table as Table and ForPlane return it, not the rows it is built from.
 * Some tests pin totals and sample rows, others hold a rule against every row, and the last looks
 * each route up in the spec document. The checks made row by row set a SCOPED_TRACE, so a failure
 * names the row it is about. Adding, removing or reclassifying a tool means changing the pinned
 * numbers here as well.
 */
#include "tooldef/tooldef.h"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "spec/load.h"

namespace torv::tooldef {
namespace {

// A missing row is reported as a nonfatal failure and answered with an empty ToolDef, so callers
// need no null check and the test runs on. The empty object is static because a reference to it is
// returned.
const ToolDef& row(std::string_view plane, std::string_view name) {
  for (const auto& def : Table()) {
    if (def.Plane == plane && def.Name == name) return def;
  }
  ADD_FAILURE() << "no row " << plane << " " << name;
  static const ToolDef none;
  return none;
}

bool in(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::ranges::find(set, s) != set.end();
}

// Pins totals that overlap, so one change to the table shows up in several of them. A new
// confirmed write by POST on adm raises the size, the write, adm and "write POST" counts and
// confirm by one each.
TEST(TableTest, Counts) {
  const auto& t = Table();
  ASSERT_EQ(t.size(), 205u);
  std::map<std::string, int> kinds, planes, methodsByKind;
  int confirm = 0, body = 0, getPath = 0, dryRun = 0, ifMatch = 0, idem = 0;
  std::map<std::string, int> namesSeen;
  for (const auto& d : t) {
    ++kinds[d.Kind];
    ++planes[d.Plane];
    ++methodsByKind[d.Kind + " " + d.Method];
    ++namesSeen[d.Name];
    // A bool adds as 0 or 1, so these sums count the rows that have the flag set.
    confirm += d.Confirm;
    body += d.HasBody;
    getPath += !d.GetPath.empty();
    dryRun += d.DryRun;
    ifMatch += d.IfMatch;
    idem += d.Idempotency;
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"read", 90}, {"write", 69}, {"destructive", 23}, {"service", 23}}));
  EXPECT_EQ(planes, (std::map<std::string, int>{{"adm", 114}, {"sa", 91}}));
  EXPECT_EQ(methodsByKind, (std::map<std::string, int>{{"read GET", 90},
                                                        {"write POST", 35},
                                                        {"write PATCH", 18},
                                                        {"write PUT", 16},
                                                        {"destructive DELETE", 23},
                                                        {"service POST", 12},
                                                        {"service GET", 6},
                                                        {"service DELETE", 5}}));
  // 69 writes, 23 destructive and 23 service rows make 115; less the fifteen that need no
  // confirmation, 100 remain.
  EXPECT_EQ(confirm, 100);
  EXPECT_EQ(body, 70);
  EXPECT_EQ(getPath, 62);
  EXPECT_EQ(dryRun, 43);
  EXPECT_EQ(ifMatch, 31);
  EXPECT_EQ(idem, 12);
  // Counts the names used twice, once on each plane. 205 rows with 34 shared names leave 171
  // different ones.
  EXPECT_EQ(std::ranges::count(namesSeen, 2, &std::pair<const std::string, int>::second), 34);

  std::map<std::string, int> perms;
  for (const auto& d : t) ++perms[d.Plane + " " + d.Perm];
  // A row with an empty Perm gets a key that ends in the space, as in "adm "; all 91 sa rows are
  // of that sort.
  EXPECT_EQ(perms, (std::map<std::string, int>{{"adm ", 9},           {"adm CertsAndKeys", 22}, {"adm Users", 16},
                                                {"adm SrvConfig", 12},  {"adm Shield", 11},       {"adm VFS", 8},
                                                {"adm LDAP", 7},        {"adm Webhooks", 7},      {"adm Dashboard", 7},
                                                {"adm Scripts", 6},     {"adm Reports", 5},       {"adm Secrets", 3},
                                                {"adm Skellig", 1},     {"sa ", 91}}));
}

TEST(TableTest, SortedByPlaneThenName) {
  const auto& t = Table();
  for (size_t i = 1; i < t.size(); ++i) {
    SCOPED_TRACE(t[i].Name);
    auto key = [](const ToolDef& d) { return std::pair(d.Plane == "adm" ? 0 : 1, d.Name); };
    // Strictly less, so the test also rules out two rows with the same plane and name, the pair by
    // which rows are looked up.
    EXPECT_LT(key(t[i - 1]), key(t[i]));
  }
}

// The rules every row obeys. One more, that a row's input schema has exactly its path and
// query parameters, "body" and "confirm" as properties, is checked on the schema files in
// SchemaGenTest.PropertiesFollowTheRow.
TEST(TableTest, RowRules) {
  for (const auto& d : Table()) {
    SCOPED_TRACE(d.Plane + " " + d.Name);
    // Path, path parameters and schema file follow from the plane and the name.
    EXPECT_TRUE(d.Plane == "adm" || d.Plane == "sa");
    EXPECT_TRUE(d.Path.starts_with("/" + d.Plane + "/"));
    EXPECT_EQ(d.Schema, d.Plane + "_" + d.Name + ".json");
    std::vector<std::string> braces;
    // Works the names out again without braceNames. An unclosed brace makes the two differ: for
    // "{id" this loop takes the rest of the path, id, while braceNames stops without a name.
    for (size_t open = d.Path.find('{'); open != std::string::npos; open = d.Path.find('{', open + 1)) {
      braces.push_back(d.Path.substr(open + 1, d.Path.find('}', open) - open - 1));
    }
    EXPECT_EQ(d.PathParams, braces);
    // The kind fixes the method of reads and deletes, and reads carry no flags.
    EXPECT_TRUE(in(d.Kind, {"read", "write", "service", "destructive"}));
    EXPECT_EQ(d.Writes(), d.Kind != "read");
    if (d.Kind == "read") {
      EXPECT_EQ(d.Method, "GET");
      EXPECT_FALSE(d.HasBody || d.DryRun || d.IfMatch || d.Idempotency || d.Confirm);
      EXPECT_EQ(d.GetPath, "");
    }
    if (d.Kind == "destructive") {
      EXPECT_EQ(d.Method, "DELETE");
    }
    // Every write is confirmed but for the fifteen that only test, check or acknowledge.
    bool unconfirmed = in(d.Name, {"acknowledge_all_notifications", "acknowledge_notification", "check_acme_readiness",
                                   "test_acme", "test_smtp_settings", "test_webhook"}) ||
                       (d.Plane == "adm" && in(d.Name, {"test_ldap_settings", "test_user_sso_provider"})) ||
                       (d.Plane == "sa" && d.Name == "check_for_update");
    // Equality works both ways: a listed row that asks for confirmation fails, and so does an
    // unlisted write that doesn't.
    EXPECT_EQ(d.Confirm, d.Writes() && !unconfirmed);
    // Dry run, If-Match and the idempotency key come only with confirmation; If-Match only
    // on PUT, PATCH and DELETE and always with a dry run, the key only on POST.
    if (d.DryRun || d.IfMatch || d.Idempotency) {
      EXPECT_TRUE(d.Confirm);
    }
    if (d.IfMatch) {
      EXPECT_TRUE(in(d.Method, {"PUT", "PATCH", "DELETE"}));
      EXPECT_TRUE(d.DryRun);
    }
    if (d.Idempotency) {
      EXPECT_EQ(d.Method, "POST");
    }
    // An If-Match row reads its ETag from its own path; apply_site_config_mode from the whole
    // site configuration it changes.
    if (d.IfMatch) {
      EXPECT_EQ(d.GetPath, d.Name == "apply_site_config_mode" ? "/adm/srvconfig" : d.Path);
    }
    // A GET sends no body.
    if (d.Method == "GET") {
      // Reads are covered above; this adds the six service rows that use GET.
      EXPECT_FALSE(d.HasBody);
    }
    if (!d.GetPath.empty()) {
      EXPECT_TRUE(d.GetPath.starts_with("/" + d.Plane + "/"));
    }
    EXPECT_TRUE(d.Description.ends_with('.'));
  }
}

// RowRules looks only at rows that exist, so it would not notice one of these vanishing; comparing
// the whole set does. Six names on both planes make 12, two more on adm and one on sa make 15.
TEST(TableTest, FifteenWritesWithoutConfirm) {
  std::set<std::string> got;
  for (const auto& d : Table()) {
    if (d.Writes() && !d.Confirm) got.insert(d.Plane + " " + d.Name);
  }
  EXPECT_EQ(got, (std::set<std::string>{
                     "adm acknowledge_all_notifications", "adm acknowledge_notification", "adm check_acme_readiness",
                     "adm test_acme", "adm test_smtp_settings", "adm test_webhook", "adm test_ldap_settings",
                     "adm test_user_sso_provider", "sa acknowledge_all_notifications", "sa acknowledge_notification",
                     "sa check_acme_readiness", "sa test_acme", "sa test_smtp_settings", "sa test_webhook",
                     "sa check_for_update"}));
}

TEST(TableTest, Rows) {
  const auto& d = row("adm", "list_shield_bans");
  EXPECT_EQ(d.QueryParams, (std::vector<std::string>{"offset", "limit", "order", "sort", "filter"}));
  EXPECT_EQ(d.Perm, "Shield");
  const auto& k = row("adm", "revoke_user_app_password");
  EXPECT_EQ(k.PathParams, (std::vector<std::string>{"id", "appPasswordID"}));
  EXPECT_EQ(k.GetPath, "/adm/users/{id}/app-passwords");
  const auto& s = row("sa", "start_vsite");
  // A service row can change state through a GET, which is why Writes goes by Kind and not by
  // Method.
  EXPECT_EQ(s.Method, "GET");
  EXPECT_TRUE(s.Writes());
  EXPECT_TRUE(s.Confirm);
  const auto& b = row("adm", "delete_shield_ban");
  // A GetPath equal to Path doesn't imply If-Match; that flag is set on its own.
  EXPECT_EQ(b.GetPath, b.Path);
  EXPECT_FALSE(b.IfMatch);
  EXPECT_EQ(row("sa", "list_webhooks").Schema, "sa_list_webhooks.json");
  EXPECT_EQ(row("adm", "list_webhooks").Schema, "adm_list_webhooks.json");
}

// The cases take describe through its branches: delete_user gets the Destructive prefix and the
// dry run text, terminate_all_sessions the plain two step text followed by the service sentence,
// list_users the paging advice, and list_secret_names nothing but its lead. Whole texts are
// compared, so order and spacing count.
TEST(TableTest, Descriptions) {
  struct Case {
    std::string_view plane, name, want;
  } cases[] = {
      {"adm", "delete_user",
       "Destructive. Delete a user by ID. Two step: a call without confirm returns a preview (a server side dry run, "
       "nothing persisted) and a confirmToken; the same call with confirm applies it."},
      {"adm", "terminate_all_sessions",
       "Close all the active sessions. Two step: a call without confirm returns a preview and a confirmToken; the same "
       "call with confirm applies it. Service action: needs the serviceActions scope of the token."},
      {"adm", "list_users", "Retrieves all users of a virtual site. Paged: use limit and offset on large collections."},
      {"sa", "list_notifications",
       "List the server notifications, newest first. Paged: use limit and offset on large collections."},
      {"adm", "list_secret_names", "The names of the stored secrets, never their values."},
      {"sa", "acknowledge_all_notifications", "Mark all notifications as \"read\"."},
      {"adm", "replace_user",
       "Replace a user account whole; prefer update_user for a partial change. Two step: a call without confirm returns "
       "a preview (a server side dry run, nothing persisted) and a confirmToken; the same call with confirm applies it."},
      {"adm", "get_token_scope", "The plane, site, owner and effective scopes of the token this adapter runs with."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row(c.plane, c.name).Description, c.want);
  }
  for (std::string_view twin : {"user", "vfs", "script", "site_config"}) {
    EXPECT_NE(row("adm", "replace_" + std::string(twin)).Description.find("prefer update_" + std::string(twin)),
              std::string::npos);
  }
  for (std::string_view twin : {"vsite", "global_config"}) {
    EXPECT_NE(row("sa", "replace_" + std::string(twin)).Description.find("prefer update_" + std::string(twin)),
              std::string::npos);
  }
}

TEST(ForPlaneTest, Planes) {
  for (std::string_view plane : {"adm", "sa"}) {
    auto rows = ForPlane(plane);
    EXPECT_EQ(rows.size(), plane == "adm" ? 114u : 91u);
    EXPECT_TRUE(std::ranges::is_sorted(rows, {}, &ToolDef::Name));
    EXPECT_TRUE(std::ranges::all_of(rows, [&](const ToolDef& d) { return d.Plane == plane; }));
  }
  // Planes are matched whole: a longer word that starts with adm finds nothing, and neither does
  // empty text.
  EXPECT_TRUE(ForPlane("admin").empty());
  EXPECT_TRUE(ForPlane("").empty());
}

// Ties the table to the spec document: method and path must lead to an operation with the same ID
// and plane, and a GetPath must itself be a GET route.
TEST(TableTest, RoutesInPinnedDocument) {
  auto doc = spec::Load();
  ASSERT_TRUE(doc) << doc.error().Text();
  for (const auto& d : Table()) {
    SCOPED_TRACE(d.Plane + " " + d.Name);
    const auto* op = (*doc)->ByRoute(d.Method, d.Path);
    // Fatal, since op is dereferenced next; the first unknown route ends the test and later rows
    // go unchecked.
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->ID, d.OperationID);
    EXPECT_EQ(op->Plane(), d.Plane);
    if (!d.GetPath.empty()) {
      EXPECT_NE((*doc)->ByRoute("GET", d.GetPath), nullptr);
    }
  }
}

}  // namespace
}  // namespace torv::tooldef
