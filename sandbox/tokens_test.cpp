/*
 * Tests the admission rule, the parsing of tokens.json and the time functions. Admit is driven by
 * a table of tokens, routes and expected denials. The default document is fed back through
 * ParseTokens, which checks writer and reader against each other, and malformed documents must be
 * refused.
 */
#include <gtest/gtest.h>

#include <set>

#include "sandbox/tokens.h"

namespace torv::sandbox {
namespace {

// Sets only the fields that Admit reads; the token text, the site and the expiry keep their
// defaults.
Token tok(std::string plane, bool readOnly, std::vector<std::string> view, std::vector<std::string> edit, bool service) {
  Token t;
  t.plane = std::move(plane);
  t.readOnly = readOnly;
  t.view = std::move(view);
  t.edit = std::move(edit);
  t.serviceActions = service;
  return t;
}

TEST(TokensTest, Admit) {
  Token sa = tok("sa", false, {}, {}, true);
  Token saRO = tok("sa", true, {}, {}, false);
  Token adm = tok("admin", false, {"Users"}, {"VFS"}, false);
  Token admSvc = tok("admin", false, {}, {"Dashboard"}, true);
  // Each row is one call of Admit with the denial it must give, and between them the rows produce
  // every Denial value.
  struct Case {
    const Token* t;
    const char* plane;
    RouteKind kind;
    const char* perm;
    bool forbidden;
    Denial want;
  } cases[] = {
      {&sa, "sa", RouteKind::Read, "", false, Denial::None},
      {&sa, "sa", RouteKind::Service, "", false, Denial::None},
      {&sa, "sa", RouteKind::Write, "", true, Denial::RouteForbidden},
      {&sa, "adm", RouteKind::Read, "", false, Denial::PlaneMismatch},
      {&saRO, "sa", RouteKind::Read, "", false, Denial::None},
      {&saRO, "sa", RouteKind::Write, "", false, Denial::ReadOnly},
      {&adm, "adm", RouteKind::Read, "Users", false, Denial::None},
      {&adm, "adm", RouteKind::Read, "VFS", false, Denial::None},  // edit admits reads
      {&adm, "adm", RouteKind::Read, "Shield", false, Denial::ViewRequired},
      {&adm, "adm", RouteKind::Read, "", false, Denial::None},
      {&adm, "adm", RouteKind::Write, "Users", false, Denial::EditRequired},
      {&adm, "adm", RouteKind::Write, "VFS", false, Denial::None},
      {&adm, "adm", RouteKind::Service, "VFS", false, Denial::ServiceActionsRequired},
      {&admSvc, "adm", RouteKind::Service, "Dashboard", false, Denial::None},
      {&admSvc, "adm", RouteKind::Service, "users", false, Denial::EditRequired},  // exact names only
      {&adm, "sa", RouteKind::Read, "", false, Denial::PlaneMismatch},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Adds the row number, counted from 0, to a failure message, since the rows share one
    // EXPECT_EQ.
    SCOPED_TRACE(i++);
    EXPECT_EQ(Admit(*c.t, c.plane, c.kind, c.perm, c.forbidden), c.want);
  }
}

TEST(TokensTest, ParseAndDefaults) {
  auto set = ParseTokens(DefaultTokensJSON(Clock::now()));
  ASSERT_TRUE(set) << set.error().Text();
  std::set<std::string> names;
  for (const auto& t : set->All()) {
    names.insert(t.name);
    EXPECT_TRUE(t.token.starts_with(TokenPrefix));
    // Compares addresses, not contents: Find must return the very element held in the set.
    EXPECT_EQ(set->Find(t.token), &t);
  }
  EXPECT_EQ(names, (std::set<std::string>{"sa-full", "sa-readonly", "sa-noservice", "adm-full", "adm-users-view",
                                          "adm-readonly", "adm-partners", "expired"}));
  EXPECT_EQ(set->Find("tvat_unknown"), nullptr);
  // Each text breaks one rule, in this order: no token list, empty token, unknown plane, Admin
  // token without vsite, view that is not a list, unreadable expiry, and the same token twice.
  const char* bad[] = {
      "{}", R"({"tokens": [{"token": "", "plane": "sa"}]})", R"({"tokens": [{"token": "a", "plane": "x"}]})",
      R"({"tokens": [{"token": "a", "plane": "admin"}]})", R"({"tokens": [{"token": "a", "plane": "sa", "view": "Users"}]})",
      R"({"tokens": [{"token": "a", "plane": "sa", "expiresAt": "tomorrow"}]})",
      R"({"tokens": [{"token": "a", "plane": "sa"}, {"token": "a", "plane": "sa"}]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTokens(text));
  }
}

TEST(TokensTest, Times) {
  auto t = ParseTime("2026-01-02T03:04:05Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatTime(*t), "2026-01-02T03:04:05Z");
  // 05:04:05 at +02:00 is 03:04:05 UTC, and the .123 is dropped, so both time points are equal.
  EXPECT_EQ(*ParseTime("2026-01-02T05:04:05.123+02:00"), *t);
  // In turn: a date without time, month 13, a missing zone (19 characters, one below the minimum),
  // and plain garbage.
  for (const char* bad : {"2026-01-02", "2026-13-02T03:04:05Z", "2026-01-02T03:04:05", "x"}) EXPECT_FALSE(ParseTime(bad));
}

}  // namespace
}  // namespace torv::sandbox
