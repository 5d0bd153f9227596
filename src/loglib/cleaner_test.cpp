/*
 * Checks the cleaner and its helpers against real files in temporary directories. soa and gzipOf
 * build the inputs, tables list the cases, and the tests compare the names and bytes left on disk.
 * Compression runs on the cleaner's thread, so a test has to call waitIdle or poll with waitUntil
 * before it looks for an archive. One test drives the cleaner through a complete logger to see
 * that a long compression blocks neither logging nor Reconfigure.
 */
#include "loglib/internal/cleaner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <thread>

#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::writeFile;

// Builds a first line that readRetentionEntry accepts as signed. The fields have no space after
// the colon because rawField matches the exact text.
std::string soa(std::string_view id, int seq, std::string_view time = "2026-11-01 00:00:00.000") {
  return R"({"time":")" + std::string(time) + R"(","level":"info","service":"app","chain_init":"1","chain_v":"2",)" +
         R"("chain_id":")" + std::string(id) + R"(","chain_seq":")" + std::to_string(seq) + R"(","mac":"00"})" + "\n";
}

// The level is a parameter so that a test can make an archive whose bytes differ from the
// cleaner's own. compressBound allows for a zlib wrapper, so 64 bytes are added for the larger
// gzip one, and a single Z_FINISH call then completes the stream.
std::string gzipOf(std::string_view text, int level = 9) {
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// gzread returns 0 at the end and -1 on an error; both end the loop, so a damaged archive shows up
// as missing text.
std::string gunzip(const std::string& path) {
  gzFile z = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(z, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(z);
  return out;
}

TEST(Cleaner, RawFieldAndNameTime) {
  // The escaped quote ends the value, which leaves ab and a backslash. The checks below pin the
  // other limits of the text search: no space after the colon, a closing quote, and a key that is
  // not merely the tail of another, as a is of xa.
  EXPECT_EQ(rawField(R"({"a":"1","chain_id":"ab\"c","x":2})", "chain_id"), "ab\\");
  EXPECT_EQ(rawField(R"({"a": "1"})", "a"), "");
  EXPECT_EQ(rawField(R"({"a":"unterminated)", "a"), "");
  EXPECT_EQ(rawField(R"({"xa":"1","a":"2"})", "a"), "2");
  EXPECT_EQ(nameTime("app.2026-11-04T15-27-59.jsonl.gz"), "2026-11-04 15:27:59");
  EXPECT_EQ(nameTime("app.x2026-11-04T15-27-59y"), "2026-11-04 15:27:59");
  EXPECT_EQ(nameTime("app.2026-11-04 15-27-59.jsonl"), "");
  EXPECT_EQ(nameTime("app.jsonl"), "");
}

TEST(Cleaner, ReadRetentionEntry) {
  testing::tempDir dir;
  struct Case {
    std::string name;
    std::string content;
    bool empty, isSigned;
    uint64_t seq;
  };
  // Longer than the 65536 bytes that are read, so the signed text appended to it in the huge case
  // is not seen.
  const std::string big(70000, 'x');
  // The two gzip cases without usable content are expected to be empty like the zero-length file,
  // since clean protects such entries. In the badseq case the sequence becomes x, which does not
  // parse, so the file is a plain unsigned one.
  const Case cases[] = {
      {"signed.jsonl", soa("c1", 7) + "{}\n", false, true, 7},
      {"signed.jsonl.GZ", gzipOf(soa("c1", 3)), false, true, 3},
      {"plain.jsonl", "{\"time\":\"x\"}\n", false, false, 0},
      {"empty.jsonl", "", true, false, 0},
      {"corrupt.jsonl.gz", "this is not gzip at all", true, false, 0},
      {"emptygz.jsonl.gz", gzipOf(""), true, false, 0},
      {"badseq.jsonl", soa("c1", 1).replace(soa("c1", 1).find("\"1\",\"mac"), 3, "\"x\""), false, false, 0},
      {"noid.jsonl", soa("", 1), false, false, 0},
      {"spaced.jsonl", R"({"chain_init": "1","chain_v":"2","chain_id":"c","chain_seq":"1"})", false, false, 0},
      {"huge.jsonl", big + soa("c1", 1), false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / c.name, c.content);
    const auto e = readRetentionEntry(dir.path, c.name, 42);
    EXPECT_EQ(e.size, 42);
    EXPECT_EQ(e.empty, c.empty);
    EXPECT_EQ(e.isSigned, c.isSigned);
    EXPECT_EQ(e.seq, c.seq);
    if (c.isSigned) {
      EXPECT_EQ(e.chainID, "c1");
      EXPECT_EQ(e.start, "2026-11-01 00:00:00.000");
    }
  }
  // A file that cannot be opened is not marked empty, as that would protect it from removal.
  EXPECT_FALSE(readRetentionEntry(dir.path, "missing.jsonl", 1).empty);
}

// A directory of log files, a link at its current one, and a clean-up over it.
struct retentionCase {
  std::string title;
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  std::string current;
  // These defaults keep the limits out of play, 100 being more files than a case has and 0
  // switching size and age off, so a case sets just the limit it tests.
  int maxFiles = 100;
  int64_t maxTotal = 0;
  nanoseconds maxAge{0};
  bool signerAtFirst = false;  // the signer writes the chain file "sig" with seq 0
  std::set<std::string> kept;
};

TEST(Cleaner, Retention) {
  const std::string x = "{}\n";
  // The signer's chain id, so its position can protect a file.
  signingSettings ss;
  ss.serviceName = "app";
  auto signer = std::make_shared<signingWriter>(discardWriter(), ss);
  const std::string id = signer->position().first;
  const auto d = [](int day, int hour = 0) {
    return "app.2026-11-0" + std::to_string(day) + "T" + (hour < 10 ? "0" : "") + std::to_string(hour) +
           "-00-00.jsonl";
  };
  // In the chain cases four files with a limit of 1 leave 4 - 1 - 1 = 2 to remove. The order is
  // sequence 0, 1, 2 and then the unsigned file. With the signer at sequence 0 that file is
  // skipped and 1 and 2 go; without it 0 and 1 go.
  const retentionCase cases[] = {
      {"count keeps the newest three", {{d(1), x}, {d(2), x}, {d(3), x}, {d(4), x}, {d(5), x}}, d(5), 2, 0, {}, false,
       {d(3), d(4), d(5)}},
      {"total size below the current file", {{d(1), x}, {d(2), x}, {d(3), x + x + x}}, d(3), 100, 4, {}, false, {d(3)}},
      {"age counts from the successor's start",
       {{d(5, 8), x}, {d(5, 10), x}, {d(5, 11), x}},
       d(5, 11),
       100,
       0,
       1h,
       false,
       {d(5, 10), d(5, 11)}},
      {"a chain sorts by sequence and the signer's file stays",
       {{d(3), soa("ID", 0)}, {d(1), soa("ID", 1)}, {d(2), soa("ID", 2)}, {d(9), x}},
       d(9),
       1,
       0,
       {},
       true,
       {d(3), d(9)}},
      {"a chain without the signer goes from its first file",
       {{d(3), soa("ID", 0)}, {d(1), soa("ID", 1)}, {d(2), soa("ID", 2)}, {d(9), x}},
       d(9),
       1,
       0,
       {},
       false,
       {d(2), d(9)}},
      // The newest name is the greatest in byte order, which a foreign name can be.
      {"empty, corrupt and error files stay; a foreign name counts as the newest",
       {{d(1), ""}, {d(1) + ".gz", "garbage"}, {d(2), x}, {"app.error.jsonl", x}, {"app.notes.jsonl", x},
        {"README", x}, {d(3), x}},
       d(3),
       0,
       0,
       {},
       false,
       {d(1), d(1) + ".gz", "app.error.jsonl", "app.notes.jsonl", "README", d(3)}},
      {"a foreign name without a time goes first",
       {{"app.0-notes.jsonl", x}, {d(2), x}, {d(3), x}},
       d(3),
       1,
       0,
       {},
       false,
       {d(2), d(3)}},
      {"without a link the newest name is protected", {{d(1), x}, {d(2), x}}, "", 0, 0, {}, false, {d(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing::tempDir dir;
    for (const auto& [name, content] : c.files) {
      std::string text = content;
      const auto at = text.find("\"ID\"");
      // The chain id is known only at run time, so the tables carry ID in its place; the 4
      // characters replaced include the quotes.
      if (at != std::string::npos) text.replace(at, 4, "\"" + id + "\"");
      writeFile(dir / name, text);
    }
    const std::string link = dir / "app.jsonl";
    if (!c.current.empty()) ::symlink(c.current.c_str(), link.c_str());
    fileCleaner cl;
    retentionSettings s;
    s.logDir = dir.path;
    s.maxFilesToKeep = c.maxFiles;
    s.maxTotalBytes = c.maxTotal;
    s.maxAge = c.maxAge;
    // A fixed noon keeps the age case repeatable. The 11:00 file began exactly one hour before,
    // which does not exceed the limit of 1h, so its predecessor from 10:00 stays.
    s.clock = [] { return sys_days{2026y / 11 / 5} + 12h; };
    if (c.signerAtFirst) s.signer = signer;
    cl.update(s);
    cl.clean(link, 0, matchingLogFiles(link));
    auto names = dir.names();
    names.erase("app.jsonl");
    EXPECT_EQ(names, c.kept);
  }
}

TEST(Cleaner, ArchiveKeepsBitsAndNeverCompressesTwice) {
  testing::tempDir dir;
  const std::string old = "app.2026-11-01T00-00-00.jsonl", cur = "app.2026-11-02T00-00-00.jsonl";
  const std::string content = std::string(5000, 'a') + "\n{\"k\":\"v\"}\n";
  writeFile(dir / old, content);
  ::chmod((dir / old).c_str(), 0640);
  writeFile(dir / cur, "{}\n");
  writeFile(dir / (old + ".gz.tmp"), "left over by an interrupted run");
  const std::string link = dir / "app.jsonl";
  ::symlink(cur.c_str(), link.c_str());
  fileCleaner cl;
  retentionSettings s;
  s.logDir = dir.path;
  s.maxFilesToKeep = 10;
  s.gzipOnRotation = true;
  cl.update(s);
  cl.clean(link, 0, matchingLogFiles(link));
  // clean has only queued the path; without this wait the names could be read while the temporary
  // file still exists.
  cl.waitIdle();
  EXPECT_EQ(dir.names(), (std::set<std::string>{old + ".gz", cur, "app.jsonl"}));
  EXPECT_EQ(gunzip(dir / (old + ".gz")), content);
  struct stat st {};
  ASSERT_EQ(::stat((dir / (old + ".gz")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string gz = readFile(dir / (old + ".gz"));
  EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);  // XFL: best compression

  // A second pass finds the archive among the files and has to skip it; equal bytes show that it
  // was not compressed again.
  cl.clean(link, 0, matchingLogFiles(link));
  cl.waitIdle();
  EXPECT_EQ(dir.names(), (std::set<std::string>{old + ".gz", cur, "app.jsonl"}));
  EXPECT_EQ(readFile(dir / (old + ".gz")), gz);
}

// waitUntil polls `done` for up to a minute.
bool waitUntil(const std::function<bool()>& done) {
  for (auto until = steady_clock::now() + 60s; steady_clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look, in case the condition came true during the final sleep.
  return done();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Compressing a large rotated file takes seconds. It runs on the cleaner's own task: a
// Reconfigure, and a thread logging meanwhile, return while it is still pending; it either
// completes, or the logger's destruction abandons it without leaving a partial archive.
TEST(Cleaner, ArchivingHoldsUpNeitherReconfigureNorWriters) {
  std::string big;
  for (uint64_t x = 1; big.size() < (8u << 20);) {
    // A generator with a fixed start gives the same 8 MiB of text in each run, and its scattered
    // digits keep deflate busy long enough for the steps below to overlap with it.
    x = x * 6364136223846793005u + 1442695040888963407u;
    big += R"({"time":"2026-01-01 00:00:00.000","level":"info","n":)" + std::to_string(x >> 33) + "}\n";
  }
  for (const bool waitForIt : {true, false}) {
    SCOPED_TRACE(waitForIt);
    testing::tempDir dir;
    const std::string old = dir / "torv-mcp.2026-01-01T00-00-00.jsonl";
    writeFile(old, big);
    auto log = New("torv-mcp", {OptDestination(DstFile), OptLogDir(dir.path), OptMaxFilesToKeep(10),
                                OptGzipOnRotation(true)})
                   .value();
    log->Inf().Str("n", "first").Write();  // opens the first file, whose clean-up queues the old one
    log->Flush();
    // The temporary file proves that compression has begun, so what follows really runs beside it.
    ASSERT_TRUE(waitUntil([&] { return exists(old + ".gz.tmp"); }));

    std::thread writer([&] {
      for (int i = 0; i < 20; ++i) log->Inf().Num("i", i).Write();
    });
    ASSERT_FALSE(log->Reconfigure({OptSeverity(SeverityDebug)}));
    writer.join();
    // The original is unlinked as the last step of archiving, so its presence means the work is
    // still going on.
    EXPECT_TRUE(exists(old)) << "the archive was finished before Reconfigure and the writer returned";
    EXPECT_FALSE(exists(old + ".gz"));

    if (waitForIt) {
      EXPECT_TRUE(waitUntil([&] { return !exists(old); }));
      EXPECT_TRUE(archiveHolds(old + ".gz", static_cast<int64_t>(big.size())));
      log.reset();
    } else {
      log.reset();  // returns without compressing the rest
      EXPECT_FALSE(exists(old + ".gz.tmp"));
      // Compression may have finished between the checks above and the reset, so both outcomes are
      // accepted: a complete archive, or none and an untouched original.
      if (exists(old + ".gz")) {
        EXPECT_TRUE(archiveHolds(old + ".gz", static_cast<int64_t>(big.size())));
      } else {
        EXPECT_EQ(readFile(old), big);
      }
    }
  }
}

TEST(Cleaner, ArchiveRotatedFile) {
  const std::string content = "line one\nline two\n";
  struct Case {
    std::string title;
    std::string existingGz;  // empty: none
    bool replaced;           // a new archive is made
  };
  // The kept archive uses level 1, so the byte comparison at the end would expose a rewrite at
  // level 9. The text other has 5 bytes against the 18 of content, and 40 times z passes the
  // length check but fails on the magic bytes.
  const Case cases[] = {
      {"no archive yet", "", true},
      {"an archive that holds the file is kept", gzipOf(content, 1), false},
      {"an archive of another size is replaced", gzipOf("other"), true},
      {"a corrupt archive is replaced", std::string(40, 'z'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing::tempDir dir;
    const std::string path = dir / "f.jsonl";
    writeFile(path, content);
    if (!c.existingGz.empty()) writeFile(path + ".gz", c.existingGz);
    archiveRotatedFile(path);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"f.jsonl.gz"}));
    EXPECT_EQ(gunzip(path + ".gz"), content);
    if (!c.replaced) {
      EXPECT_EQ(readFile(path + ".gz"), c.existingGz);
    }
  }
  archiveRotatedFile("/nonexistent/dir/f.jsonl");  // gone: nothing happens

  // A directory that refuses the temporary file leaves the file uncompressed.
  testing::tempDir dir;
  // The directory created below has the temporary file's name, so opening it for writing fails and
  // the function returns before it touches the original.
  writeFile(dir / "f.jsonl", content);
  ::mkdir((dir / "f.jsonl.gz.tmp").c_str(), 0755);
  archiveRotatedFile(dir / "f.jsonl");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"f.jsonl", "f.jsonl.gz.tmp"}));
}

TEST(Cleaner, ArchiveHolds) {
  testing::tempDir dir;
  const std::string gz = gzipOf("abc");
  writeFile(dir / "ok.gz", gz);
  // One byte under the 20 that archiveHolds demands, so it is refused before its trailer is read.
  writeFile(dir / "short.gz", gz.substr(0, 19));
  // Length and trailer stay intact, so the first magic byte alone causes the refusal.
  std::string wrongMagic = gz;
  wrongMagic[0] = 'x';
  writeFile(dir / "magic.gz", wrongMagic);
  EXPECT_TRUE(archiveHolds(dir / "ok.gz", 3));
  EXPECT_TRUE(archiveHolds(dir / "ok.gz", 3 + (int64_t{1} << 32)));  // only the low 32 bits count
  EXPECT_FALSE(archiveHolds(dir / "ok.gz", 4));
  EXPECT_FALSE(archiveHolds(dir / "short.gz", 3));
  EXPECT_FALSE(archiveHolds(dir / "magic.gz", 3));
  EXPECT_FALSE(archiveHolds(dir / "missing.gz", 3));
}

}  // namespace
}  // namespace torv::loglib
