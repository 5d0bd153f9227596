#include "app/instructions.h"

#include <gtest/gtest.h>

namespace torv::app {
namespace {

// The pieces after the plane and owner, identical for both planes.
constexpr const char* kTail =
    " may call; the list changes when the token's scopes change. Reads answer at once. Every write is two steps: "
    "call the tool without confirm to get a preview (a server side dry run where the route has one) and a "
    "confirmToken, show the preview to the user, then call the same tool with the same arguments plus confirm. A "
    "confirmation is valid for ten minutes and only for those exact arguments; a 412 means the object changed "
    "meanwhile, start over without confirm. Prefer update_* (partial) over replace_* (whole object). Lists are "
    "paged with limit and offset. Before composing a body with nested objects, read the schema resource the tool's "
    "body description names (torvandel://schema/<Name>). This adapter administers the server only: it never lists "
    "folders or reads files; file transfers use SFTP, FTPS or HTTPS with a user account.";

TEST(InstructionsTest, Text) {
  struct Case {
    const char* plane;
    const char* vsite;
    const char* owner;
    std::string want;
  };
  const Case cases[] = {
      {"sa", "ignored", "root",
       std::string("Torvandel Server management API, SuperAdmin plane (the whole server: virtual sites, nodes, "
                   "global configuration, cluster, updates). The tools are the REST operations the automation token "
                   "of owner root") +
           kTail},
      {"adm", "acme", "ops@acme",
       std::string("Torvandel Server management API, Admin plane of virtual site acme (users, storage, scripts, site "
                   "configuration). The tools are the REST operations the automation token of owner ops@acme") +
           kTail},
      {"adm", "", "",
       std::string("Torvandel Server management API, Admin plane of virtual site  (users, storage, scripts, site "
                   "configuration). The tools are the REST operations the automation token of owner ") +
           kTail},
      {"adm", "\"quoted\" <site>", "a\\b",
       std::string("Torvandel Server management API, Admin plane of virtual site \"quoted\" <site> (users, storage, "
                   "scripts, site configuration). The tools are the REST operations the automation token of owner "
                   "a\\b") +
           kTail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plane + std::string(" ") + c.vsite);
    tools::Scope scope;
    scope.VSite = c.vsite;
    scope.Owner = c.owner;
    std::string got = instructions(c.plane, scope);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find('\n'), std::string::npos);
  }
}

// Dynamic mode adds one sentence naming the three meta-tools, and changes nothing before it.
TEST(InstructionsTest, DynamicToolsets) {
  tools::Scope scope;
  scope.VSite = "acme";
  scope.Owner = "ops";
  std::string plain = instructions("adm", scope);
  std::string dynamic = instructions("adm", scope, true);
  ASSERT_TRUE(dynamic.starts_with(plain));
  EXPECT_EQ(dynamic.substr(plain.size()),
            " Only a few tools are on at start: the tools are grouped in toolsets. Call list_toolsets to see them with "
            "how many tools the token admits, describe_toolset to see the tools of one, and enable_toolsets with the "
            "names you need; their tools then join the tool list.");
}

// The question to the user adds one sentence after the two-step writes, and only then.
TEST(InstructionsTest, ConfirmWithUser) {
  tools::Scope scope;
  scope.VSite = "acme";
  scope.Owner = "ops";
  const std::string marker = "start over without confirm.";
  std::string plain = instructions("adm", scope, true);
  std::string asking = instructions("adm", scope, true, true);
  size_t at = plain.find(marker) + marker.size();
  ASSERT_NE(at, std::string::npos + marker.size());
  EXPECT_EQ(asking.substr(0, at), plain.substr(0, at));
  EXPECT_EQ(asking.substr(asking.size() - (plain.size() - at)), plain.substr(at));
  EXPECT_EQ(asking.substr(at, asking.size() - plain.size()),
            " Where the MCP host supports elicitation, the adapter asks the user itself: the first call of a write shows "
            "the user what will change and writes only if the user approves, then answers with status approvedByUser "
            "and the write's result, or with status notApprovedByUser when nothing was written; do not call again "
            "unless the user asks.");
}

}  // namespace
}  // namespace torv::app
