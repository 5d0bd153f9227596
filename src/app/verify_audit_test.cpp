#include "app/verify_audit.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/run.h"
#include "app/signals.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"
#include "tools/audit.h"

namespace torv::app {
namespace {

using namespace std::chrono;
using loglib::testing::readFile;
using loglib::testing::splitLines;
using loglib::testing::tempDir;
using loglib::testing::writeFile;

const std::string kKey = "an audit key of some length";
const system_clock::time_point trailStart = sys_days{2026y / 11 / 4} + 15h + 27min + 59s;

// writeRun writes one run of the program the way the auditor does (start, `calls` tool
// lines, end when `ended`) into `dir`, one second apart, rotating after 700 bytes so that
// the run spans several files. `start` shifts the run in time so that runs do not share
// file names.
void writeRun(const std::string& dir, int calls, bool ended, seconds start = seconds(0),
              const std::string& key = kKey) {
  loglib::testing::testClock clock(trailStart + start);
  auto log = loglib::New("torv-mcp-audit", {loglib::OptDestination(loglib::DstFile), loglib::OptLogDir(dir),
                                            loglib::OptMaxSizeInBytes(700), loglib::OptMaxFilesToKeep(100),
                                            loglib::OptChainSecret(key), loglib::OptClock(clock.fn())})
                 .value();
  int tick = 0;
  auto line = [&](std::string_view event, const std::function<void(loglib::LogEntry&)>& fields) {
    clock.set(trailStart + start + seconds(++tick));
    auto e = log->Inf();
    e.Str("event", event).Str("plane", "adm").Str("tokenId", "t1").Str("owner", "ops");
    fields(e);
    e.Write();
    log->Flush();
  };
  line("start", [](auto& e) { e.Str("version", "1.0.0"); });
  for (int i = 0; i < calls; ++i) {
    // An agent may name an argument "event": only the line's own field may end a chain.
    line("call", [i](auto& e) { e.Str("tool", "list_users").Any("arguments", base::JSON{{"event", "end"}, {"i", i}}); });
  }
  if (ended) line("end", [](auto& e) { e.Str("reason", "input closed"); });
  log->Close();
}

// trailFiles are the trail's regular files in name order, the link to the current one and
// the file a rotation left empty after the last line excluded.
std::vector<std::string> trailFiles(const tempDir& dir) {
  std::vector<std::string> out;
  for (const auto& n : dir.names()) {
    if (!std::filesystem::is_symlink(dir / n) && std::filesystem::file_size(dir / n) > 0) out.push_back(n);
  }
  return out;
}

void editTrailLines(const std::string& path, const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = splitLines(readFile(path));
  edit(lines);
  std::string text;
  for (const auto& l : lines) text += l;
  writeFile(path, text);
}

struct verdict {
  int status;
  std::string out, err;
};

verdict verify(const std::string& dir, const std::string& key = kKey) {
  config::Config cfg;
  cfg.VerifyAudit = dir;
  cfg.AuditKey = key;
  std::ostringstream out, err;
  const int status = verifyAudit(cfg, out, err);
  return {status, out.str(), err.str()};
}

// A trail cut at its end proves nothing about what came after: it must not pass as whole.
// Damage anywhere must show every place it is, and the verdict must say what it can.
TEST(VerifyAudit, CutsEditsAndEmptyFiles) {
  const struct {
    const char* name;
    // edit damages the trail of one finished run; `files` are its files in name order.
    std::function<void(const tempDir& dir, const std::vector<std::string>& files)> edit;
    int status;
    std::vector<std::string> out;  // each found in standard output
    std::string err;               // standard error, whole
  } cases[] = {
      {"untouched", [](auto&, auto&) {}, VerifyIntact, {", intact, ends with its end line\n"}, ""},
      {"end line removed",
       [](auto& d, auto& f) { editTrailLines(d / f.back(), [](auto& l) { l.pop_back(); }); },
       VerifyNotClosed,
       {", intact, without its end line: cut short at its end, or its writer is still running or was killed\n"},
       "torv-mcp: every chain is intact, but one is without its end line: cut short at its end, or its writer is "
       "still running or was killed\n"},
      {"last file cut after its start line",
       [](auto& d, auto& f) { editTrailLines(d / f.back(), [](auto& l) { l.resize(1); }); },
       VerifyNotClosed, {", intact, without its end line"}, ""},
      {"newest file deleted", [](auto& d, auto& f) { std::filesystem::remove(d / f.back()); }, VerifyNotClosed,
       {", intact, without its end line"}, ""},
      {"newest file emptied", [](auto& d, auto& f) { writeFile(d / f.back(), ""); }, VerifyNotClosed,
       {", intact, without its end line", " holds no line, so it belongs to no chain\n"}, ""},
      {"a second run, killed before its end line",
       [](auto& d, auto&) { writeRun(d.path, 3, false, hours(1)); }, VerifyNotClosed,
       {", intact, ends with its end line\n", ", intact, without its end line"},
       "torv-mcp: every chain is intact, but one is without its end line: cut short at its end, or its writer is "
       "still running or was killed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    writeRun(dir.path, 8, true);
    const auto files = trailFiles(dir);
    ASSERT_GE(files.size(), 3u);
    c.edit(dir, files);
    const verdict got = verify(dir.path);
    EXPECT_EQ(got.status, c.status) << got.out << got.err;
    for (const auto& want : c.out) EXPECT_NE(got.out.find(want), std::string::npos) << want << "\n" << got.out;
    if (!c.err.empty() || c.status == VerifyIntact) {
      EXPECT_EQ(got.err, c.err);
    }
  }
}

TEST(VerifyAudit, EveryBreakOfAChainIsTold) {
  tempDir dir;
  writeRun(dir.path, 8, true);
  const auto files = trailFiles(dir);
  ASSERT_GE(files.size(), 3u);
  editTrailLines(dir / files[0], [](auto& l) { l[1].replace(l[1].find("adm"), 3, "sa_"); });
  editTrailLines(dir / files[2], [](auto& l) { l[1].replace(l[1].find("ops"), 3, "bob"); });
  const verdict got = verify(dir.path);
  EXPECT_EQ(got.status, VerifyBroken);
  EXPECT_NE(got.out.find(", broken in 2 places, ends with its end line\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("  at " + files[0] + " line 2: the line does not match its code"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("  at " + files[2] + " line 2: the line does not match its code"), std::string::npos) << got.out;
  EXPECT_EQ(got.err, "torv-mcp: the audit trail is broken: first at " + files[0] +
                         " line 2: the line does not match its code: changed, or a line before it was removed, added "
                         "or moved\n");
}

TEST(VerifyAudit, WrongKeyAndEmptyFilesAreNamed) {
  {
    SCOPED_TRACE("another key");
    tempDir dir;
    writeRun(dir.path, 30, true);
    writeRun(dir.path, 1, true, hours(1));
    const verdict got = verify(dir.path, "not the key that signed it");
    EXPECT_EQ(got.status, VerifyBroken);
    // Every line fails: the list stops, and says how many more there are.
    EXPECT_NE(got.out.find(", broken in "), std::string::npos) << got.out;
    EXPECT_NE(got.out.find(" more breaks\n"), std::string::npos) << got.out;
    EXPECT_NE(got.err.find("\ntorv-mcp: the first line of every chain fails its code: the key may not be the one "
                           "that signed this trail\n"),
              std::string::npos)
        << got.err;
  }
  {
    SCOPED_TRACE("one chain edited at its start");
    tempDir dir;
    writeRun(dir.path, 3, true);
    writeRun(dir.path, 3, true, hours(1));
    editTrailLines(dir / trailFiles(dir).front(), [](auto& l) { l[0].replace(l[0].find("2026"), 4, "2025"); });
    const verdict got = verify(dir.path);
    EXPECT_EQ(got.status, VerifyBroken);
    EXPECT_EQ(got.err.find("key may not be"), std::string::npos) << got.err;
  }
  {
    SCOPED_TRACE("nothing but an empty file");
    tempDir dir;
    writeFile(dir / "torv-mcp-audit.2026-11-04T15-28-00.jsonl", "");
    const verdict got = verify(dir.path);
    EXPECT_EQ(got.status, VerifyBroken);
    EXPECT_EQ(got.out, "empty file: torv-mcp-audit.2026-11-04T15-28-00.jsonl holds no line, so it belongs to no chain\n");
    EXPECT_EQ(got.err, "torv-mcp: no audit lines in " + dir.path + ": every audit file there is empty\n");
  }
}

// The verifier and the auditor agree on what the end line is.
TEST(VerifyAudit, TheAuditorsTrailEndsWithItsEndLine) {
  tempDir dir;
  {
    tools::AuditSettings s;
    s.dir = dir.path;
    s.key = kKey;
    s.plane = "adm";
    s.server = "https://h";
    auto auditor = tools::NewAuditor(s).value();
    auditor->Started("1.0.0", "t1", "ops");
    auditor->ToolsChanged("t1", "ops", {"list_users"}, {}, 1);
    auditor->Ended("input closed");
  }
  const verdict got = verify(dir.path);
  EXPECT_EQ(got.status, VerifyIntact) << got.out << got.err;
  EXPECT_NE(got.out.find(", 4 lines, "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find(", intact, ends with its end line\n"), std::string::npos) << got.out;
}

TEST(VerifyAudit, EndLineIsTheLinesOwnField) {
  const struct {
    const char* line;
    bool end;
  } cases[] = {
      {R"({"time":"2026-11-04 15:28:00.000","level":"info","service":"torv-mcp-audit","event":"end","reason":"stopped","mac":"00"})", true},
      {R"({"time":"2026-11-04 15:28:00.000","level":"info","service":"torv-mcp-audit","event":"end"})", true},
      {R"({"time":"2026-11-04 15:28:00.000","level":"info","service":"torv-mcp-audit","event":"call","arguments":{"event":"end"}})", false},
      {R"({"time":"2026-11-04 15:28:00.000","level":"info","service":"torv-mcp-audit","event":"ending"})", false},
      {R"({"time":"2026-11-04 15:28:00.000","level":"info","service":"torv-mcp-audit","tool":"x","event":"end"})", false},
      {R"({"time":"2026-11-04 15:28:00.000","event":"end"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(isAuditEndLine(c.line), c.end);
  }
}

// stopWhileReading runs the program with `args` in this (child) process; reading any file
// sends a stop signal to the process and then waits for ever, as a read of a FIFO would.
[[noreturn]] void stopWhileReading(const std::vector<std::string>& args) {
  BlockStopSignals();
  auto watch = SignalWatch::Start();
  if (!watch) _exit(120);
  config::ReadFile readfile = [](const std::string&) -> base::Result<std::string> {
    ::kill(::getpid(), SIGTERM);
    for (;;) ::pause();
  };
  std::ostringstream out, err;
  run(args, [](const std::string&) { return std::string(); }, readfile, out, err, watch->get(), readfile);
  _exit(121);
}

// A stop signal before the check has finished must not read as "intact"; a start-up that
// is not a check still ends with 0 on one.
TEST(VerifyAuditDeathTest, AStopSignalBeforeTheVerdictIsNoVerdict) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"check, reading the key", {"--verify-audit", "/tmp", "--audit-key-file", "/k"}, VerifyCannotRun},
      {"check, flags in the other order", {"-audit-key-file=/k", "-verify-audit=/tmp"}, VerifyCannotRun},
      {"serving, reading the token", {"--server=https://h", "--plane=sa", "--token-file=/t"}, 0},
      {"serving, a token file named like the flag", {"--server=https://h", "--plane=sa", "--token-file", "--verify-audit"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(stopWhileReading(c.args), testing::ExitedWithCode(c.status), "");
  }
}

}  // namespace
}  // namespace torv::app
