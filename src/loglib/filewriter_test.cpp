#include "loglib/internal/filewriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/json.h"
#include "loglib/settings.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::splitLines;

const system_clock::time_point t0 = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;

std::string linkTarget(const std::string& link) {
  char buf[512];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(FileWriter, NamesLinkHeaderAndRotation) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  int headers = 0;
  fileWriterSettings s;
  s.link = dir / "torv-mcp.jsonl";
  s.maxSize = 20;
  s.backups = 5;
  s.header = [&](const std::string&) { return "H" + std::to_string(++headers) + "\n"; };
  s.clock = clock.fn();
  rotatingFileWriter w(s);

  ASSERT_TRUE(w.Write("0123456789\n"));  // 3 + 11 bytes: below the limit
  ASSERT_TRUE(w.Write("abcdefghij\n"));  // crosses it: rotates after the write, same second
  clock.set(t0 + 1s);
  ASSERT_FALSE(w.Rotate());
  ASSERT_TRUE(w.Write("x\n"));
  w.waitIdle();

  const std::string first = "torv-mcp.2026-11-04T15-27-59.jsonl";
  const std::string second = "torv-mcp.2026-11-04T15-28-00.jsonl";
  // A rotation within the same second appends to the file of that name, header and all.
  EXPECT_EQ(readFile(dir / first), "H1\n0123456789\nabcdefghij\nH2\n");
  EXPECT_EQ(readFile(dir / second), "H3\nx\n");
  EXPECT_EQ(linkTarget(dir / "torv-mcp.jsonl"), second);
  EXPECT_EQ(dir.names(), (std::set<std::string>{first, second, "torv-mcp.jsonl"}));
}

TEST(FileWriter, MatchingFiles) {
  testing::tempDir dir;
  for (const char* n : {"app.2026-01-01T00-00-00.jsonl", "app.2026-01-02T00-00-00.jsonl.gz", "app.error.jsonl",
                        "app.jsonl", "app.notes.jsonl", "app.2026-01-03T00-00-00.log", "other.2026-01-01T00-00-00.jsonl",
                        "app.2026-01-04T00-00-00.jsonl.tmp"}) {
    testing::writeFile(dir / n, "x");
  }
  ::mkdir((dir / "app.dir.jsonl").c_str(), 0755);
  std::set<std::string> got;
  for (const auto& f : matchingLogFiles(dir / "app.jsonl")) got.insert(f.name);
  EXPECT_EQ(got, (std::set<std::string>{"app.2026-01-01T00-00-00.jsonl", "app.2026-01-02T00-00-00.jsonl.gz",
                                        "app.notes.jsonl"}));
}

TEST(FileWriter, SingleFileKeepsOnlyTheCurrentFile) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  const std::string link = dir / "sub/one.jsonl";
  auto log = New("torv-mcp", {OptDestination(DstSingleFile), OptSingleFile(link), OptClock(clock.fn()),
                              OptChainSecret("ignored")})
                 .value();
  log->Inf().Str("n", "1").Write();
  clock.set(t0 + 2s);
  ASSERT_FALSE(log->Reconfigure({}));
  log->Inf().Str("n", "2").Write();
  log->Close();
  log.reset();  // the file writer's destructor waits for its clean-up task
  const std::string current = "one.2026-11-04T15-28-01.jsonl";
  EXPECT_EQ(dir.names(dir / "sub"), (std::set<std::string>{current, "one.jsonl"}));
  EXPECT_EQ(linkTarget(link), current);
  const std::string text = readFile(dir / ("sub/" + current));
  EXPECT_NE(text.find(R"("n":"2"})"), std::string::npos);
  EXPECT_EQ(text.find("mac"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ("sub/" + current)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileWriter, DayChangeRotatesExactlyOnce) {
  for (const bool local : {false, true}) {
    SCOPED_TRACE(local);
    testing::tempDir dir;
    // 23:59:59.999 in the zone the logger uses.
    const auto before = [&] {
      std::tm tm{};
      tm.tm_year = 2026 - 1900, tm.tm_mon = 10, tm.tm_mday = 4, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
      tm.tm_isdst = -1;
      return system_clock::from_time_t(local ? std::mktime(&tm) : timegm(&tm)) + 999ms;
    }();
    testing::testClock clock(before);
    auto log = New("torv-mcp", {OptDestination(DstFile), OptLogDir(dir.path), OptRotateDaily(true),
                                OptUseLocalTime(local), OptMaxFilesToKeep(10), OptBufferSize(64), OptClock(clock.fn())})
                   .value();
    log->Inf().Str("when", "before").Write();
    log->Flush();
    clock.set(before + 2ms);
    constexpr int threads = 8, perThread = 40;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < perThread; ++i) log->Inf().Num("t", t).Num("i", i).Write();
      });
    }
    for (auto& t : ts) t.join();
    log->Close();
    log.reset();

    const std::set<std::string> want{"torv-mcp.2026-11-04T23-59-59.jsonl", "torv-mcp.2026-11-05T00-00-00.jsonl",
                                     "torv-mcp.jsonl"};
    ASSERT_EQ(dir.names(), want);
    EXPECT_EQ(splitLines(readFile(dir / *want.begin())).size(), 1u);
    EXPECT_EQ(splitLines(readFile(dir / *std::next(want.begin()))).size(), size_t{threads * perThread});
  }
}

TEST(FileWriter, DebugToStderrCopiesEveryLine) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  const std::string captured = dir / "stderr.txt";
  const int saved = ::dup(2);
  ::fflush(stderr);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  {
    auto log = New("torv-mcp", {OptDestination(DstFile), OptLogDir(dir / "logs"), OptDebugToStderr(true),
                                OptSeverity(SeverityDebug), OptClock(clock.fn())})
                   .value();
    log->Dbg().Svc("s").Str("k", "v").Write();
    log->Close();
  }
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_EQ(readFile(captured), "2026-11-04 15:27:59.123 DBG > service=\"torv-mcp\" subsystem=\"s\" k=\"v\" \n");
  EXPECT_EQ(readFile(dir / "logs/torv-mcp.2026-11-04T15-27-59.jsonl"),
            R"({"time":"2026-11-04 15:27:59.123","level":"debug","service":"torv-mcp","subsystem":"s","k":"v"})"
            "\n");
}

TEST(FileWriter, BadDirectoriesNeverStopLogging) {
  testing::tempDir dir;
  testing::writeFile(dir / "plain", "not a directory");

  // A log directory that cannot be created is refused and the old destination kept.
  auto rec = std::make_shared<testing::recorder>();
  auto log = New("torv-mcp", {OptDestination(DstCustomJSON), OptIOWriter(rec)}).value();
  const auto err = log->Reconfigure({OptDestination(DstFile), OptLogDir(dir / "plain/logs")});
  EXPECT_EQ(err.Text(), "loglib: create log directory " + dir / "plain/logs" + ": mkdir " + dir / "plain" +
                            ": not a directory");
  log->Inf().Str("still", "json").Write();
  log->Flush();
  EXPECT_EQ(rec->lines().size(), 1u);

  // A single file that can never be opened: every line fails quietly.
  ASSERT_FALSE(log->Reconfigure({OptDestination(DstSingleFile), OptSingleFile(dir / "plain/x/one.jsonl")}));
  for (int i = 0; i < 3; ++i) log->Err().Num("i", i).Write();

  // A log directory removed while in use: the open file keeps taking lines, and the next
  // file brings the directory back.
  testing::testClock clock(t0);
  ASSERT_FALSE(log->Reconfigure({OptDestination(DstFile), OptLogDir(dir / "logs"), OptMaxSizeInBytes(200),
                                 OptClock(clock.fn())}));
  log->Inf().Str("n", "first").Write();
  log->Flush();
  // The writer's task links the new file in the background and may add that link while
  // the directory is being emptied; try again until it is gone.
  std::error_code ec;
  for (int i = 0; i < 100 && (std::filesystem::remove_all(dir / "logs", ec), ec); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ec) << ec.message();
  clock.set(t0 + 1s);
  log->Inf().Str("pad", std::string(250, 'x')).Write();  // crosses the size: new file
  log->Inf().Str("n", "after").Write();
  log->Close();
  const std::string text = readFile(dir / "logs/torv-mcp.2026-11-04T15-28-00.jsonl");
  EXPECT_NE(text.find(R"("n":"after")"), std::string::npos) << text;
}

int64_t fileMode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mode & 07777) : -1;
}

// An exclusive writer opens only files it created: a planted link or file at the names it
// would use is passed over, and so is its own earlier file of the same second.
TEST(FileWriter, ExclusiveWriterNeverOpensANameThatExists) {
  testing::tempDir dir;
  testing::tempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  testing::writeFile(victim, "victim\n");
  const std::string first = "torv-mcp.2026-11-04T15-27-59.jsonl";
  const std::string second = "torv-mcp.2026-11-04T15-27-59_0001.jsonl";
  ASSERT_EQ(::symlink(victim.c_str(), (dir / first).c_str()), 0);
  testing::writeFile(dir / second, "planted\n");
  ::chmod((dir / second).c_str(), 0666);

  testing::testClock clock(t0);
  fileWriterSettings s;
  s.link = dir / "torv-mcp.jsonl";
  s.mode = 0600;
  s.maxSize = 20;
  s.backups = 10;
  s.exclusive = true;
  s.clock = clock.fn();
  {
    rotatingFileWriter w(s);
    ASSERT_TRUE(w.Write("0123456789\n"));
    ASSERT_TRUE(w.Write("abcdefghij\n"));  // crosses the size: a new file within the second
    ASSERT_TRUE(w.Write("x\n"));
    w.waitIdle();
  }
  EXPECT_EQ(readFile(victim), "victim\n");
  EXPECT_EQ(readFile(dir / second), "planted\n");
  const std::string third = "torv-mcp.2026-11-04T15-27-59_0002.jsonl";
  const std::string fourth = "torv-mcp.2026-11-04T15-27-59_0003.jsonl";
  EXPECT_EQ(readFile(dir / third), "0123456789\nabcdefghij\n");
  EXPECT_EQ(readFile(dir / fourth), "x\n");
  EXPECT_EQ(fileMode(dir / third), 0600);
  EXPECT_EQ(linkTarget(dir / "torv-mcp.jsonl"), fourth);
  // The suffixed names sort after the plain one, in the order they were made.
  EXPECT_LT(first, second);
  EXPECT_LT(third, fourth);
}

// Two writers that share a directory and a clock second each write only into files they
// made, so each file holds the lines of one writer.
TEST(FileWriter, ExclusiveWritersSharingADirectoryKeepApart) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  fileWriterSettings s;
  s.link = dir / "a.jsonl";
  s.maxSize = 30;
  s.backups = 100;
  s.exclusive = true;
  s.clock = clock.fn();
  rotatingFileWriter a(s), b(s);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a.Write("from a " + std::to_string(i) + "\n"));
    ASSERT_TRUE(b.Write("from b " + std::to_string(i) + "\n"));
  }
  a.waitIdle();
  b.waitIdle();
  size_t files = 0;
  for (const auto& f : matchingLogFiles(s.link)) {
    SCOPED_TRACE(f.name);
    const std::string text = readFile(dir / f.name);
    ++files;
    EXPECT_TRUE(text.find("from a") == std::string::npos || text.find("from b") == std::string::npos) << text;
    EXPECT_LE(text.size(), 30u + 10u);
  }
  EXPECT_GE(files, 6u);
}

// With private files the log directory must be the user's own and closed to others.
TEST(FileWriter, PrivateFilesRefuseADirectoryOthersMayWrite) {
  struct dirCase {
    const char* name;
    uint32_t mode;
    bool otherOwner;
    std::string wantErr;  // after the directory; empty: accepted
  };
  const dirCase cases[] = {
      {"private", 0700, false, ""},
      {"readable by others", 0755, false, ""},
      {"writable by others", 0777, false, " can be written by group or others (mode 0777): make it private with chmod 700 "},
      {"writable by the group", 0770, false, " can be written by group or others (mode 0770): make it private with chmod 700 "},
      {"another user's", 0700, true, " belongs to user 4242, not to the user running this program (0): use a directory of that user's own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a directory away
    testing::tempDir dir;
    const std::string logs = dir / "logs";
    ASSERT_EQ(::mkdir(logs.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(logs.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(logs.c_str(), 4242, 4242), 0);
    }
    auto log = New("t", {OptDestination(DstFile), OptLogDir(logs), OptPrivateFiles(true)});
    if (c.wantErr.empty()) {
      ASSERT_TRUE(log) << log.error().Text();
      continue;
    }
    ASSERT_FALSE(log);
    std::string want = "the directory " + logs + c.wantErr;
    if (!c.otherOwner) want += logs;
    EXPECT_EQ(log.error().Text(), want);
    EXPECT_EQ(dir.names(logs), std::set<std::string>{});
  }
}

// A private log directory deleted while in use is noticed at the next line: that line
// goes to a new file in the directory made again, private, and continuing the chain.
TEST(FileWriter, RemovedPrivateDirectoryIsNoticedAndMadeAgain) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  const std::string logs = dir / "logs";
  std::vector<std::string> removed;
  auto log = New("t", {OptDestination(DstFile), OptLogDir(logs), OptDirMode(0700), OptFileMode(0600),
                       OptPrivateFiles(true), OptChainSecret("0123456789abcdef"), OptClock(clock.fn()),
                       OptFileRemovedSink([&](const std::string& p) { removed.push_back(p); })})
                 .value();
  log->Inf().Str("n", "before").Write();
  log->Flush();
  std::error_code ec;
  for (int i = 0; i < 100 && (std::filesystem::remove_all(logs, ec), ec); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ec) << ec.message();
  log->Inf().Str("n", "after").Write();
  log->Close();
  ASSERT_EQ(removed, std::vector<std::string>{logs + "/t.2026-11-04T15-27-59.jsonl"});
  EXPECT_EQ(fileMode(logs), 0700);
  const auto lines = splitLines(readFile(logs + "/t.2026-11-04T15-27-59_0001.jsonl"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("chain_seq":"1","prev_mac":")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("n":"after")"), std::string::npos) << lines[1];
}

// Rotations in a burst within one second make a fresh file each time, so the clean-up
// bounds the disk use by size times count.
TEST(FileWriter, BurstOfRotationsStaysBounded) {
  testing::tempDir dir;
  testing::testClock clock(t0);
  constexpr int64_t maxSize = 1024;
  constexpr int keep = 3;
  auto log = New("t", {OptDestination(DstFile), OptLogDir(dir.path), OptPrivateFiles(true), OptMaxSizeInBytes(maxSize),
                       OptMaxFilesToKeep(keep), OptChainSecret("0123456789abcdef"), OptClock(clock.fn())})
                 .value();
  const std::string pad(300, 'x');
  for (int i = 0; i < 1300; ++i) log->Inf().Str("pad", pad).Write();  // about 400 KB, some 325 files
  log->Flush();
  // The clean-up after each new file runs on a task of its own, and those still queued when
  // the logger closes are dropped: wait, while it is open, until they have caught up.
  std::vector<logFileInfo> files;
  for (int i = 0; i < 1000; ++i) {
    files = matchingLogFiles(dir / "t.jsonl");
    if (files.size() <= static_cast<size_t>(keep + 1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log->Close();
  EXPECT_LE(files.size(), static_cast<size_t>(keep + 1));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_LE(f.size, maxSize + 512);
  }
}

// Two loggers sharing a directory, as two processes would: the clean-up after the second
// one's rotations leaves the file the first one is writing alone.
TEST(FileWriter, SharedDirectoryCleanUpSparesAFileInUse) {
  testing::tempDir dir;
  testing::testClock clockA(t0), clockB(t0 + 1s);
  std::vector<std::string> removed;
  auto opts = [&](testing::testClock& c) {
    return std::vector<LoggerOption>{OptDestination(DstFile), OptLogDir(dir.path), OptPrivateFiles(true),
                                     OptMaxSizeInBytes(1024), OptMaxFilesToKeep(1), OptChainSecret("0123456789abcdef"),
                                     OptClock(c.fn()),
                                     OptFileRemovedSink([&](const std::string& p) { removed.push_back(p); })};
  };
  auto a = New("t", opts(clockA)).value();
  a->Inf().Str("n", "a1").Write();
  a->Flush();
  auto b = New("t", opts(clockB)).value();
  for (int i = 0; i < 20; ++i) b->Inf().Str("pad", std::string(300, 'x')).Write();
  b->Close();
  b.reset();  // waits for its clean-ups
  a->Inf().Str("n", "a2").Write();
  a->Close();
  EXPECT_EQ(removed, std::vector<std::string>{});
  const std::string text = readFile(dir / "t.2026-11-04T15-27-59.jsonl");
  EXPECT_NE(text.find(R"("n":"a1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("n":"a2")"), std::string::npos) << text;
}

}  // namespace
}  // namespace torv::loglib
