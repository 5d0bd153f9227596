#include "tools/scopes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/errors.h"
#include "support/test_server.h"

namespace torv::tools {
namespace {

using tooldef::ToolDef;

TEST(DecodeScopeTest, Members) {
  auto s = decodeScope(R"({
    "tokenId": "tok-1", "NAME": "ci", "Plane": "admin", "vsite": "acme", "owner": "ops",
    "readonly": true, "view": ["Users", null], "EDIT": [], "serviceActions": false,
    "expiresAt": "2026-12-31T23:59:59.5+01:00", "unknown": {"x": [1, 2]}, "secret": 5
  })");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(s->TokenID, "tok-1");
  EXPECT_EQ(s->Name, "ci");
  EXPECT_EQ(s->Plane, "admin");
  EXPECT_EQ(s->PlanePath(), "adm");
  EXPECT_EQ(s->VSite, "acme");
  EXPECT_EQ(s->Owner, "ops");
  EXPECT_TRUE(s->ReadOnly);
  EXPECT_EQ(s->View, (std::vector<std::string>{"Users", ""}));
  EXPECT_TRUE(s->Edit.empty());
  EXPECT_FALSE(s->ServiceActions);
  EXPECT_EQ(s->ExpiresAt.RFC3339(), "2026-12-31T23:59:59+01:00");
  EXPECT_EQ(s->ExpiresAt.UnixSeconds, 1798757999);
  EXPECT_EQ(s->ExpiresAt.Nanos, 500000000);

  auto empty = decodeScope(R"({"plane": null, "view": null, "expiresAt": null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Plane, "");
  EXPECT_TRUE(empty->ExpiresAt.IsZero());
  EXPECT_EQ(empty->ExpiresAt.RFC3339(), "0001-01-01T00:00:00Z");
}

TEST(DecodeScopeTest, NamesDifferingOnlyInCase) {
  struct Case {
    const char* json;
    const char* plane;
  };
  const Case cases[] = {
      {R"({"PLANE": "x", "plane": "sa", "Plane": "y"})", "sa"},  // the exact spelling wins
      {R"({"Plane": "y", "PLANE": "x"})", "y"},                  // else the last in byte order
      {R"({"plane": "sa", "PLANE": null})", "sa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = decodeScope(c.json);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    EXPECT_EQ(s->Plane, c.plane);
  }
}

TEST(DecodeScopeTest, WrongShapes) {
  struct Case {
    const char* json;
    const char* want;  // whole text, or nullptr when only a failure is required
  };
  const Case cases[] = {
      {"", nullptr},
      {"<html>502</html>", nullptr},
      {R"({"plane":"sa")", nullptr},
      {"null", "the answer is a JSON null, not an object"},
      {"[]", "the answer is a JSON list, not an object"},
      {R"("sa")", "the answer is a JSON string, not an object"},
      {"42", "the answer is a JSON number, not an object"},
      {R"({"name": 1})", R"(the member "name" holds a number where a string belongs)"},
      {R"({"Plane": ["sa"]})", R"(the member "plane" holds a list where a string belongs)"},
      {R"({"readOnly": "true"})", R"(the member "readOnly" holds a string where a boolean belongs)"},
      {R"({"serviceActions": 1})", R"(the member "serviceActions" holds a number where a boolean belongs)"},
      {R"({"view": "Users"})", R"(the member "view" holds a string where a list of strings belongs)"},
      {R"({"edit": ["Users", 3]})", R"(the member "edit" holds a number where a string element belongs)"},
      {R"({"edit": [["Users"]]})", R"(the member "edit" holds a list where a string element belongs)"},
      {R"({"expiresAt": 1798757999})", R"(the member "expiresAt" holds a number where a date-time string belongs)"},
      {R"({"expiresAt": "tomorrow"})", R"(the member "expiresAt": not an RFC 3339 date-time: "tomorrow")"},
      {R"({"plane": "sa", "PLANE": 1})", R"(the member "plane" holds a number where a string belongs)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = decodeScope(c.json);
    ASSERT_FALSE(s.has_value());
    if (c.want) {
      EXPECT_EQ(s.error().Text(), c.want);
    }
  }
}

TEST(ParseRFC3339Test, Forms) {
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
    int64_t unix = 0;
  };
  const Case cases[] = {
      {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59Z", 1798761599},
      {"2026-12-31T23:59:59.123456789123Z", "2026-12-31T23:59:59Z", 1798761599},
      {"2027-01-01T01:29:59+01:30", "2027-01-01T01:29:59+01:30", 1798761599},
      {"2026-12-31T20:59:59-03:00", "2026-12-31T20:59:59-03:00", 1798761599},
      {"2026-12-31T23:59:59+00:00", "2026-12-31T23:59:59Z", 1798761599},
      {"2026-12-31T23:59:59-00:00", "2026-12-31T23:59:59Z", 1798761599},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", DateTime::kZeroUnix},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00", -62167221000},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2026-13-01T00:00:00Z", nullptr},
      {"2026-12-31T24:00:00Z", nullptr},
      {"2026-12-31T23:60:00Z", nullptr},
      {"2026-12-31T23:59:60Z", nullptr},
      {"2026-12-31t23:59:59Z", nullptr},
      {"2026-12-31T23:59:59z", nullptr},
      {"2026-12-31 23:59:59Z", nullptr},
      {"2026-12-31T23:59:59", nullptr},
      {"2026-12-31T23:59:59.Z", nullptr},
      {"2026-12-31T23:59:59+24:00", nullptr},
      {"2026-12-31T23:59:59+01:60", nullptr},
      {"2026-12-31T23:59:59+0100", nullptr},
      {"2026-12-31T23:59:59Z ", nullptr},
      {"+2026-12-31T23:59:59Z", nullptr},
      {"2026-1-31T23:59:59Z", nullptr},
      {"２０２６-12-31T23:59:59Z", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parseRFC3339(c.text);
    if (!c.printed) {
      ASSERT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    EXPECT_EQ(t->RFC3339(), c.printed);
    EXPECT_EQ(t->UnixSeconds, c.unix);
  }
}

ToolDef row(std::string name, std::string kind, std::string plane, std::string perm) {
  ToolDef d;
  d.Name = std::move(name);
  d.Kind = std::move(kind);
  d.Plane = std::move(plane);
  d.Perm = std::move(perm);
  return d;
}

TEST(AllowsTest, Rule) {
  const ToolDef getUser = row("get_user", "read", "adm", "Users");
  const ToolDef updateUser = row("update_user", "write", "adm", "Users");
  const ToolDef deleteUser = row("delete_user", "destructive", "adm", "Users");
  const ToolDef ack = row("acknowledge_notification", "write", "adm", "");
  const ToolDef dashboard = row("get_dashboard_stats", "read", "adm", "");
  const ToolDef restartAdm = row("restart_site", "service", "adm", "SrvConfig");
  const ToolDef listSites = row("list_vsites", "read", "sa", "");
  const ToolDef addSite = row("add_vsite", "write", "sa", "SrvConfig");
  const ToolDef restart = row("restart_service", "service", "sa", "");
  const ToolDef odd = row("odd", "Read", "sa", "");

  Scope users;  // Admin token, Users in Edit only
  users.Plane = "admin";
  users.Edit = {"Users"};
  Scope viewer = users;  // Users in View only
  viewer.View = {"Users"};
  viewer.Edit.clear();
  Scope lower = users;  // the same object name in another case
  lower.View = {"users"};
  lower.Edit = {"users"};
  Scope admRO = users;
  admRO.ReadOnly = true;
  Scope admService = users;
  admService.Edit = {"SrvConfig"};
  admService.ServiceActions = true;
  Scope sa;
  sa.Plane = "sa";
  sa.ServiceActions = true;
  sa.View = {"Nothing"};  // never consulted on the SuperAdmin plane
  Scope saNoService = sa;
  saNoService.ServiceActions = false;
  Scope saRO = sa;
  saRO.ReadOnly = true;
  Scope foreign;
  foreign.Plane = "Admin";

  struct Case {
    const char* name;
    const Scope& scope;
    bool readOnly;
    const ToolDef& def;
    bool want;
  };
  const Case cases[] = {
      {"edit admits reads", users, false, getUser, true},
      {"edit admits writes", users, false, updateUser, true},
      {"edit admits destructive", users, false, deleteUser, true},
      {"view admits reads", viewer, false, getUser, true},
      {"view does not admit writes", viewer, false, updateUser, false},
      {"empty perm write", viewer, false, ack, true},
      {"empty perm read", viewer, false, dashboard, true},
      {"perm case differs, read", lower, false, getUser, false},
      {"perm case differs, write", lower, false, updateUser, false},
      {"adapter read-only keeps reads", users, true, getUser, true},
      {"adapter read-only, write", users, true, updateUser, false},
      {"adapter read-only, empty perm write", users, true, ack, false},
      {"token read-only keeps reads", admRO, false, getUser, true},
      {"token read-only, write", admRO, false, updateUser, false},
      {"token read-only, empty perm write", admRO, false, ack, false},
      {"admin service with edit", admService, false, restartAdm, true},
      {"admin service without edit", users, false, restartAdm, false},
      {"admin token, sa row", users, false, listSites, false},
      {"sa read", sa, false, listSites, true},
      {"sa write", sa, false, addSite, true},
      {"sa service", sa, false, restart, true},
      {"sa without service actions", saNoService, false, restart, false},
      {"sa without service actions, write", saNoService, false, addSite, true},
      {"sa read-only, read", saRO, false, listSites, true},
      {"sa read-only, write", saRO, false, addSite, false},
      {"sa read-only, service", saRO, false, restart, false},
      {"adapter read-only, sa service", sa, true, restart, false},
      {"sa token, adm row", sa, false, dashboard, false},
      {"unknown kind", sa, false, odd, false},
      {"plane in another case", foreign, false, dashboard, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.scope.Allows(c.readOnly, c.def), c.want);
  }

  const std::vector<ToolDef> rows = {getUser, listSites, updateUser, ack, restartAdm, deleteUser};
  std::vector<std::string> names;
  for (const auto& d : users.Allowed(rows, false)) names.push_back(d.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"get_user", "update_user", "acknowledge_notification", "delete_user"}));
  EXPECT_EQ(users.Allowed(rows, true).size(), 1u);
}

TEST(GoQuoteTest, Escapes) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"sa", R"("sa")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"\xff|\xc3|\xed\xa0\x80", R"("\xff|\xc3|\xed\xa0\x80")"},
      {"\xc2\x85\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf\xee\x80\x80", R"("\u0085\u00a0\u2028\ufeff\ue000")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(goQuote(c.in), c.want);
  }
}

// FetchScopeTest talks to a real HTTPS server on loopback that trusts nothing but its own
// test authority.
class FetchScopeTest : public ::testing::Test {
 protected:
  testsupport::TestServer server;
  std::shared_ptr<const client::Client> api = newClient(server.URL());

  static std::shared_ptr<const client::Client> newClient(const std::string& url) {
    auto c = client::New(url, "tok-secret", "torv-mcp-test", testsupport::SharedPKI().CAFile(), false,
                         std::chrono::seconds(10));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  void answer(int status, std::string body, std::string type = "application/json") {
    server.SetHandler([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
};

TEST_F(FetchScopeTest, AdminMapsToAdm) {
  answer(200, R"({"tokenId":"t1","name":"ci","plane":"admin","vsite":"acme","owner":"ops","edit":["Users"],)"
              R"("expiresAt":"2026-12-31T23:59:59Z"})");
  auto s = FetchScope(base::Context::Background(), *api, "adm");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ((*s)->Plane, "admin");
  EXPECT_EQ((*s)->PlanePath(), "adm");
  EXPECT_EQ((*s)->Edit, std::vector<std::string>{"Users"});
  auto req = server.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/adm/automation-tokens/self");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-secret");
  EXPECT_EQ(req.body, "");

  answer(200, R"({"plane":"sa"})");
  s = FetchScope(base::Context::Background(), *api, "sa");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(server.Last().target, "/api/v1/sa/automation-tokens/self");
}

TEST_F(FetchScopeTest, Refusals) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* plane;
    const char* want;
  };
  const Case cases[] = {
      {"other plane", 200, R"({"plane":"sa"})", "adm",
       R"(the server says the token belongs to plane "sa", the adapter was started for "adm")"},
      {"admin for sa", 200, R"({"plane":"admin"})", "sa",
       R"(the server says the token belongs to plane "admin", the adapter was started for "sa")"},
      {"no plane", 200, "{}", "adm", R"(the server says the token belongs to plane "", the adapter was started for "adm")"},
      {"odd plane", 200, R"({"plane":"a\"d\nm"})", "adm",
       R"(the server says the token belongs to plane "a\"d\nm", the adapter was started for "adm")"},
      {"list", 200, "[1]", "adm", "reading the token scope: the answer is a JSON list, not an object"},
      {"wrong member", 200, R"({"plane":"admin","readOnly":"no"})", "adm",
       R"(reading the token scope: the member "readOnly" holds a string where a boolean belongs)"},
      {"bad expiry", 200, R"({"plane":"admin","expiresAt":"2026-12-31"})", "adm",
       R"(reading the token scope: the member "expiresAt": not an RFC 3339 date-time: "2026-12-31")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto s = FetchScope(base::Context::Background(), *api, c.plane);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Text(), c.want);
  }

  // A body that is not JSON at all keeps the reader's own complaint as the cause.
  answer(200, "<html>gateway</html>", "text/html");
  auto s = FetchScope(base::Context::Background(), *api, "adm");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Text().starts_with("reading the token scope: ")) << s.error().Text();
  EXPECT_TRUE(static_cast<bool>(s.error().Unwrap()));
}

TEST_F(FetchScopeTest, ClientErrorsPassUnchanged) {
  answer(401, R"({"message":"token expired","messageCode":"AUTH_EXPIRED"})");
  auto s = FetchScope(base::Context::Background(), *api, "adm");
  ASSERT_FALSE(s.has_value());
  const client::APIError* api401 = client::AsAPIError(s.error());
  ASSERT_NE(api401, nullptr);
  EXPECT_EQ(api401->Status, 401);
  EXPECT_EQ(s.error().Text(), api401->Error());
  EXPECT_EQ(s.error().Text().find("tok-secret"), std::string::npos);

  auto dead = newClient("https://127.0.0.1:" + std::to_string(testsupport::DeadPort()));
  s = FetchScope(base::Context::Background(), *dead, "adm");
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(base::As<client::TransportError>(s.error()), nullptr) << s.error().Text();
  EXPECT_EQ(s.error().Text().find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace torv::tools
