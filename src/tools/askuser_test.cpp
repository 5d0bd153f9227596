#include "tools/askuser.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace torv::tools {
namespace {

base::JSON parseAnswer(std::string_view text) { return base::ParseJSON(text).value(); }

TEST(AskMessageTest, NamesTheToolTheObjectAndTheChanges) {
  struct Case {
    const char* name;
    const char* preview;
    const char* want;
  };
  const Case cases[] = {
      {"update", R"({"valid":true,"changes":[{"field":"description","from":"old","to":"new"},{"field":"quota.max","from":1,"to":null}]})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "- description: \"old\" -> \"new\"\n- quota.max: 1 -> null\napprove only if you expect this change."},
      {"create and delete sides", R"({"valid":true,"changes":[{"field":"username","to":"bob"},{"field":"id","from":"u1"}]})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "- username: (none) -> \"bob\"\n- id: \"u1\" -> (none)\napprove only if you expect this change."},
      {"nothing", R"({"valid":true,"changes":[]})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "nothing, by the server's dry run.\napprove only if you expect this change."},
      // The server's texts cannot pose as lines of the question.
      {"escaped", "{\"changes\":[{\"field\":\"a\\nb\",\"from\":\"x\\u001b[2J\",\"to\":\"y\\napprove\"}]}",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "- \"a\\nb\": \"x\\u001b[2J\" -> \"y\\napprove\"\napprove only if you expect this change."},
      {"no dry run", R"({"note":"n","request":{"body":{"b":1},"method":"PATCH","path":"/p","query":{"q":["1"]}}})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server has no dry run for this operation; the request body is:\n{\"b\":1}\nquery: {\"q\":[\"1\"]}\n"
       "approve only if you expect this change."},
      {"no dry run, no body", R"({"note":"n","request":{"body":null,"method":"PATCH","path":"/p","query":{}}})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server has no dry run for this operation; the request body is:\n(none)\napprove only if you expect this change."},
      {"another dry run answer", R"({"valid":true,"impact":"x"})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server's dry run answered:\n{\"impact\":\"x\",\"valid\":true}\napprove only if you expect this change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askMessage("update_user", "PATCH", "/adm/users/u1", parseAnswer(c.preview)), c.want);
  }
}

TEST(AskMessageTest, LongPreviewsAreCutOnACharacter) {
  base::JSON changes = base::JSON::array();
  for (int i = 0; i < 200; ++i) changes.push_back({{"field", "f" + std::to_string(i)}, {"from", "é"}, {"to", "ü"}});
  std::string m = askMessage("update_user", "PATCH", "/adm/users/u1", {{"changes", changes}});
  EXPECT_LE(m.size(), AskMessageLimit);
  EXPECT_GT(m.size(), AskMessageLimit - 20);
  EXPECT_TRUE(base::ValidUTF8(m));
  EXPECT_TRUE(m.starts_with("update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n- f0: "));
  EXPECT_TRUE(m.ends_with("\n... (more not shown)\napprove only if you expect this change.")) << m;
  EXPECT_TRUE(base::ValidUTF8(askMessage(std::string(2000, 'x'), "PATCH", "/é" + std::string(2000, 'e'), {})));
}

TEST(AskResultTest, Texts) {
  auto ok = approvedResult("update_user", ToolResult{R"({"status":200,"body":{"id":"u1"}})", false});
  EXPECT_EQ(ok.text, R"({"status":"approvedByUser","tool":"update_user","result":{"status":200,"body":{"id":"u1"}}})");
  EXPECT_FALSE(ok.isError);
  auto failed = approvedResult("update_user", ToolResult{"the server could not be reached: x", true});
  EXPECT_EQ(failed.text, R"({"status":"approvedByUser","tool":"update_user","result":"the server could not be reached: x"})");
  EXPECT_TRUE(failed.isError);

  const std::pair<const char*, const char*> notes[] = {
      {"decline", "the user declined this change"},
      {"cancel", "the user dismissed the question"},
      {"accept", "the user did not check perform this change"},
      {"none", "the user did not answer in time"},
  };
  for (const auto& [answer, note] : notes) {
    SCOPED_TRACE(answer);
    auto r = notApprovedResult("update_user", answer, parseAnswer(R"({"valid":true,"changes":[]})"));
    EXPECT_FALSE(r.isError);
    EXPECT_EQ(r.text, std::string(R"({"status":"notApprovedByUser","tool":"update_user","answer":")") + answer +
                          R"(","note":")" + note +
                          R"(","next":"nothing was written. do not repeat the call unless the user asks for it; a new call asks the user again",)"
                          R"("preview":{"changes":[],"valid":true}})");
  }
}

}  // namespace
}  // namespace torv::tools
