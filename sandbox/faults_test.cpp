/*
 * Tests the faults in two ways: the parser and body builders are called directly, and a running
 * sandbox is sent requests while its faults file is written, replaced and removed. The last test
 * depends on its order of steps, since each answer reflects the file as it stands at that moment.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "sandbox/faults.h"
#include "sandbox/test_fixture.h"

namespace torv::sandbox {
namespace {

using testing::Answer;
using testing::Running;

TEST(FaultsTest, ParseRefusesMistakes) {
  // Each text holds one mistake. The 1e12 is a valid whole number and fails only at the cap on
  // `bodyBytes`, and 42 fails only because it is below 100.
  const char* bad[] = {
      "[]", R"({"GET /a": 1})", R"({"GET /a": {"delayMs": -1}})", R"({"GET /a": {"status": 42}})",
      R"({"GET /a": {"close": "yes"}})", R"({"GET /a": {"bodyBytes": 1e12}})", R"({"GET /a": {"slow": true}})",
      R"({"GET /a": {"bodyShape": "tree"}})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseFaults(text));
  }
  auto ok = ParseFaults(R"({"GET /adm/users": {"delayMs": 5}, "*": {"status": 503}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Find("GET /adm/users", "GET /adm/users")->delayMs, 5);
  // Neither the concrete key nor the template is in the set, so the lookup falls through to "*".
  EXPECT_EQ(ok->Find("GET /adm/users/1", "GET /adm/users/{id}")->status, 503);
}

TEST(FaultsTest, BigListBodyIsAValidListOfTheAskedSize) {
  for (size_t n : {1u, 1000u, 300000u}) {
    std::string body = BigListBody(n);
    auto v = base::ParseJSON(body);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->is_array());
    EXPECT_GE(body.size(), n);
    // The excess is less than one more object, so 300 leaves room: asking for 1 byte gives a
    // single object and 153 bytes.
    EXPECT_LT(body.size(), n + 300);
  }
}

// At size 1 the shapes shrink to their smallest forms: one user in a list, {"a":[{}]} and {}. All
// must still parse.
TEST(FaultsTest, BigBodyShapes) {
  for (const char* shape : {"list", "object", "wide"}) {
    for (size_t n : {1u, 1000u, 300000u}) {
      SCOPED_TRACE(std::string(shape) + " " + std::to_string(n));
      std::string body = BigBody(n, shape);
      auto v = base::ParseJSON(body);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->is_array(), std::string_view(shape) == "list");
      EXPECT_GE(body.size() + 5, n);
      EXPECT_LT(body.size(), n + 300);
    }
  }
}

TEST(FaultsTest, FaultsFileChangesAnswersWhileRunning) {
  Running sb;
  std::string path = sb.StateDir() + "/faults.json";
  // WriteFileAtomic gives back an error when it fails, so a false result means the file was
  // written.
  ASSERT_FALSE(WriteFileAtomic(path, R"({
    "GET /adm/users": {"bodyBytes": 200000},
    "GET /adm/vfs": {"status": 503, "body": {"message": "busy", "messageCode": "webrest.internal.unavailable"}},
    "GET /adm/users/{id}": {"garbage": true},
    "GET /adm/info": {"truncated": true},
    "GET /adm/shares": {"close": true},
    "GET /adm/script": {"delayMs": 300}
  })"));
  Answer big = sb.Do("GET", "/adm/users", "adm-full");
  EXPECT_EQ(big.status, 200);
  EXPECT_GE(big.body.size(), 200000u);
  EXPECT_TRUE(big.json().is_array());
  Answer busy = sb.Do("GET", "/adm/vfs", "adm-full");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.json()["message"], "busy");
  // The path has no key of its own and is matched through the template key with {id}.
  EXPECT_FALSE(base::ParseJSON(sb.Do("GET", "/adm/users/abc", "adm-full").body));
  EXPECT_FALSE(base::ParseJSON(sb.Do("GET", "/adm/info", "adm-full").body));
  EXPECT_EQ(sb.Do("GET", "/adm/shares", "adm-full").status, 0);  // no answer at all
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.Do("GET", "/adm/script", "adm-full").status, 200);
  // Only a lower bound is checked, as a slow machine may take longer than the delay.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(sb.Do("GET", "/adm/webhooks", "adm-full").status, 200);  // untouched routes stay

  // This replaces the whole file, so the earlier faults by route are gone and "*" now reaches a
  // route that answered normally before.
  ASSERT_FALSE(WriteFileAtomic(path, R"({"*": {"status": 500}})"));
  EXPECT_EQ(sb.Do("GET", "/adm/webhooks", "adm-full").status, 500);
  // The fault gives a status without a body, so the sandbox supplies a refusal body with this
  // code.
  EXPECT_EQ(sb.Do("GET", "/adm/webhooks", "adm-full").json()["messageCode"], "webrest.internal.unavailable");
  // Without the file the faults end at once: this route answered 503 under the first file.
  std::filesystem::remove(path);
  EXPECT_EQ(sb.Do("GET", "/adm/vfs", "adm-full").status, 200);
}

}  // namespace
}  // namespace torv::sandbox
