/*
 * Tests how secret arguments are found and masked, in three stages. The name rules come first, by
 * themselves; then a small inline document is turned into paths, which are probed one at a time
 * and afterwards drive a masking run; last, the tools' real document is probed through the
 * per-process table. Masking results are compared as encoded text, so a value masked by mistake
 * fails a test just as a missed one does.
 */
#include "tools/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using base::JSON;

// Takes the parse result's value without checking for failure, so pass it only well-formed
// literals.
JSON parsed(std::string_view text) { return base::ParseJSON(text).value(); }

TEST(SecretNames, NamesAndPairNames) {
  // Case and separators drop out before matching: "refresh-token" becomes "refreshtoken", which
  // holds "token". Plain "key" matches only through the ends-in-key rule.
  for (const char* name : {"password", "newPassword", "bind_password", "clientSecret", "token", "refresh-token",
                           "apiKey", "privateKey", "key", "passphrase", "credentials", "PASSWD"}) {
    EXPECT_TRUE(isSecretName(name)) << name;
    EXPECT_TRUE(isCredentialName(name)) << name;
  }
  // "X-Api-Key" is also a secret name ("xapikey"); the other four match only through "authoriz" or
  // "cookie", which isSecretName does not look for.
  for (const char* name : {"Authorization", "proxy-authorization", "Cookie", "Set-Cookie", "X-Api-Key"}) {
    EXPECT_TRUE(isCredentialName(name)) << name;
  }
  // Near misses: "keyId" and "monkeys" contain "key" but do not end in it, and "author" stops
  // short of "authoriz".
  for (const char* name : {"name", "username", "keyId", "id", "confirmed", "description", "monkeys", "Accept", "author"}) {
    EXPECT_FALSE(isSecretName(name)) << name;
    EXPECT_FALSE(isCredentialName(name)) << name;
  }
}

// A small document with every way a schema reaches a secret: a named schema, a nested
// one, a list item, a map member, allOf, a marked parameter, and a schema inside itself.
constexpr std::string_view kDocument = R"({"openapi":"3.0.3","paths":{
  "/adm/things/{id}":{"patch":{"operationId":"updateThing",
    "parameters":[{"name":"id","in":"path","required":true,"schema":{"type":"string"}},
                  {"name":"pin","in":"query","schema":{"type":"string","format":"password"}}],
    "requestBody":{"content":{"application/json":{"schema":{"$ref":"#/components/schemas/Thing"}}}}}}},
  "components":{"schemas":{
    "Thing":{"type":"object","properties":{
      "name":{"type":"string"},
      "mail":{"$ref":"#/components/schemas/Mail"},
      "nodes":{"type":"array","items":{"$ref":"#/components/schemas/Node"}},
      "vault":{"type":"object","additionalProperties":{"type":"string","writeOnly":true}},
      "extra":{"allOf":[{"$ref":"#/components/schemas/Mail"}]},
      "parent":{"$ref":"#/components/schemas/Thing"},
      "seal":{"$ref":"#/components/schemas/Seal"}}},
    "Mail":{"type":"object","properties":{"host":{"type":"string"},"pass":{"type":"string","format":"password"}}},
    "Node":{"type":"object","properties":{"label":{"type":"string"},"pin":{"type":"string","writeOnly":true}}},
    "Seal":{"type":"string","writeOnly":true}}}})";

TEST(SecretPathsTest, FoundInTheOperationsSchemasAtAnyDepth) {
  auto doc = spec::Parse(kDocument).value();
  tooldef::ToolDef def;
  // The id alone selects the operation, since the route is tried only when the id is empty or
  // unknown.
  def.OperationID = "updateThing";
  const SecretPaths found = secretPathsOf(*doc, def);
  struct Case {
    // An initializer_list does not own its elements, so these paths may be read only while `cases`
    // is in scope.
    std::initializer_list<std::string_view> path;
    bool secret;
  } cases[] = {
      {{"pin"}, true},
      {{"id"}, false},
      {{"body", "mail", "pass"}, true},
      {{"body", "mail", "host"}, false},
      {{"body", "extra", "pass"}, true},
      {{"body", "nodes", "[]", "pin"}, true},
      {{"body", "nodes", "[]", "label"}, false},
      {{"body", "vault", "anything"}, true},
      {{"body", "seal"}, true},
      {{"body", "parent", "parent", "parent", "mail", "pass"}, true},
      {{"body", "name"}, false},
      {{"body", "other", "pass"}, false},
  };
  for (const auto& c : cases) {
    std::string where;
    for (auto step : c.path) where += "/" + std::string(step);
    SCOPED_TRACE(where);
    // "vault" has no member "anything", so that step falls back to the map's node. Repeated
    // "parent" steps stay on one node, because a group met again inside itself reuses its node.
    // "other" leads to -1, and every step after it stays there.
    EXPECT_EQ(found.secretAt(c.path), c.secret);
  }
  // Masked where the schema says, and nowhere else: "pass" is no secret name, "pin" is a
  // secret in a node but not in "name".
  const JSON args = parsed(R"({"id":"t1","pin":"1234","body":{"name":"pass","mail":{"host":"m","pass":"S3cret"},
      "nodes":[{"label":"a","pin":"p1"},{"label":"b"}],"vault":{"db":"v1","ldap":"v2"},"seal":"s",
      "parent":{"name":"p","parent":{"mail":{"pass":"deeper"}}},"other":{"pass":"unknown place"}}})");
  // The expected text has members in sorted order, "body" before "id", although the input starts
  // with "id".
  EXPECT_EQ(base::EncodeJSON(maskArguments(args, found)).value(),
            R"({"body":{"mail":{"host":"m","pass":"[masked]"},"name":"pass","nodes":[{"label":"a","pin":"[masked]"},)"
            R"({"label":"b"}],"other":{"pass":"unknown place"},"parent":{"name":"p","parent":{"mail":{"pass":"[masked]"}}},)"
            R"("seal":"[masked]","vault":{"db":"[masked]","ldap":"[masked]"}},"id":"t1","pin":"[masked]"})");
  // With no operation found, not even the root node is added. An operation without secrets would
  // still have its root, so empty() tells the two apart.
  def.OperationID = "noSuchOperation";
  EXPECT_TRUE(secretPathsOf(*doc, def).empty());
}

TEST(SecretPathsTest, NamesAndCredentialPairsWithoutSchema) {
  struct Case {
    const char* what;
    const char* args;
    const char* want;
  } cases[] = {
      {"a header list", R"({"headers":[{"key":"Authorization","value":"Bearer X"},{"key":"Accept","value":"a/b"}]})",
       R"({"headers":[{"key":"Authorization","value":"[masked]"},{"key":"Accept","value":"a/b"}]})"},
      {"name/value pairs", R"({"p":[{"name":"X-Api-Key","value":{"v":1}},{"name":"session cookie","value":"c"},{"name":"n","value":"v"}]})",
       R"({"p":[{"name":"X-Api-Key","value":"[masked]"},{"name":"session cookie","value":"[masked]"},{"name":"n","value":"v"}]})"},
      {"secret names at any depth", R"({"a":[{"b":{"clientSecret":"s","apiKey":{"x":1},"keep":"k"}}]})",
       R"({"a":[{"b":{"apiKey":"[masked]","clientSecret":"[masked]","keep":"k"}}]})"},
  };
  // A masked value is replaced whole, so {"v":1} becomes a string. The member "key" would itself
  // count as a secret name, but as the name of a pair it is kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(base::EncodeJSON(maskSecrets(parsed(c.args))).value(), c.want);
  }
}

// The pinned document marks the secrets the tools' input schemas only summarize.
TEST(SecretPathsTest, PinnedDocument) {
  struct Case {
    const char* plane;
    const char* tool;
    const char* what;
    std::initializer_list<std::string_view> path;
  } cases[] = {
      {"adm", "update_site_config", "smtp pass", {"body", "smtp", "pass"}},
      {"adm", "replace_site_config", "smtp pass", {"body", "smtp", "pass"}},
      {"sa", "update_global_config", "smtp pass", {"body", "smtp", "pass"}},
      {"sa", "replace_global_config", "smtp pass", {"body", "smtp", "pass"}},
      {"adm", "add_ssh_host_key", "passphrase", {"body", "passphrase"}},
      {"adm", "add_ssh_host_key", "private key", {"body", "privateKey"}},
      {"adm", "add_certificate", "pkcs12", {"body", "pkcs12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.what);
    // secretAt ignores member names, so "passphrase" and "privateKey" pass only if the schemas
    // mark them. The second "add_ssh_host_key" case reuses the stored result of the first.
    EXPECT_TRUE(secretPathsFor(testing::Row(c.plane, c.tool)).secretAt(c.path));
  }
}

}  // namespace
}  // namespace torv::tools
