#include "loglib/verify.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::splitLines;
using testing::tempDir;
using testing::writeFile;

const system_clock::time_point chainStart = sys_days{2026y / 11 / 4} + 15h + 27min + 59s;
const std::string kKey = "a key kept away from the logs";

// writeChain writes `lines` entries through a signed, size-rotated file logger, one second
// apart so that each file gets a name of its own. Returns the files, oldest first.
std::vector<std::string> writeChain(const tempDir& dir, int lines, const std::string& key = kKey) {
  testing::testClock clock(chainStart);
  auto log = New("audit", {OptDestination(DstFile), OptLogDir(dir.path), OptMaxSizeInBytes(600),
                           OptMaxFilesToKeep(100), OptChainSecret(key), OptClock(clock.fn())})
                 .value();
  for (int i = 0; i < lines; ++i) {
    clock.set(chainStart + seconds(i + 1));
    log->Inf().Svc("test").Num("i", i).Str("text", "line \"" + std::to_string(i) + "\"").Write();
    log->Flush();
  }
  log->Close();
  std::vector<std::string> files;
  for (const auto& n : dir.names()) {
    // The file opened after the last rotation holds nothing yet.
    if (n != "audit.jsonl" && std::filesystem::file_size(dir / n) > 0) files.push_back(n);
  }
  return files;
}

void gzipFile(const std::string& path) {
  const std::string content = readFile(path);
  gzFile z = gzopen((path + ".gz").c_str(), "wb9");
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(gzwrite(z, content.data(), static_cast<unsigned>(content.size())), static_cast<int>(content.size()));
  ASSERT_EQ(gzclose(z), Z_OK);
  std::filesystem::remove(path);
}

// editLines rewrites one file line by line.
void editLines(const std::string& path, const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = splitLines(readFile(path));
  edit(lines);
  std::string out;
  for (const auto& l : lines) out += l;
  writeFile(path, out);
}

TEST(VerifyChains, IntactChainAcrossRotationsAndArchives) {
  tempDir dir;
  auto files = writeChain(dir, 12);
  ASSERT_GE(files.size(), 3u);
  gzipFile(dir / files[0]);
  gzipFile(dir / files[1]);
  // Retention removing the oldest file leaves a chain that starts later: still intact.
  for (bool trimmed : {false, true}) {
    if (trimmed) std::filesystem::remove(dir / (files[0] + ".gz"));
    auto r = VerifyChains(dir.path, kKey);
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Chains.size(), 1u);
    const ChainReport& c = r->Chains.front();
    EXPECT_TRUE(c.Intact) << c.Breaks.front().File << ":" << c.Breaks.front().Line << " " << c.Breaks.front().Reason;
    EXPECT_EQ(c.ChainID.size(), 32u);
    EXPECT_EQ(c.FirstSeq, trimmed ? 1u : 0u);
    EXPECT_EQ(c.Files.size(), files.size() - (trimmed ? 1 : 0));
    EXPECT_EQ(c.Files.front(), trimmed ? files[1] + ".gz" : files[0] + ".gz");
    EXPECT_EQ(c.LastTime, "2026-11-04 15:28:11.000");
    if (!trimmed) {
      EXPECT_EQ(c.Lines, 12u + files.size());  // one SOA line per file
    }
  }
}

TEST(VerifyChains, TwoChainsAndTheWrongKey) {
  tempDir dir;
  writeChain(dir, 3);
  // A second run of the program starts a chain of its own in the same directory.
  tempDir other;
  for (const auto& n : writeChain(other, 3)) {
    std::filesystem::rename(other / n, dir / ("audit.2027" + n.substr(10)));
  }
  auto r = VerifyChains(dir.path, kKey);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Chains.size(), 2u);
  EXPECT_TRUE(r->Chains[0].Intact && r->Chains[1].Intact);
  EXPECT_FALSE(r->Chains[0].StartFails || r->Chains[1].StartFails);
  EXPECT_NE(r->Chains[0].ChainID, r->Chains[1].ChainID);

  // Every line fails with another key: the report keeps the first few and counts the rest.
  VerifyOptions opts;
  opts.limits.maxBreaks = 2;
  auto wrong = VerifyChains(dir.path, "another key", opts);
  ASSERT_TRUE(wrong);
  for (const auto& c : wrong->Chains) {
    EXPECT_FALSE(c.Intact);
    EXPECT_TRUE(c.StartFails);
    ASSERT_EQ(c.Breaks.size(), 2u);
    EXPECT_EQ(c.Breaks[0].Line, 1u);
    EXPECT_EQ(c.Breaks.size() + c.BreaksNotShown, c.Lines);
  }
}

TEST(VerifyChains, EveryTamperingIsCaughtWhereItIs) {
  struct tc {
    const char* name;
    size_t file;  // index of the file tampered with
    std::function<void(std::vector<std::string>&)> edit;
    size_t brokenFile;  // index of the file named in the break
    uint64_t line;
  };
  auto flip = [](std::string& l, size_t at) { l[at] = l[at] == '1' ? '2' : '1'; };
  const tc cases[] = {
      {"changed byte in a line", 0, [&](auto& l) { flip(l[1], l[1].find("\"i\":") + 4); }, 0, 2},
      {"changed byte in the SOA line", 1, [&](auto& l) { flip(l[0], l[0].find("chain_seq") - 5); }, 1, 1},
      {"changed code", 1, [&](auto& l) { flip(l[1], l[1].size() - 5); }, 1, 2},
      {"removed line", 1, [](auto& l) { l.erase(l.begin() + 1); }, 1, 2},
      {"added copy of a line", 1, [](auto& l) { l.insert(l.begin() + 2, l[1]); }, 1, 3},
      {"reordered lines", 1, [](auto& l) { std::swap(l[1], l[2]); }, 1, 2},
      {"last line of a file removed", 0, [](auto& l) { l.pop_back(); }, 1, 1},
      {"line without its code", 1, [](auto& l) { l[1] = "{\"time\":\"2026-11-04 15:28:00.000\"}\n"; }, 1, 2},
      {"unsigned line before the chain", 0, [](auto& l) { l.insert(l.begin(), "{\"a\":1}\n"); }, 0, 1},
      {"overlong line", 1, [](auto& l) { l[1] = std::string(5000, 'x') + "\n"; }, 1, 2},
      {"many copies of the SOA line", 1, [](auto& l) { const std::string soa = l[0]; l.insert(l.begin() + 1, 150, soa); }, 1, 2},
      {"whole file emptied of its chain", 1, [](auto& l) { l.resize(1); l[0] = "{}\n"; }, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    auto files = writeChain(dir, 12);
    ASSERT_GE(files.size(), 3u);
    editLines(dir / files[c.file], c.edit);
    VerifyOptions opts;
    opts.limits.maxLine = 4096;
    opts.limits.maxSegments = 100;
    auto r = VerifyChains(dir.path, kKey, opts);
    ASSERT_TRUE(r) << r.error().Text();
    const ChainReport* broken = FirstBroken(r->Chains);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->Breaks.front().File, files[c.brokenFile]) << broken->Breaks.front().Reason;
    EXPECT_EQ(broken->Breaks.front().Line, c.line) << broken->Breaks.front().Reason;
  }
}

TEST(VerifyChains, MissingMiddleFileAndDamagedArchive) {
  tempDir dir;
  auto files = writeChain(dir, 16);
  ASSERT_GE(files.size(), 4u);
  for (const auto& f : files) gzipFile(dir / f);
  {
    // A changed byte inside the compressed data: the archive no longer inflates to what
    // was signed, or no longer inflates at all.
    const std::string gz = dir / (files[1] + ".gz");
    std::string bytes = readFile(gz);
    bytes[bytes.size() / 2] ^= 0x20;
    writeFile(gz, bytes);
    auto r = VerifyChains(dir.path, kKey);
    ASSERT_TRUE(r);
    const ChainReport* broken = FirstBroken(r->Chains);
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->Breaks.front().File, files[1] + ".gz") << broken->Breaks.front().Reason;
    EXPECT_GE(broken->Breaks.front().Line, 1u);
  }
  std::filesystem::remove(dir / (files[1] + ".gz"));
  std::filesystem::remove(dir / (files[2] + ".gz"));
  auto r = VerifyChains(dir.path, kKey);
  ASSERT_TRUE(r);
  const ChainReport& c = r->Chains.front();
  ASSERT_FALSE(c.Intact);
  EXPECT_EQ(c.Breaks.front().File, files[3] + ".gz");
  EXPECT_EQ(c.Breaks.front().Line, 1u);
  EXPECT_NE(c.Breaks.front().Reason.find("1 to 2"), std::string::npos) << c.Breaks.front().Reason;
}

// A file that cannot be opened at a rotation: the next file still begins with its SOA line,
// the caller hears of the failed line, and a line that was lost shows as a break.
TEST(VerifyChains, FailedRotationKeepsFilesWellFormed) {
  tempDir dir;
  testing::testClock clock(chainStart);
  std::vector<bool> results;
  std::mutex mu;
  // Each line crosses the limit, an SOA line alone does not.
  auto log = New("audit", {OptDestination(DstFile), OptLogDir(dir.path), OptMaxSizeInBytes(330), OptMaxFilesToKeep(100),
                           OptChainSecret(kKey), OptClock(clock.fn()), OptWriteResultSink([&](const base::Error& e) {
                             std::lock_guard l(mu);
                             results.push_back(!e);
                           })})
                 .value();
  // The name of the file a rotation at chainStart + s opens.
  auto nameAt = [&](int s) { return "audit.2026-11-04T15-28-0" + std::to_string(s - 1) + ".jsonl"; };
  auto writeAt = [&](int s) {
    clock.set(chainStart + seconds(s));
    log->Inf().Num("s", s).Write();
    log->Flush();
  };
  // Even for root, a directory in the way makes the open fail.
  std::filesystem::create_directory(dir / nameAt(1));
  writeAt(1);  // written; the rotation after it cannot open its file
  writeAt(2);  // opens a file of its own, SOA line first
  auto r = VerifyChains(dir.path, kKey);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Chains.size(), 1u);
  EXPECT_TRUE(r->Chains.front().Intact);

  std::filesystem::create_directory(dir / nameAt(3));
  writeAt(3);  // written; its rotation fails
  writeAt(3);  // lost: no file takes it
  std::filesystem::remove(dir / nameAt(3));
  writeAt(4);
  log->Close();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, false, true}));
  }
  r = VerifyChains(dir.path, kKey);
  ASSERT_TRUE(r);
  const ChainReport* broken = FirstBroken(r->Chains);
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->Breaks.front().File, nameAt(4));
  EXPECT_EQ(broken->Breaks.front().Line, 1u);
}

TEST(VerifyChains, UnreadableDirectoryIsAnError) {
  EXPECT_FALSE(VerifyChains("/nonexistent/audit", kKey));
  tempDir dir;
  auto r = VerifyChains(dir.path, kKey);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Chains.empty());
  EXPECT_TRUE(r->EmptyFiles.empty());
}

}  // namespace
}  // namespace torv::loglib
