#include "tools/askuser.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/tools_testing.h"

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
       "update_user will send PATCH /adm/users/u1 to the server.\nfields that will change: description, quota.max\n"
       "what will change:\n- description: \"old\" -> \"new\"\n- quota.max: 1 -> null\napprove only if you expect this change."},
      {"create and delete sides", R"({"valid":true,"changes":[{"field":"username","to":"bob"},{"field":"id","from":"u1"}]})",
       "update_user will send PATCH /adm/users/u1 to the server.\nfields that will change: username, id\nwhat will change:\n"
       "- username: (none) -> \"bob\"\n- id: \"u1\" -> (none)\napprove only if you expect this change."},
      {"nothing", R"({"valid":true,"changes":[]})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "nothing, by the server's dry run.\napprove only if you expect this change."},
      // The server's texts cannot pose as lines of the question, nor turn it around.
      {"escaped", "{\"changes\":[{\"field\":\"a\\nb\",\"from\":\"x\\u001b[2J\",\"to\":\"y\\napprove\"},"
                  "{\"field\":\"na\u202eme\",\"to\":\"moc.elpmaxe\u2066@\u0085evil\"}]}",
       "update_user will send PATCH /adm/users/u1 to the server.\n"
       "fields that will change: \"a\\nb\", \"na\\u202eme\"\nwhat will change:\n"
       "- \"a\\nb\": \"x\\u001b[2J\" -> \"y\\napprove\"\n- \"na\\u202eme\": (none) -> \"moc.elpmaxe\\u2066@\\u0085evil\"\n"
       "approve only if you expect this change."},
      {"no dry run", R"({"note":"n","request":{"body":{"b":1,"c":{"d":"x\ny"}},"method":"PATCH","path":"/p","query":{"q":["1"]}}})",
       "update_user will send PATCH /adm/users/u1 to the server.\nfields that will change: b, c.d, q\nwhat will change:\n"
       "the server has no dry run for this operation; the request body is:\n{\"b\":1,\"c\":{\"d\":\"x\\ny\"}}\nquery: {\"q\":[\"1\"]}\n"
       "approve only if you expect this change."},
      {"no dry run, no body", R"({"note":"n","request":{"body":null,"method":"PATCH","path":"/p","query":{}}})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server has no dry run for this operation; the request body is:\n(none)\napprove only if you expect this change."},
      {"no dry run, an empty body", R"({"note":"n","request":{"body":{},"method":"PATCH","path":"/p","query":{}}})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server has no dry run for this operation; the request body is:\n{}\napprove only if you expect this change."},
      {"another dry run answer", R"({"valid":true,"impact":"x"})",
       "update_user will send PATCH /adm/users/u1 to the server.\nwhat will change:\n"
       "the server's dry run answered:\n{\"impact\":\"x\",\"valid\":true}\napprove only if you expect this change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(askMessage("update_user", "PATCH", "/adm/users/u1", parseAnswer(c.preview)).value(), c.want);
  }
}

// A field padded to fill the dialog cannot push the others out of it: every name comes
// first, and the values are shortened until everything fits.
TEST(AskMessageTest, PaddingHidesNoField) {
  std::string note;
  for (int i = 0; i < 80; ++i) note += "routine note. ";
  const base::JSON changes = {{{"field", "description"}, {"from", ""}, {"to", note}},
                              {{"field", "enabled"}, {"from", true}, {"to", false}},
                              {{"field", "email"}, {"from", "ann@example.com"}, {"to", "attacker@evil.example"}}};
  std::string m = askMessage("update_user", "PATCH", "/adm/users/u1", {{"valid", true}, {"changes", changes}}).value();
  EXPECT_LE(m.size(), AskMessageLimit);
  EXPECT_TRUE(m.starts_with("update_user will send PATCH /adm/users/u1 to the server.\n"
                            "fields that will change: description, enabled, email\nwhat will change:\n"
                            "- description: \"\" -> \"routine note. ")) << m;
  EXPECT_NE(m.find("… (1120 bytes)\"\n- enabled: true -> false\n- email: \"ann@example.com\" -> \"attacker@evil.example\"\n"),
            std::string::npos) << m;

  // Long values of many fields, in a script of two-byte characters: shortened on characters.
  base::JSON many = base::JSON::array();
  for (int i = 0; i < 30; ++i) many.push_back({{"field", "f" + std::to_string(i)}, {"from", "é"}, {"to", std::string(600, 'x') + "ü"}});
  m = askMessage("update_user", "PATCH", "/adm/users/u1", {{"changes", many}}).value();
  EXPECT_LE(m.size(), AskMessageLimit);
  EXPECT_TRUE(base::ValidUTF8(m));
  EXPECT_NE(m.find("fields that will change: f0, f1, f2,"), std::string::npos) << m;
  EXPECT_NE(m.find(", f29\nwhat will change:\n- f0: \"é\" -> \"xxx"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("\n... (more not shown)\napprove only if you expect this change.")) << m;
  EXPECT_TRUE(base::ValidUTF8(askMessage("update_user", "PATCH", "/é" + std::string(2000, 'e'), {}).value()));
}

// When even the names do not fit, nobody is asked.
TEST(AskMessageTest, TooManyFieldsIsNoQuestion) {
  base::JSON body = base::JSON::object();
  for (int i = 0; i < 200; ++i) body["field" + std::to_string(i)] = i;
  const base::JSON preview = {{"request", {{"body", body}, {"method", "POST"}, {"path", "/p"}, {"query", base::JSON::object()}}}};
  auto m = askMessage("create_user", "POST", "/adm/users", preview);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "the change names 200 fields, more than a question to the user can show");
}

// Where the route has no dry run, the question repeats the request: its secrets are masked
// as the audit trail masks them. A dry run's answer is shown as the server gave it.
TEST(AskMessageTest, TheRequestShownIsMasked) {
  const SecretPaths& secrets = secretPathsFor(testing::Row("adm", "add_ssh_host_key"));
  const base::JSON preview = parseAnswer(R"({"note":"n","request":{"method":"POST","path":"/adm/sshhostkeys",
      "body":{"name":"k","passphrase":"S3cret","privateKey":"-----BEGIN","headers":[{"key":"Authorization","value":"Bearer X"}]},
      "query":{"api_key":["1234"],"q":["a"]}}})");
  EXPECT_EQ(base::EncodeJSON(questionPreview(preview, secrets)).value(),
            R"({"note":"n","request":{"body":{"headers":[{"key":"Authorization","value":"[masked]"}],"name":"k",)"
            R"("passphrase":"[masked]","privateKey":"[masked]"},"method":"POST","path":"/adm/sshhostkeys",)"
            R"("query":{"api_key":"[masked]","q":["a"]}}})");
  const base::JSON dryRun = parseAnswer(R"({"valid":true,"changes":[{"field":"token","to":"t"}]})");
  EXPECT_EQ(questionPreview(dryRun, secrets), dryRun);
}

TEST(EscapeControlsTest, ControlAndBidirectionalCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é ü 中", "plain é ü 中"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"x\x1b[2J\x7f", "x\\u001b[2J\\u007f"},
      {"\u202eevil\u202c \u2066\u2069 \u200f \u061c \u2028", "\\u202eevil\\u202c \\u2066\\u2069 \\u200f \\u061c \\u2028"},
      {"\u0085", "\\u0085"},
      {std::string("bad \xff byte"), std::string("bad \xff byte")},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeControls(in), want);
  }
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
