#include <gtest/gtest.h>

#include "sandbox/validate.h"
#include "spec/load.h"

namespace torv::sandbox {
namespace {

TEST(ValidateTest, UserBodies) {
  auto model = Model::Build(*spec::Load(), {});
  ASSERT_TRUE(model);
  const base::JSON ref = {{"$ref", "#/components/schemas/User"}};
  struct Case {
    const char* body;
    bool partial;
    const char* code;  // of the first failure; "" for valid
    const char* field;
  } cases[] = {
      {R"({"username":"bob"})", false, "", ""},
      {R"({})", false, "model.required", "username"},
      {R"({})", true, "", ""},
      {R"({"email":null})", true, "", ""},
      {R"({"username":"bob","enabled":null})", false, "model.nullNotAllowed", "enabled"},
      {R"({"username":"bob","id":"set-by-server"})", false, "", ""},
      {R"({"username":"b o b"})", false, "model.patternMismatch", "username"},
      {R"({"username":"bob","quota":{"maxBytes":1.5}})", false, "model.invalidType", "quota.maxBytes"},
      {R"({"username":"bob","allowedNetworks":[{"nope":1}]})", false, "model.unknownField", "allowedNetworks[0].nope"},
      {R"({"username":"bob","expiresAt":"soon"})", false, "model.invalidDateTime", "expiresAt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto errors = Validate(**model, ref, *base::ParseJSON(c.body), c.partial);
    if (!*c.code) {
      EXPECT_TRUE(errors.empty()) << errors.front().code << " " << errors.front().data;
      continue;
    }
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front().code, c.code);
    EXPECT_EQ(errors.front().data, c.field);
    EXPECT_FALSE(errors.front().humanReadable.empty());
  }
}

}  // namespace
}  // namespace torv::sandbox
