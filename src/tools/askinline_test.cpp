#include "tools/askinline.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_server.h"
#include "tools/askuser.h"
#include "tools/confirm.h"
#include "tools/registry.h"
#include "tools/scopes.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;

JSON parsed(const std::string& text) {
  auto v = base::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : JSON();
}

// statelessClient is the client of a call of the stateless era: it can be asked through
// the call's answer, and carries what its retry brings back.
struct statelessClient : mcp::Client {
  bool can = true;
  std::optional<mcp::RetryInput> retry;
  bool CanElicit() const override { return can; }
  base::Result<mcp::ElicitResult> Elicit(const base::Context&, std::string_view, std::string_view,
                                         std::chrono::milliseconds) override {
    ADD_FAILURE() << "nothing is sent to a stateless client";
    return base::Fail("no");
  }
  bool Stateless() const override { return true; }
  const mcp::RetryInput* Retry() const override { return retry ? &*retry : nullptr; }
};

class AskInlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.SetHandler([](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "GET") res.set_header("ETag", "\"rev-7\"");
      res.set_content(req.has_param("dryRun") ? R"({"valid":true,"changes":[{"field":"username","from":"a","to":"bob"}]})"
                                              : R"({"id":"u1"})",
                      "application/json");
    });
    RegistryOptions o;
    o.confirmWithUser = true;
    o.callingClient = [this]() -> mcp::Client* { return &client; };
    o.confirmer = confirmer;
    reg = NewRegistry(std::make_shared<testing::RecordingSink>(),
                      testing::NewClient(server.URL(), "tok-secret", testsupport::SharedPKI().CAFile()), "adm", false,
                      tooldef::ForPlane("adm"), nullptr, o);
  }
  ToolResult call(const std::string& tool, const std::string& args) {
    return reg->call(base::Context::Background(), parsed(args), testing::Row("adm", tool));
  }
  // ask makes the first call and gives its requestState.
  std::string ask(const std::string& tool, const std::string& args) {
    client.retry.reset();
    ToolResult r = call(tool, args);
    EXPECT_TRUE(r.inputRequired) << r.text;
    return r.inputRequired ? r.inputRequired->requestState : "";
  }
  ToolResult retry(const std::string& tool, const std::string& args, std::string state, const std::string& answers) {
    client.retry = mcp::RetryInput{std::move(state), parsed(answers)};
    return call(tool, args);
  }
  size_t writes() {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += r.method != "GET" && r.target.find("dryRun") == std::string::npos;
    return n;
  }

  testsupport::TestServer server;
  statelessClient client;
  std::shared_ptr<const Confirmer> confirmer = NewConfirmer();
  std::shared_ptr<Registry> reg;
};

// The first call previews and answers the question with a requestState instead of a
// confirm token; the retry writes once on approval, as the token step does, and nothing
// for any other answer or any state that is not this call's own.
TEST_F(AskInlineTest, TheRetryWritesOnlyWhenApprovedWithItsOwnState) {
  const std::string args = R"({"id":"u1","body":{"username":"bob"}})";
  const std::string preview = R"({"changes":[{"field":"username","from":"a","to":"bob"}],"valid":true})";
  client.retry.reset();
  ToolResult first = call("replace_user", args);
  ASSERT_TRUE(first.inputRequired) << first.text;
  EXPECT_EQ(first.inputRequired->key, "confirm");
  EXPECT_EQ(first.inputRequired->request.message, *userQuestion(testing::Row("adm", "replace_user"), "/adm/users/u1", parsed(preview)));
  EXPECT_EQ(first.inputRequired->request.requestedSchema, AskSchema);
  EXPECT_EQ(first.text.find("confirmToken"), std::string::npos);
  const std::string state = first.inputRequired->requestState;
  // The state confirms nothing as a token, and no token stands for a state.
  EXPECT_TRUE(call("replace_user", R"({"id":"u1","body":{"username":"bob"},"confirm":")" + state + "\"}").isError);

  const std::string approve = R"({"confirm":{"action":"accept","content":{"confirm":true}}})";
  const std::string notOurs = "nothing was written: the requestState is not one this adapter issued";
  const std::string mismatch =
      "nothing was written: the requestState does not match these arguments or has expired: call the tool again to be "
      "asked anew";
  auto refusedBy = [](const char* answer, const char* note) {
    return std::string(R"({"status":"notApprovedByUser","tool":"replace_user","answer":")") + answer + R"(","note":")" +
           note + R"(","next":"nothing was written. do not repeat the call unless the user asks for it; a new call asks the user again","preview":null})";
  };
  std::string altered = state;
  altered.back() = altered.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string args, state, answers, want;
  };
  const Case cases[] = {
      {"declined", args, state, R"({"confirm":{"action":"decline"}})", refusedBy("decline", "the user declined this change")},
      {"cancelled", args, state, R"({"confirm":{"action":"cancel"}})", refusedBy("cancel", "the user dismissed the question")},
      {"unchecked", args, state, R"({"confirm":{"action":"accept","content":{"confirm":false}}})",
       refusedBy("accept", "the user did not check perform this change")},
      {"no answer", args, state, "{}", refusedBy("none", "the user did not answer in time")},
      {"no elicitation result", args, state, R"({"confirm":{"action":"yes"}})",
       "nothing was written: the client's answer is not an elicitation result: unknown action \"yes\""},
      {"not ours", args, "v2.whatever", approve, notOurs},
      {"altered", args, altered, approve, mismatch},
      {"other arguments", R"({"id":"u1","body":{"username":"eve"}})", state, approve, mismatch},
      {"other tool", args, ask("update_user", R"({"id":"u1","body":{"username":"bob"}})"), approve, mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = writes();
    ToolResult r = retry("replace_user", c.args, c.state, c.answers);
    EXPECT_EQ(r.text, c.want);
    EXPECT_EQ(writes(), before);
  }

  ToolResult done = retry("replace_user", args, state, approve);
  EXPECT_EQ(done.text, R"({"status":"approvedByUser","tool":"replace_user","result":{"status":200,"body":{"id":"u1"}}})");
  auto w = server.Last();
  EXPECT_EQ(w.method + " " + w.target, "PUT /api/v1/adm/users/u1");
  EXPECT_EQ(w.Header("If-Match"), "\"rev-7\"");
  // Once only, also in another spelling of the same state.
  size_t before = writes();
  std::string upper = state.substr(0, state.rfind('.') + 1);
  for (char c : state.substr(upper.size())) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& again : {state, upper}) {
    EXPECT_EQ(retry("replace_user", args, again, approve).text,
              "nothing was written: this approval was already used: call the tool again to be asked anew");
  }
  EXPECT_EQ(writes(), before);
}

// A state is bound to the token it was issued for: after the scope names another token, it
// writes nothing.
TEST_F(AskInlineTest, StateIsBoundToTheToken) {
  const std::string args = R"({"id":"u1","body":{"username":"bob"}})";
  auto scope = [](const char* id) {
    Scope s;
    s.TokenID = id;
    s.Plane = "admin";
    return std::make_shared<const Scope>(std::move(s));
  };
  reg->Apply(scope("tok-1"));
  std::string state = ask("replace_user", args);
  reg->Apply(scope("tok-2"));
  size_t before = writes();
  EXPECT_EQ(retry("replace_user", args, state, R"({"confirm":{"action":"accept","content":{"confirm":true}}})").text,
            "nothing was written: the requestState does not match these arguments or has expired: call the tool again "
            "to be asked anew");
  EXPECT_EQ(writes(), before);
}

}  // namespace
}  // namespace torv::tools
