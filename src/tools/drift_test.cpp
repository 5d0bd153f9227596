#include "tools/drift.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "spec/load.h"
#include "support/test_server.h"

namespace torv::tools {
namespace {

using tooldef::ToolDef;

std::vector<std::string> toolNames(const std::vector<ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.Name);
  return out;
}

// servedDoc is the pinned document after `edit`, as a server would publish it.
std::string servedDoc(const std::function<void(base::JSON&)>& edit) {
  auto doc = base::ParseJSON(spec::Embedded());
  EXPECT_TRUE(doc.has_value());
  edit(*doc);
  return base::EncodeJSON(*doc).value_or("");
}

base::JSON operation(const std::string& id) { return base::JSON{{"operationId", id}, {"responses", base::JSON::object()}}; }

class CheckDriftTest : public ::testing::Test {
 protected:
  testsupport::TestServer server;
  std::shared_ptr<const client::Client> api = newClient(server.URL());

  static std::shared_ptr<const client::Client> newClient(const std::string& url) {
    auto c = client::New(url, "tok-secret", "torv-mcp-test", testsupport::SharedPKI().CAFile(), false,
                         std::chrono::seconds(10));
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  void answer(int status, std::string body) {
    server.SetHandler([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
};

TEST_F(CheckDriftTest, PublishedDocuments) {
  struct Case {
    const char* name;
    const char* plane;
    std::function<void(base::JSON&)> edit;
    std::string version;
    std::map<std::string, std::string> missing;
    int unknown;
  };
  const Case cases[] = {
      {"same routes, other version", "sa", [](base::JSON& d) { d["info"]["version"] = "9.0.0"; }, "9.0.0", {}, 0},
      {"same routes", "adm", [](base::JSON&) {}, "8.10.0", {}, 0},
      {"no GET /sa/acme/ports", "sa", [](base::JSON& d) { d["paths"].erase("/sa/acme/ports"); }, "8.10.0",
       {{"get_acme_ports", "GET /sa/acme/ports"}}, 0},
      // Operations of both planes count, whichever plane the adapter serves; public ones do not.
      {"new operations", "adm",
       [](base::JSON& d) {
         d["paths"]["/adm/widgets"]["get"] = operation("listWidgets");
         d["paths"]["/sa/widgets"]["post"] = operation("saCreateWidget");
         d["paths"]["/status"]["get"] = operation("status");
       },
       "8.10.0", {}, 2},
      {"renamed placeholder", "adm",
       [](base::JSON& d) {
         auto item = d["paths"]["/adm/users/{id}/clone"];
         d["paths"].erase("/adm/users/{id}/clone");
         d["paths"]["/adm/users/{userId}/clone"] = item;
       },
       "8.10.0", {{"clone_user", "POST /adm/users/{id}/clone"}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(200, servedDoc(c.edit));
    auto defs = tooldef::ForPlane(c.plane);
    auto [drift, kept] = CheckDrift(base::Context::Background(), *api, defs);
    EXPECT_TRUE(drift.Published);
    EXPECT_EQ(drift.ServerVersion, c.version);
    EXPECT_EQ(drift.Missing, c.missing);
    EXPECT_EQ(drift.Unknown, c.unknown);
    std::vector<std::string> want;
    for (const auto& d : defs) {
      if (!c.missing.contains(d.Name)) want.push_back(d.Name);
    }
    EXPECT_EQ(toolNames(kept), want);
  }
}

TEST_F(CheckDriftTest, AnonymousGetOfTheOpenAPIRoute) {
  answer(200, std::string(spec::Embedded()));
  CheckDrift(base::Context::Background(), *api, tooldef::ForPlane("sa"));
  auto req = server.Last();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/openapi.json");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.body, "");
}

TEST_F(CheckDriftTest, NotPublishedKeepsEveryRow) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"publishing off", 404, R"({"status":404,"messageCode":"webrest.notFound"})"},
      {"refused", 401, "{}"},
      {"server error", 500, ""},
      {"not JSON", 200, "<html>maintenance</html>"},
      {"not an object", 200, "[1,2]"},
      {"empty", 200, ""},
  };
  auto defs = tooldef::ForPlane("adm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto [drift, kept] = CheckDrift(base::Context::Background(), *api, defs);
    EXPECT_FALSE(drift.Published);
    EXPECT_EQ(drift.ServerVersion, "");
    EXPECT_TRUE(drift.Missing.empty());
    EXPECT_EQ(drift.Unknown, 0);
    EXPECT_EQ(toolNames(kept), toolNames(defs));
  }
  auto dead = newClient("https://127.0.0.1:" + std::to_string(testsupport::DeadPort()));
  auto [drift, kept] = CheckDrift(base::Context::Background(), *dead, defs);
  EXPECT_FALSE(drift.Published);
  EXPECT_EQ(kept.size(), defs.size());
}

TEST_F(CheckDriftTest, NullDocumentLeavesEveryRowOut) {
  answer(200, "null");
  auto defs = tooldef::ForPlane("sa");
  auto [drift, kept] = CheckDrift(base::Context::Background(), *api, defs);
  EXPECT_TRUE(drift.Published);
  EXPECT_EQ(drift.ServerVersion, "");
  EXPECT_EQ(drift.Missing.size(), defs.size());
  EXPECT_EQ(drift.Unknown, 0);
  EXPECT_TRUE(kept.empty());
}

TEST(DriftTest, MissingList) {
  EXPECT_TRUE(Drift{}.MissingList().empty());
  Drift d;
  d.Missing = {{"create_user", "POST /adm/users"}, {"clone_user", "POST /adm/users/{id}/clone"}};
  EXPECT_EQ(d.MissingList(),
            (std::vector<std::string>{"clone_user (POST /adm/users/{id}/clone)", "create_user (POST /adm/users)"}));
}

}  // namespace
}  // namespace torv::tools
