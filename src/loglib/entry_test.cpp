/*
 * Runs entries through a real logger into a recorder and compares the exact text that arrives. The
 * clock is fixed, so even the time field is predictable. Each test closes the logger before
 * reading the recorder, because Write only hands the line to an asynchronous writer. The tests
 * cover both output forms, severity filtering, the text of each kind of field, escaping, and
 * entries that were dropped.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;

// The expected lines show this same hour because the logger uses UTC unless local time is
// requested, so the tests do not depend on the machine's time zone.
const system_clock::time_point fixedTime = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;
// The beginning shared by the expected JSON lines at level info. It has no closing brace, so a
// case can append its own fields and then "}\n".
const std::string linePrefix = R"({"time":"2026-11-04 15:27:59.123","level":"info","service":"torv-mcp")";

// logTo returns a logger writing `dest` text into a recorder, with the clock fixed.
std::shared_ptr<Logger> logTo(const std::shared_ptr<testing::recorder>& rec, Destination dest,
                              Severity sev = SeverityInfo) {
  // The destination decides the form the recorder receives: DstCustomJSON gives the JSON line,
  // DstCustomWriter the console text.
  auto l = New("torv-mcp", {OptDestination(dest), OptSeverity(sev), OptIOWriter(rec), OptClock([] { return fixedTime; })});
  EXPECT_TRUE(l.has_value());
  return *l;
}

// Used for both forms, so the two expectations describe one and the same entry. Svc appears as
// "subsystem"; the "service" field comes from the name given to New.
void startupEntry(Logger& log) {
  log.Inf().Svc("torv-mcp").Fn("run").Num("tools", 95).Comment("serving MCP over stdio").Write();
}

TEST(Entry, StartupExampleAsJSONAndConsoleLine) {
  auto json = std::make_shared<testing::recorder>();
  auto logJSON = logTo(json, DstCustomJSON);
  startupEntry(*logJSON);
  // Must come before the comparison; otherwise the line might not have reached the recorder yet.
  logJSON->Close();
  EXPECT_EQ(json->lines(),
            std::vector<std::string>{
                R"({"time":"2026-11-04 15:27:59.123","level":"info","service":"torv-mcp","subsystem":"torv-mcp","fn":"run","tools":95,"comment":"serving MCP over stdio"})"
                "\n"});

  auto text = std::make_shared<testing::recorder>();
  auto logText = logTo(text, DstCustomWriter);
  startupEntry(*logText);
  logText->Close();
  EXPECT_EQ(text->lines(), std::vector<std::string>{"2026-11-04 15:27:59.123 INF > service=\"torv-mcp\" "
                                                    "subsystem=\"torv-mcp\" fn=\"run\" tools=95 "
                                                    "comment=\"serving MCP over stdio\" \n"});
}

// An entry is written when it is at least as severe as the threshold. An undefined severity such
// as 9 counts as info: it is written at threshold info and dropped at threshold error.
// SeverityNone is dropped even at trace.
TEST(Entry, SeverityFiltering) {
  struct Case {
    Severity threshold;
    Severity entry;
    const char* wantLevel;  // nullptr: nothing written
  };
  const Case cases[] = {
      {SeverityError, SeverityError, "error"}, {SeverityError, SeverityWarning, nullptr},
      {SeverityTrace, SeverityTrace, "trace"}, {SeverityDebug, SeverityTrace, nullptr},
      {SeverityInfo, SeverityDebug, nullptr},  {SeverityInfo, Severity(9), "info"},
      {SeverityError, Severity(9), nullptr},   {SeverityTrace, SeverityNone, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + "/" + std::to_string(c.entry));
    auto rec = std::make_shared<testing::recorder>();
    auto log = logTo(rec, DstCustomJSON, c.threshold);
    LogEntry e = log->Sev(c.entry);
    EXPECT_EQ(e.Live(), c.wantLevel != nullptr);
    // Runs for dropped entries as well, so it also checks that adding fields to one is harmless.
    e.Str("k", "v").Num("n", 1).Comment("x %d", 1).Write();
    log->Close();
    if (!c.wantLevel) {
      EXPECT_TRUE(rec->lines().empty());
    } else {
      ASSERT_EQ(rec->lines().size(), 1u);
      // The closing quote is part of the search, so the level has to match as a whole word.
      EXPECT_NE(rec->lines()[0].find(std::string(R"("level":")") + c.wantLevel + "\""), std::string::npos);
    }
  }
}

// Each case adds fields to a fresh info entry and states the exact text they produce, including
// inputs that must add nothing: no error, an empty list, an empty comment, an empty StrOpt.
// Repeated keys are both kept, in call order.
TEST(Entry, Fields) {
  struct Case {
    const char* name;
    std::function<void(LogEntry&)> add;
    std::string want;  // what follows the "service" field
  };
  // The cases capture these lists by reference, so they have to outlive the loop below.
  const std::vector<std::string> empty;
  const std::vector<std::string> two{"a", "b\"c"};
  const Case cases[] = {
      {"no error adds nothing", [](LogEntry& e) { e.Error(base::Error()); }, ""},
      {"error", [](LogEntry& e) { e.Error(base::Wrap(base::Error::New("boom"), "reading")); },
       R"(,"error":"reading: boom")"},
      {"empty list adds nothing", [&](LogEntry& e) { e.Strs("l", empty); }, ""},
      {"list", [&](LogEntry& e) { e.Strs("missingTools", two); }, R"(,"missingTools":["a","b\"c"])"},
      {"empty format adds nothing", [](LogEntry& e) { e.Comment(""); }, ""},
      {"empty string keeps the key", [](LogEntry& e) { e.Str("server", ""); }, R"(,"server":"")"},
      {"bool and repeated keys", [](LogEntry& e) { e.Bool("k", true).Bool("k", false); }, R"(,"k":true,"k":false)"},
      {"integers",
       [](LogEntry& e) {
         // int8_t must print as the number -8, not as a character. The other two are the extremes
         // of the 64-bit types and have to keep every digit, which a detour through double would
         // lose.
         e.Num("a", int8_t{-8}).Num("b", std::numeric_limits<uint64_t>::max()).Num("c", std::numeric_limits<int64_t>::min());
       },
       R"(,"a":-8,"b":18446744073709551615,"c":-9223372036854775808)"},
      {"floats", [](LogEntry& e) { e.Num("a", 3.0).Num("b", 0.5).Num("c", 1e-7).Num("d", 0.25f); },
       R"(,"a":3,"b":0.5,"c":1e-7,"d":0.25)"},
      {"not numbers", [](LogEntry& e) { e.Num("a", std::string("7")).Num("b", true).Num("c"); },
       R"(,"a":"NAN","b":"NAN","c":"NAN")"},
      {"comment verbs",
       [](LogEntry& e) { e.Comment("%s has %d tools, %v%% %v %v", std::string("srv"), 95, 2.5, base::Error::New("e"), true); },
       R"(,"comment":"srv has 95 tools, 2.5% e true")"},
      {"comment without verbs", [](LogEntry& e) { e.Comment("100%% sure"); }, R"(,"comment":"100%% sure")"},
      {"comment misuse", [](LogEntry& e) { e.Comment("%d %s", "x"); }, R"x(,"comment":"%!d(string=x) %!s(MISSING)")x"},
      {"access fields", [](LogEntry& e) { e.CliIP("10.0.0.1").Mtd("GET").Status(200).User("u").Sess("s"); },
       R"(,"clientIp":"10.0.0.1","method":"GET","statusCode":200,"username":"u","sessionId":"s")"},
      {"durations", [](LogEntry& e) { e.Dur("d", 1500us).DurHuman("h", 3723500ms).DurHuman("z", 0s); },
       R"(,"d":1.5,"h":"1h2m3.5s","z":"0s")"},
      {"generic", [](LogEntry& e) { e.Any("j", base::JSON{{"x", 1}}).Hex("h", "\x01\xff").StrOpt("o", ""); },
       R"(,"j":{"x":1},"h":"01ff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<testing::recorder>();
    auto log = logTo(rec, DstCustomJSON);
    // The entry is a named variable because add takes a reference and Write follows in a separate
    // step.
    LogEntry e = log->Inf();
    c.add(e);
    e.Write();
    log->Close();
    // Comparing the whole vector also proves that exactly one line was written and that nothing
    // surrounds the added fields.
    EXPECT_EQ(rec->lines(), std::vector<std::string>{linePrefix + c.want + "}\n"});
  }
}

TEST(Entry, EscapedCharactersOnBothForms) {
  const std::string value = "it's <b>\nend";
  auto json = std::make_shared<testing::recorder>();
  auto text = std::make_shared<testing::recorder>();
  for (auto& [rec, dest] : {std::pair{json, DstCustomJSON}, std::pair{text, DstCustomWriter}}) {
    auto log = logTo(rec, dest);
    log->Inf().Str("v", value).Write();
    log->Close();
  }
  EXPECT_EQ(json->lines().at(0), linePrefix + R"(,"v":"it\u0027s \u003cb>\nend"})" "\n");
  EXPECT_EQ(text->lines().at(0), "2026-11-04 15:27:59.123 INF > service=\"torv-mcp\" v=\"it's <b>\\nend\" \n");
}

// A warning under threshold error is not live. The chain of calls must neither fail nor write
// anything, and the same goes for Write itself.
TEST(Entry, DroppedEntryIgnoresEverything) {
  auto rec = std::make_shared<testing::recorder>();
  auto log = logTo(rec, DstCustomJSON, SeverityError);
  LogEntry e = log->Wrn();
  EXPECT_FALSE(e.Live());
  e.Svc("s").Fn("f").Error(base::Error::New("x")).Strs("l", {"a"}).Num("n", 1).Bool("b", true).Comment("c %s", "d");
  e.Write();
  log->Close();
  EXPECT_TRUE(rec->lines().empty());
}

}  // namespace
}  // namespace torv::loglib
