/*
 * Checks the W3C output at two levels: the escapers and the formatter called directly, and whole
 * files written through a real logger with rotation. A settable clock fixes both the stamps and
 * the file names, so the expected text can be compared byte for byte.
 */
#include "loglib/internal/w3cformatter.h"

#include <gtest/gtest.h>

#include "loglib/settings.h"
#include "loglib/loglib.h"
#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono;
using testing::readFile;

// The 123 ms appear in no expected string, since stamps stop at whole seconds.
const system_clock::time_point entryTime = sys_days{2026y / 11 / 4} + 15h + 27min + 59s + 123ms;

TEST(W3C, Escapes) {
  struct Case {
    std::string in, fieldOrDash, string, control;
  };
  // Each row gives one input and what the three escapers make of it. The '%' of "%2F" is encoded
  // again to "%252F", so decoding returns the text as logged.
  const Case cases[] = {
      {"", "-", "-", ""},
      {"/a b/c.txt", "/a+b/c.txt", "\"/a b/c.txt\"", "/a b/c.txt"},
      {"say \"hi\"\n", "say+%22hi%22%0A", "\"say \"\"hi\"\"\\n\"", "say \"hi\"\\n"},
      {"a-b.c_d~e", "a-b.c_d~e", "\"a-b.c_d~e\"", "a-b.c_d~e"},
      {"%2F?&=\t\x7f\x01\r", "%252F%3F%26%3D%09%7F%01%0D", "\"%2F?&=\\t\\x7f\\x01\\r\"", "%2F?&=\\t\\x7f\\x01\\r"},
      {"\xc3\xa9", "%C3%A9", "\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(w3cFieldOrDash(c.in), c.fieldOrDash);
    EXPECT_EQ(w3cString(c.in), c.string);
    EXPECT_EQ(w3cControlEscape(c.in), c.control);
  }
}

TEST(W3C, FilesWithHeadersAndColumns) {
  testing::tempDir dir;
  testing::testClock clock(entryTime);
  // A chain key without chainRequired is dropped for W3C files.
  auto log = New("torv-mcp", {OptDestination(DstFile), OptLogDir(dir.path), OptFormatW3C(true), OptMaxSizeInBytes(400),
                              OptMaxFilesToKeep(10), OptChainSecret("dropped"), OptClock(clock.fn())})
                 .value();
  EXPECT_FALSE(log->ChainSignatureActive());
  // A comment is an ordinary field, not a message, so this entry becomes a data row.
  log->Inf().Svc("torv-mcp").Fn("run").Comment("say \"hi\"\nbye").Write();
  log->Flush();
  clock.set(entryTime + 1s);  // lines are stamped when written; the next file is named from it too
  // Covers the lookup rules: path wins over relPath, the empty queryString gives way to
  // relTargetPath, and the later method, PUT, replaces GET.
  log->Inf()
      .Str("path", "/a b/c.txt")
      .Num("statusCode", 200)
      .Str("relPath", "ignored")
      .Str("queryString", "")
      .Str("relTargetPath", "x")
      .Str("method", "GET")
      .Str("method", "PUT")
      .Str("userAgent", "curl/8")
      .Num("latencyMillisec", 1.5)
      .Str("clientIp", "::1")
      .Write();
  // Both "message" and "msg" end up as the entry's message, which makes these two comment lines
  // and keeps the text out of the braces.
  log->Wrn().Str("message", "disk\tfull").Str("who", "me").Num("n", 3).Write();
  log->Err().Str("msg", "bare").Write();
  log->Close();
  log.reset();

  const std::string header =
      "#torv-mcp\r\n#Version: 1.0\r\n#Date: 2026-11-04 15:27:59\r\n#Fields: date time c-ip cs-username s-ip s-port "
      "cs-method cs-uri-stem cs-uri-query sc-status sc-bytes cs-bytes time-taken cs(UserAgent) x-node x-session "
      "x-protocol x-sender x-latency-human x-comment\r\n";
  const std::string first = readFile(dir / "torv-mcp.2026-11-04T15-27-59.log");
  // The limit of 400 counts the header: 254 bytes plus 80 for the first row is 334, and the second
  // row's 92 bring it to 426. The next file holds 254 + 75 + 57 = 386 and stays whole, so longer
  // fields or a longer header would move the rotation.
  EXPECT_EQ(first, header +
                       "2026-11-04 15:27:59 - - - - - - - - - - - - - - - torv-mcp - \"say \"\"hi\"\"\\nbye\"\r\n"
                       "2026-11-04 15:28:00 %3A%3A1 - - - PUT /a+b/c.txt x 200 - - 1.5 \"curl/8\" - - - torv-mcp - "
                       "-\r\n");
  // The second line crossed the size: the next file starts with its own header.
  std::string second = header;
  second.replace(second.find("15:27:59"), 8, "15:28:00");
  EXPECT_EQ(readFile(dir / "torv-mcp.2026-11-04T15-28-00.log"),
            second + "# 2026-11-04 15:28:00 warn {service:\"torv-mcp\" who:\"me\" n:3} > disk\\tfull\r\n"
                     "# 2026-11-04 15:28:00 error {service:\"torv-mcp\"} > bare\r\n");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"torv-mcp.2026-11-04T15-27-59.log", "torv-mcp.2026-11-04T15-28-00.log",
                                                "torv-mcp.log"}));
}

TEST(W3C, CommentLineWithoutFields) {
  parsedLine p;
  p.level = "info";
  // The message's own CR and LF must come out as visible "\r\n" text, leaving the real line end as
  // the only one.
  p.message = "hello\r\n";
  std::string out;
  auto w = MakeWriter([&](std::string_view b) -> base::Result<size_t> {
    out.append(b);
    return b.size();
  });
  ASSERT_TRUE(w3cFormatter([] { return entryTime; })(*w, p));
  EXPECT_EQ(out, "# 2026-11-04 15:27:59 info > hello\\r\\n\r\n");

  // A "level" field of the entry's own wins over the logger's; it must not break the line.
  out.clear();
  // The explicit length of 13 keeps the trailing NUL, at which a plain C string would end; it must
  // appear as "\x00".
  p.level = std::string("x\r\n#Fields: \0", 13);
  ASSERT_TRUE(w3cFormatter([] { return entryTime; })(*w, p));
  EXPECT_EQ(out, "# 2026-11-04 15:27:59 x\\r\\n#Fields: \\x00 > hello\\r\\n\r\n");
}

}  // namespace
}  // namespace torv::loglib
