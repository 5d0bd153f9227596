// torv-mcp against answers as large as it accepts, in the shapes that cost most to read: one
// object holding a list of empty objects, one object of millions of members out of key
// order, and a list. Each goes through (a list cut to the answer limit, any other value
// whole) while the adapter's peak resident size stays bounded.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "base/json.h"
#include "e2e/harness.h"
#include "e2e/suite.h"

namespace torv::e2e {
namespace {

// The adapter accepts answers of up to 32 MiB; the sandbox builds "about" the asked size.
constexpr size_t answerLimit = size_t(32) << 20;
constexpr size_t asked = answerLimit - 4096;

// The peak the adapter must stay under. The figure measured by bench/process_bench is far
// lower; this bound only has to catch a return to building the whole value (over 1 GB).
constexpr long peakBoundKiB = 400 * 1024;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine and pad every block; the bound means nothing.
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

long statusKiB(pid_t pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + field + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// textOf is the tool result of an answer line: its text and error flag. The text is one
// JSON string in the line, so reading the line builds no tree of the answer's body.
struct Result {
  bool ok = false;
  bool isError = true;
  std::string text;
};

Result resultOf(const std::string& line) {
  Result r;
  auto msg = base::ParseJSON(line);
  if (!msg || !msg->contains("result")) return r;
  const auto& res = (*msg)["result"];
  r.ok = true;
  r.isError = res.value("isError", true);
  r.text = res["content"][0].value("text", "");
  return r;
}

class LargeAnswers : public SandboxSuite {};

TEST_F(LargeAnswers, GoThroughWithABoundedPeak) {
  auto p = StartAdapter({}, AdapterEnv(*sb_, "adm-full"), tmp_.Path() + "/adapter.err");
  ASSERT_NE(Initialize(*p), "") << p->Err();
  struct Case {
    const char* shape;
    const char* head;  // how the result's text starts
  };
  const Case cases[] = {
      {"object", R"({"status":200,"body":{"a":[{},{},{},)"},
      // Keys arrive from k99999999 down; the result has them in byte order.
      {"wide", R"({"status":200,"body":{"k9)"},
      {"list", R"({"status":200,"body":[{"description":"generated to make the answer large","email":"bulk0000000@)"},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    sb_->SetFaults(base::JSON{{"GET /adm/users", {{"bodyBytes", asked}, {"bodyShape", c.shape}}}}.dump());
    p->Send(Rpc(++id, "tools/call", {{"name", "list_users"}, {"arguments", base::JSON::object()}}));
    std::string line = Await(*p, id, 120s);
    ASSERT_NE(line, "") << "no answer to the " << c.shape << " answer: " << p->Err();
    Result r = resultOf(line);
    line.clear();
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.isError) << r.text.substr(0, 300);
    EXPECT_TRUE(r.text.starts_with(c.head)) << r.text.substr(0, 300);
    if (std::string_view(c.shape) == "list") {
      // Cut to the answer limit, with the note.
      EXPECT_LE(r.text.size(), size_t(524288));
      EXPECT_NE(r.text.find(R"(,"truncated":{"returned":)"), std::string::npos) << r.text.substr(r.text.size() - 300);
    } else {
      // Given whole: every byte of the answer is there, none added but the envelope's.
      EXPECT_GT(r.text.size(), asked - 64);
      EXPECT_LT(r.text.size(), answerLimit + 256);
      EXPECT_EQ(r.text.find("truncated"), std::string::npos);
    }
    if (std::string_view(c.shape) == "wide") {
      // The first two keys are in order; the generator wrote them the other way round.
      const size_t first = r.text.find("\"k", 20), second = r.text.find("\"k", first + 1);
      ASSERT_NE(second, std::string::npos);
      EXPECT_LT(r.text.substr(first, 11), r.text.substr(second, 11)) << r.text.substr(0, 100);
    }
    const long peak = statusKiB(p->Pid(), "VmHWM");
    ASSERT_GT(peak, 0);
    std::fprintf(stderr, "after the %s answer: peak %ld KiB, resident %ld KiB\n", c.shape, peak,
                 statusKiB(p->Pid(), "VmRSS"));
    if (!sanitized) {
      EXPECT_LT(peak, peakBoundKiB) << "the adapter's peak resident size after the " << c.shape << " answer";
    }
  }
  // Still serving as before.
  sb_->ClearFaults();
  p->Send(Rpc(++id, "tools/call", {{"name", "list_users"}, {"arguments", {{"limit", 1}}}}));
  Result r = resultOf(Await(*p, id, 30s));
  EXPECT_TRUE(r.ok && !r.isError) << r.text;
  p->CloseInput();
  EXPECT_EQ(p->Wait(30s), 0) << p->Err();
}

}  // namespace
}  // namespace torv::e2e
