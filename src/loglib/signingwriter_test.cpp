/*
 * Checks signed output from the outside, recomputing every code with a small verifier that does
 * not call the writer's own MAC function. Two tests run whole loggers, one over rotating files and
 * one over a recorder, and the others drive signingWriter and newChainID directly. Anchors
 * gathered by anchorLog are compared with what the verifier finds in the lines, so line counts,
 * sequence numbers and final codes have to agree on both sides.
 */
#include "loglib/internal/signingwriter.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "base/json.h"
#include "loglib/settings.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;
using testing::readFile;
using testing::splitLines;

// The 123 ms part makes the milliseconds visible in the exact lines expected below.
const system_clock::time_point signedAt = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;

// The verifier below knows only the file format: each line's "mac" is HMAC-SHA-256 with the
// segment's key over the line up to the comma before "mac", followed by the previous
// line's code as 32 raw bytes (zeros before the SOA line).
std::string unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so a 64-digit mac becomes the 32 raw bytes that feed the next line's
  // code.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hmacHex(const std::string& key, const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  const unsigned char dummy = 0;
  HMAC(EVP_sha256(), key.empty() ? static_cast<const void*>(&dummy) : key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first, in lowercase, to match the writer's hex text.
  for (unsigned i = 0; i < len; ++i) out += {digits[md[i] >> 4], digits[md[i] & 15]};
  return out;
}

// After a failure, lastMac holds the code of the last line that verified and soa is left unparsed.
struct segmentResult {
  std::string error;  // empty when every code verifies
  std::string lastMac;
  base::JSON soa;
};

// Stops at the first bad line, since every later code depends on it. An empty list passes with an
// empty lastMac.
segmentResult verifySegment(const std::vector<std::string>& lines, const std::string& key) {
  segmentResult r;
  std::string prev(32, '\0');
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // Searches from the end, so a field of the entry that is also called mac is not mistaken for
    // the appended one.
    const auto at = line.rfind(",\"mac\":\"");
    // The prefix is 8 characters, the code 64 and the tail 3, so the line must end exactly 75
    // characters after the match, with the tail starting at 72.
    if (at == std::string::npos || line.size() != at + 8 + 64 + 3 || line.substr(at + 72) != "\"}\n") {
      r.error = "line " + std::to_string(i) + " has no mac: " + line;
      return r;
    }
    const std::string mac = line.substr(at + 8, 64);
    if (hmacHex(key, line.substr(0, at) + prev) != mac) {
      r.error = "line " + std::to_string(i) + " does not verify";
      return r;
    }
    prev = unhex(mac);
    r.lastMac = mac;
  }
  if (!lines.empty()) r.soa = base::ParseJSON(lines[0]).value_or(base::JSON());
  return r;
}

// The sink keeps a pointer to this object, so it has to outlive the logger or writer using it; the
// tests declare it first. The mutex covers anchors delivered from another thread.
struct anchorLog {
  std::mutex m;
  std::vector<ChainAnchor> all;
  std::function<void(const ChainAnchor&)> sink() {
    return [this](const ChainAnchor& a) {
      std::lock_guard l(m);
      all.push_back(a);
    };
  }
  std::vector<ChainAnchor> get() {
    std::lock_guard l(m);
    return all;
  }
};

// A 600-byte limit spreads 20 entries over several files, each signed with a key derived from its
// sequence number.
TEST(Signing, FilesChainAcrossRotationsWithPerFileKeys) {
  testing::tempDir dir;
  testing::testClock clock(signedAt);
  anchorLog anchors;
  std::string chainID;
  auto keyFor = [&](std::string_view id, uint64_t seq) {
    // Remembers the ID handed to the callback, to compare with the one in each file.
    chainID = std::string(id);
    return "key-" + std::to_string(seq);
  };
  auto log = New("torv-mcp", {OptDestination(DstFile), OptLogDir(dir.path), OptMaxSizeInBytes(600),
                              OptMaxFilesToKeep(100), OptChainKeyForFile(keyFor), OptChainAnchorSink(anchors.sink()),
                              OptClock(clock.fn())})
                 .value();
  EXPECT_TRUE(log->ChainSignatureActive());
  for (int i = 0; i < 20; ++i) {
    clock.set(signedAt + seconds(i + 1));
    log->Inf().Svc("test").Num("i", i).Str("text", "it's <quoted> \"text\"\n").Write();
    log->Flush();
  }
  // Closing makes the final anchor of the last segment, so files and anchors are read only
  // afterwards.
  log->Close();
  log.reset();

  std::vector<std::string> files;
  for (const auto& n : dir.names()) {
    // The remaining names must come in rotation order, because the loop below uses the index as
    // the sequence number.
    if (n != "torv-mcp.jsonl") files.push_back(n);
  }
  // The last line may have crossed the size and opened a file that no line reached.
  if (!files.empty() && readFile(dir / files.back()).empty()) files.pop_back();
  ASSERT_GE(files.size(), 4u);
  const auto got = anchors.get();
  // One anchor per signed file: each handled rotation makes one and Close makes the last. An empty
  // trailing file, dropped above, has no SOA line and so no anchor of its own.
  ASSERT_EQ(got.size(), files.size());
  std::string prevLast;
  size_t signedLines = 0;
  for (size_t seq = 0; seq < files.size(); ++seq) {
    SCOPED_TRACE(files[seq]);
    const auto lines = splitLines(readFile(dir / files[seq]));
    const auto r = verifySegment(lines, "key-" + std::to_string(seq));
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.soa["chain_init"], "1");
    EXPECT_EQ(r.soa["chain_v"], "2");
    EXPECT_EQ(r.soa["chain_id"], chainID);
    EXPECT_EQ(r.soa["chain_seq"], std::to_string(seq));
    EXPECT_EQ(r.soa["service"], "torv-mcp");
    if (seq == 0) {
      EXPECT_FALSE(r.soa.contains("prev_mac"));
    } else {
      EXPECT_EQ(r.soa["prev_mac"], prevLast);
      EXPECT_NE(verifySegment(lines, "key-0").error, "");  // each file has its own key
    }
    prevLast = r.lastMac;
    // Leaves out the SOA line; the total of 20 then shows that no entry was lost or doubled at a
    // rotation.
    signedLines += lines.size() - 1;
    EXPECT_EQ(got[seq].ChainID, chainID);
    EXPECT_EQ(got[seq].Seq, seq);
    // The anchor's count includes the SOA line.
    EXPECT_EQ(got[seq].LineCount, lines.size());
    EXPECT_EQ(got[seq].ChainMAC, r.lastMac);
    EXPECT_TRUE(got[seq].Final);
  }
  EXPECT_EQ(signedLines, 20u);

  // One changed byte anywhere breaks the code of its line.
  const auto lines = splitLines(readFile(dir / files[1]));
  // Tries the SOA line and the last line, near the start and in the middle. Flipping the lowest
  // bit is certain to change the byte.
  for (size_t i : {size_t{0}, lines.size() - 1}) {
    for (size_t pos : {size_t{1}, lines[i].size() / 2}) {
      auto tampered = lines;
      tampered[i][pos] ^= 1;
      EXPECT_NE(verifySegment(tampered, "key-1").error, "") << i << " " << pos;
    }
  }
}

// Both custom destinations must give the same stream: one SOA line, three info lines and one
// warning, five in all.
TEST(Signing, StreamsAndAnchorsOnRequest) {
  for (const Destination d : {DstCustomJSON, DstCustomWriter}) {
    SCOPED_TRACE(d);
    testing::testClock clock(signedAt);
    anchorLog anchors;
    auto rec = std::make_shared<testing::recorder>();
    auto log = New("torv-mcp", {OptDestination(d), OptIOWriter(rec), OptChainSecret("s3cret"),
                                OptChainAnchorSink(anchors.sink()), OptClock(clock.fn())})
                   .value();
    ASSERT_EQ(rec->lines().size(), 1u);  // the SOA line is written at once
    for (int i = 0; i < 3; ++i) log->Inf().Num("i", i).Write();
    log->Flush();
    log->RequestAnchor();
    log->RequestAnchor();  // nothing signed since: no anchor
    log->Wrn().Str("k", "v").Write();
    log->Close();
    EXPECT_EQ(rec->closes, 0);  // the caller's writer stays open

    const auto lines = rec->lines();
    ASSERT_EQ(lines.size(), 5u);
    const auto r = verifySegment(lines, "s3cret");
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.soa["chain_seq"], "0");
    EXPECT_TRUE(lines[0].starts_with(
        R"({"time":"2026-11-04 15:27:59.123","level":"info","service":"torv-mcp","chain_init":"1","chain_v":"2",)"))
        << lines[0];
    EXPECT_EQ(lines[4], R"({"time":"2026-11-04 15:27:59.123","level":"warn","service":"torv-mcp","k":"v","mac":")" +
                            r.lastMac + "\"}\n");
    const auto got = anchors.get();
    // Three triggers give two anchors: the first request covers 4 lines, the repeated one adds
    // nothing, and Close covers all 5 as final.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].LineCount, 4u);
    EXPECT_FALSE(got[0].Final);
    EXPECT_EQ(got[0].First, signedAt);
    EXPECT_EQ(got[1].LineCount, 5u);
    EXPECT_TRUE(got[1].Final);
    EXPECT_EQ(got[1].ChainMAC, r.lastMac);
  }
}

// Drives the writer without a logger, so the test decides when the SOA line is written and when a
// rotation is marked.
TEST(Signing, WriterEdges) {
  auto rec = std::make_shared<testing::recorder>();
  anchorLog anchors;
  signingSettings s;
  s.serviceName = "svc";
  s.secret = "k";
  s.anchorSink = anchors.sink();
  // Sequence 0 already replaces the secret "k" in the constructor, so no line here is signed with
  // it.
  s.keyForFile = [](std::string_view, uint64_t seq) { return seq == 1 ? std::string() : "per-file"; };
  signingWriter w(rec, s);
  EXPECT_EQ(w.position().first.size(), 32u);
  w.writeSOAToInner();
  ASSERT_TRUE(w.Write("{\"a\":1}\n"));
  ASSERT_TRUE(w.Write("x"));  // too short to be a JSON line: passed on unchanged
  // Only sets the mark; the next Write puts out the new SOA line ahead of its own line.
  w.markRotated();
  ASSERT_TRUE(w.Write("{\"b\":2}\n"));
  EXPECT_EQ(w.position().second, 1u);
  // An error converts to true when set, so false means a clean close.
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(rec->closes, 0);

  const auto lines = rec->lines();
  // The first SOA line, the "a" line, the bare "x", the second SOA line and the "b" line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "x");
  // Key of seq 0 from keyForFile; seq 1 returned nothing, so the key stays.
  EXPECT_EQ(verifySegment({lines[0], lines[1]}, "per-file").error, "");
  const auto seg1 = verifySegment({lines[3], lines[4]}, "per-file");
  EXPECT_EQ(seg1.error, "");
  EXPECT_EQ(seg1.soa["prev_mac"], verifySegment({lines[0], lines[1]}, "per-file").lastMac);
  const auto got = anchors.get();
  ASSERT_EQ(got.size(), 2u);
  // The SOA line and the "a" line; "x" is neither signed nor counted.
  EXPECT_EQ(got[0].LineCount, 2u);
  EXPECT_EQ(got[1].Seq, 1u);

  // A failed SOA write keeps the line that triggered it out of the stream.
  auto failing = std::make_shared<testing::recorder>();
  failing->writeErr = base::Error::New("disk full");
  signingWriter f(failing, s);
  f.markRotated();
  EXPECT_FALSE(f.Write("{\"c\":3}\n"));
  // The recorder notes the attempt even though it fails, so one line means that only the SOA line
  // was tried.
  EXPECT_EQ(failing->lines().size(), 1u);
}

TEST(Signing, ChainIDs) {
  const auto a = newChainID("svc"), b = newChainID("svc");
  EXPECT_EQ(a.size(), 32u);
  // The same name must still give different IDs, or two runs of one service could not be told
  // apart.
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace torv::loglib
