/*
 * Exercises the logger through its public interface, with in-memory recorders standing in for
 * destinations and mostly a fixed clock, so that whole lines can be compared. A test builds a
 * logger with New, writes entries, often reconfigures it, and then reads what the recorder
 * received. Lines are written by a separate writer task, so Close has to come before the recorded
 * lines are read. The tests cover refused options, reopening, ownership of the caller's writer, a
 * hung destination and reconfiguration under concurrent logging.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/json.h"
#include "loglib/settings.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;

const system_clock::time_point loggedTime = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;

// Base options for a logger that writes JSON lines to `rec`. Options are applied in order, so a
// test overrides one of these by appending its own. The 50 ms stall period keeps tests with a
// blocked destination short.
std::vector<LoggerOption> jsonTo(const std::shared_ptr<testing::recorder>& rec) {
  return {OptDestination(DstCustomJSON), OptIOWriter(rec), OptClock([] { return loggedTime; }),
          internal::optStallPeriod(50ms)};
}

std::string serviceOf(const std::string& line) { return base::ParseJSON(line).value()["service"].get<std::string>(); }

TEST(Logger, SoftwareName) {
  struct Case {
    std::string name;
    std::vector<std::string> renames;
    std::string want;
  };
  // A name is stripped to its permitted characters. When nothing is left, New falls back to "log",
  // whereas a rename to nothing keeps the earlier name: "A_b.9" survives both the empty string and
  // the snowman.
  const Case cases[] = {
      {"torv-mcp", {}, "torv-mcp"},
      {"\xe2\x98\x83 ", {}, "log"},
      {"torv mcp/1", {}, "torvmcp1"},
      {"A_b.9", {"", "\xe2\x98\x83"}, "A_b.9"},
      {"first", {"sec ond"}, "second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<testing::recorder>();
    auto opts = jsonTo(rec);
    for (const auto& r : c.renames) opts.push_back(OptSoftwareName(r));
    auto log = New(c.name, opts).value();
    log->Inf().Write();
    log->Close();
    EXPECT_EQ(serviceOf(rec->lines().at(0)), c.want);
  }
}

// Each case goes through New, which must return no logger, and through Reconfigure on a working
// logger. Reconfigure validates a copy of the settings before it touches the current writer, so a
// refused call leaves the logger usable.
TEST(Logger, InvalidOptionsAreRefusedAndTheOldConfigurationKept) {
  const std::string secret = "k3y";
  struct Case {
    std::vector<LoggerOption> opts;
    std::string want;
  };
  // The two signing cases need OptChainRequired(true): without it, Reconfigure drops the signing
  // settings for syslog and W3C and carries on unsigned instead of failing. The case with only
  // OptIOWriter(nullptr) relies on the custom JSON destination already set by jsonTo.
  const Case cases[] = {
      {{OptSeverity(SeverityNone)}, "severity level must be set, and cannot be set to SeverityNone"},
      {{OptSeverity(Severity(6))}, "severity level must be set to one of the predefined values"},
      {{OptDestination(DstFile)}, "log directory must be set when logging to file"},
      {{OptDestination(DstSyslog)}, "network must be set when logging to syslog"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "", "t", "", 0)}, "address must be set when logging to syslog"},
      {{OptDestination(DstCustomWriter), OptIOWriter(nullptr)},
       "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptIOWriter(nullptr)}, "the OptIOWriter setter must be used when logging to custom writer"},
      {{OptDestination(DstSingleFile)}, "file path must be set when using DstSingleFile; use OptSingleFile"},
      {{OptDestination(DstSyslog), OptSyslog("udp", "h:514", "", "", 0), OptChainSecret(secret), OptChainRequired(true)},
       "chain signature is not supported with DstSyslog"},
      {{OptDestination(DstStderr), OptFormatW3C(true), OptChainSecret(secret), OptChainRequired(true)},
       "chain signature is not supported with W3C format"},
      {{OptDestination(Destination(9))}, "log destination 9 is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto rec = std::make_shared<testing::recorder>();
    auto opts = jsonTo(rec);
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto failed = New("torv-mcp", opts);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text(), c.want);

    auto log = New("torv-mcp", jsonTo(rec)).value();
    EXPECT_EQ(log->Reconfigure(c.opts).Text(), c.want);
    // The entry must reach the original recorder. It is the only line there, because the failed
    // New above shares the recorder but wrote nothing.
    log->Inf().Str("still", "here").Write();
    log->Close();
    ASSERT_EQ(rec->lines().size(), 1u);
    EXPECT_NE(rec->lines()[0].find(R"("still":"here")"), std::string::npos);
  }
}

TEST(Logger, CloseAndReopen) {
  auto rec = std::make_shared<testing::recorder>();
  // A long stall period, so that a second Close that wrongly waits one out cannot pass
  // for a slow machine.
  auto opts = jsonTo(rec);
  // Comes after the 50 ms from jsonTo and so replaces it. The 2 s bound below lies well under
  // these 5 s, which separates an immediate return from a wait.
  opts.push_back(internal::optStallPeriod(5s));
  auto log = New("torv-mcp", opts).value();
  log->Inf().Str("n", "1").Write();
  log->Close();
  // Close has retired the writer, so this entry vanishes without an error, and the Flush after it
  // must return as well.
  log->Inf().Str("n", "lost").Write();
  log->Flush();
  const auto t0 = steady_clock::now();
  log->Close();
  EXPECT_LT(steady_clock::now() - t0, 2s);
  // Close keeps the settings, so an empty option list is enough to rebuild the chain on the same
  // recorder and clear the closed state.
  ASSERT_FALSE(log->Reconfigure({}));
  log->Inf().Str("n", "2").Write();
  log->Close();
  const auto lines = rec->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("n":"1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("n":"2")"), std::string::npos);
}

// Of the caller's writers only the one under the console text is the logger's to close,
// and only once no configuration writes to it any more.
TEST(Logger, OnlyTheConsoleDestinationClosesTheCallersWriter) {
  struct closeCase {
    const char* name;
    std::function<void(Logger&, const std::shared_ptr<testing::recorder>& other)> steps;
    std::vector<LoggerOption> first;  // applied after the writer under test
    int closesBeforeClose;            // after the steps
    int closesAfterClose;
    int otherCloses;                  // the second writer, after Close
  };
  // The logger closes the writer only while the destination is the unsigned console text.
  // Reconfiguring with the same writer must not close it, so the count stays 0 until Close. Moving
  // to another writer closes the old one during Reconfigure, giving 1 beforehand, and Close adds
  // nothing because JSON destinations are left to the caller. With a chain secret the lines are
  // signed, and the count stays 0 throughout.
  const closeCase cases[] = {
      {"console text", [](Logger&, auto&) {}, {OptDestination(DstCustomWriter)}, 0, 1, 0},
      {"reconfigured, same writer", [](Logger& l, auto&) { ASSERT_FALSE(l.Reconfigure({OptSeverity(SeverityDebug)})); },
       {OptDestination(DstCustomWriter)}, 0, 1, 0},
      {"reconfigured to another writer",
       [](Logger& l, auto& other) {
         ASSERT_FALSE(l.Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(other)}));
       },
       {OptDestination(DstCustomWriter)}, 1, 1, 0},
      {"reconfigured, now the multi-writer",
       [](Logger& l, auto& other) {
         ASSERT_FALSE(l.Reconfigure({OptDestination(DstCustomJSON), OptIOWriter(other), OptMultiWriter(nullptr)}));
       },
       {OptDestination(DstCustomWriter)}, 1, 1, 0},
      {"signed console destination", [](Logger&, auto&) {}, {OptDestination(DstCustomWriter), OptChainSecret("k")}, 0, 0, 0},
      {"JSON lines", [](Logger&, auto&) {}, {OptDestination(DstCustomJSON)}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = std::make_shared<testing::recorder>();
    auto other = std::make_shared<testing::recorder>();
    std::vector<LoggerOption> opts = {OptIOWriter(w), internal::optStallPeriod(50ms)};
    opts.insert(opts.end(), c.first.begin(), c.first.end());
    auto log = New("torv-mcp", opts).value();
    log->Wrn().Svc("s").Write();
    c.steps(*log, other);
    EXPECT_EQ(w->closes, c.closesBeforeClose);
    // The second Close must not close the writer again; the expected count after both is at most
    // 1.
    log->Close();
    log->Close();
    EXPECT_EQ(w->closes, c.closesAfterClose);
    EXPECT_EQ(other->closes, c.otherCloses);
    ASSERT_FALSE(w->lines().empty());
  }
}

// The console destination keeps writing to the caller's writer across reconfigurations;
// the writer here refuses every line once closed, as a closed stream would.
TEST(Logger, ConsoleWriterOutlivesReconfigure) {
  // Neither step names a writer, so the new configuration inherits the one in use. The second step
  // sets the destination to the value it already has, which must not count as a change of writer.
  const std::function<void(Logger&)> steps[] = {
      [](Logger& l) { ASSERT_FALSE(l.Reconfigure({OptSeverity(SeverityDebug)})); },
      [](Logger& l) { ASSERT_FALSE(l.Reconfigure({OptDestination(DstCustomWriter)})); },
  };
  for (size_t k = 0; k < std::size(steps); ++k) {
    SCOPED_TRACE(k);
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<bool> closed{false};
    // The callbacks capture the loop's locals by reference, so those are declared before the
    // logger and outlive it.
    auto w = MakeWriter(
        [&](std::string_view b) -> base::Result<size_t> {
          if (closed.load()) return base::Fail("closed");
          std::lock_guard l(m);
          lines.emplace_back(b);
          return b.size();
        },
        [&] {
          closed.store(true);
          return base::Error{};
        });
    auto log = New("torv-mcp", {OptDestination(DstCustomWriter), OptIOWriter(w)}).value();
    log->Inf().Str("n", "1").Write();
    steps[k](*log);
    log->Wrn().Str("n", "2").Write();
    log->Close();
    std::lock_guard l(m);
    // Had Reconfigure closed the inherited writer, the second entry would have been refused and
    // only one line would be here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"(WRN > service="torv-mcp" n="2")"), std::string::npos) << lines[1];
  }
}

TEST(Logger, HungDestinationIsReportedOnTheNewOne) {
  const std::string warning =
      R"({"time":"2026-11-04 15:27:59.123","level":"warn","service":"torv-mcp","subsystem":"loglib","droppedLines":5,)"
      R"("comment":"the previous log destination stopped accepting lines and was abandoned with lines still queued; )"
      R"(those lines were dropped"})"
      "\n";
  // The report about dropped lines is itself a warning entry under the new configuration's
  // threshold. At info it is written; at error it is below the threshold, so the new destination
  // stays empty.
  for (Severity sev : {SeverityInfo, SeverityError}) {
    SCOPED_TRACE(sev);
    auto old = std::make_shared<testing::recorder>();
    old->g = std::make_shared<testing::gate>();
    old->interruptible = true;
    auto opts = jsonTo(old);
    // Room for all six entries below, so they can queue up behind the blocked line.
    opts.push_back(OptBufferSize(10));
    auto log = New("torv-mcp", opts).value();
    for (int i = 0; i < 6; ++i) log->Err().Num("i", i).Write();
    // Waits until the writer task is stuck inside the first Write. Only then is the count fixed:
    // of six lines one has left the queue and five remain, hence droppedLines 5. Without the wait
    // the first line could still be queued.
    old->g->waitForBlocked(1);
    auto fresh = std::make_shared<testing::recorder>();
    // The fixed clock and the stall period carry over from the old settings, which is why the
    // warning can be compared in full, timestamp included.
    ASSERT_FALSE(log->Reconfigure({OptIOWriter(fresh), OptSeverity(sev)}));
    log->Close();
    EXPECT_TRUE(old->lines().empty());
    EXPECT_EQ(fresh->lines(), sev == SeverityInfo ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }
}

// Four threads log 800 entries while a fifth keeps rebuilding the destination. An entry keeps the
// writer it was begun with, and the logger's lock is not held between Inf() and Write(), so a
// Reconfigure can retire that writer in between. Such a line is refused and counted, not lost
// silently.
TEST(Logger, ConcurrentLoggingWhileReconfiguring) {
  constexpr int threads = 4;
  constexpr int perThread = 200;
  auto rec = std::make_shared<testing::recorder>();
  // The long stall period of CloseAndReopen: five busy threads on a loaded machine (or under
  // ThreadSanitizer) can keep the writer from a line for longer than 50 ms, and a writer
  // taken for stalled drops lines this test counts.
  auto opts = jsonTo(rec);
  opts.push_back(internal::optStallPeriod(5s));
  auto log = New("torv-mcp", opts).value();
  // The counter is not reset here, so the test works with the difference from this starting value.
  const uint64_t refusedBefore = internal::refusedLineCount();
  std::atomic<int> running{threads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < threads; ++t) {
    loggers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // The padding varies line lengths from entry to entry and can be recomputed from i, so a
        // cut or mixed line shows up when it is checked.
        log->Inf().Svc("test").Num("t", t).Num("i", i).Str("pad", std::string(static_cast<size_t>(i % 50), 'x')).Write();
      }
      --running;
    });
  }
  std::thread reconfigurer([&] {
    int n = 0;
    // Runs at least three rounds even if the loggers finish first, then goes on for as long as one
    // is still logging. The buffer alternates between a direct hand-off (0) and a queue of 16
    // lines, and every fourth round also flushes.
    do {
      EXPECT_FALSE(log->Reconfigure({OptBufferSize(n % 2 == 0 ? 0 : 16), OptColorOutput(n % 3 == 0)}));
      if (n % 4 == 0) log->Flush();
    } while (++n < 3 || running > 0);
  });
  for (auto& l : loggers) l.join();
  reconfigurer.join();
  // Must follow both joins and precede the reading below: only then are the recorded lines and the
  // refused count final.
  log->Close();

  // Every line is whole and seen once; the only ones missing are those whose entry began
  // under a configuration that was closed before the entry was written.
  std::set<std::pair<int, int>> seen;
  for (const auto& line : rec->lines()) {
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    auto v = base::ParseJSON(line);
    ASSERT_TRUE(v) << line;
    const int t = static_cast<int>((*v)["t"].get<double>());
    const int i = static_cast<int>((*v)["i"].get<double>());
    EXPECT_EQ((*v)["pad"].get<std::string>().size(), static_cast<size_t>(i % 50));
    EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
  }
  const uint64_t refused = internal::refusedLineCount() - refusedBefore;
  // Every entry is accounted for exactly once: with 790 distinct lines recorded, for example, the
  // refused count must be 10.
  EXPECT_EQ(seen.size() + refused, static_cast<size_t>(threads * perThread));
}

}  // namespace
}  // namespace torv::loglib
