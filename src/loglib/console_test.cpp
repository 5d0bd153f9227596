/*
 * Checks the console form of log lines at three levels: quoting of a single string, conversion of
 * whole JSON lines, and which wrappers pass Close on to the writer they hold. A recorder stands at
 * the end of the chain and keeps the lines and the number of closes. The expected texts are exact,
 * including trailing spaces and colour sequences.
 */
#include <gtest/gtest.h>

#include "loglib/writers_testing.h"
#include "loglib/internal/writers.h"

namespace torv::loglib {
namespace {

TEST(Console, Quoting) {
  struct Case {
    // std::string rather than a C string, because one input begins with a NUL byte and gives its
    // length, 4, explicitly.
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {R"(q"b\)", R"("q\"b\\")"},
      {"it's <b>", R"("it's <b>")"},
      {std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\x83", "\"caf\xc3\xa9 \xe2\x98\x83\""},   // printable non-ASCII stays
      {"bad \xff\xc3", R"("bad \xff\xc3")"},                          // not UTF-8: bytes
      {"\xc2\xa0|\xc2\x85|\xe2\x80\xa8", R"("\u00a0|\u0085|\u2028")"},  // non-printable code points
      {"\xee\x80\x80\xf3\xb0\x80\x80", R"("\ue000\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // consoleQuote appends to its target, so each case needs a fresh string.
    std::string out;
    consoleQuote(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// The cases cover plain and coloured output as well as input that must pass through untouched. A
// case without a message expects a space before the newline, and inputs with no newline of their
// own still expect one when they are formatted.
TEST(Console, Lines) {
  struct Case {
    const char* name;
    std::string json;
    bool color;
    std::string want;
  };
  const Case cases[] = {
      {"example",
       R"({"time":"2026-11-04 15:27:59.123","level":"info","service":"torv-mcp","subsystem":"torv-mcp","fn":"run","tools":95,"comment":"serving MCP over stdio"})"
       "\n",
       false,
       "2026-11-04 15:27:59.123 INF > service=\"torv-mcp\" subsystem=\"torv-mcp\" fn=\"run\" tools=95 "
       "comment=\"serving MCP over stdio\" \n"},
      {"service only", R"({"time":"t","level":"warn","service":"s"})", false, "t WRN > service=\"s\" \n"},
      {"levels and raw values", R"({"time":"t","level":"nope","a":[1,"x"],"b":null,"c":true,"d":-1.5e-7})",
       false, "t ??? > a=[1,\"x\"] b=null c=true d=-1.5e-7 \n"},
      {"arrays as they stand", R"({"time":"t","level":"info","arr":["it\u0027s","\u003cx>","a\nb"],"o":{"k":[1]}})",
       false, R"(t INF > arr=["it\u0027s","\u003cx>","a\nb"] o={"k":[1]} )" "\n"},
      {"raw characters a terminal acts on", "{\"time\":\"t\",\"level\":\"info\",\"a\":[\"\x7f\xc2\x9b\xe2\x80\xae\xff\"]}",
       false, R"(t INF > a=["\x7f\u009b\u202e\xff"] )" "\n"},
      {"escapes undone", R"({"time":"t","level":"error","s":"it\u0027s \u003c\n\"x\""})", false,
       "t ERR > s=\"it's <\\n\\\"x\\\"\" \n"},
      {"hidden keys and message", R"({"time":"t","level":"debug","caller":"c","message":"hello","k":"v","stack":1})",
       false, "t DBG > k=\"v\" hello\n"},
      {"colour", R"({"time":"t","level":"trace","k":"v","error":"boom","n":1})", true,
       "\x1b[90mt\x1b[0m \x1b[35mTRC\x1b[0m \x1b[36m>\x1b[0m \x1b[36mk=\x1b[90m\"v\"\x1b[0m"
       " \x1b[31merror=\"boom\"\x1b[0m \x1b[36mn=\x1b[90m1\x1b[0m\x1b[0m \n"},
      {"colour null error", R"({"time":"t","level":"info","error":null})", true,
       "\x1b[90mt\x1b[0m \x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m \x1b[36merror=\x1b[90mnull\x1b[0m\x1b[0m \n"},
      {"no time", R"({"level":"info","k":"v"})" "\n", false, R"({"level":"info","k":"v"})" "\n"},
      {"not JSON", "garbage\n", false, "garbage\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<testing::recorder>();
    auto w = newConsoleWriter(rec, c.color);
    // SeverityInfo is passed for every case, yet a case with level "warn" expects WRN, which pins
    // down that the level is read from the JSON.
    ASSERT_TRUE(w->WriteEntry(SeverityInfo, c.json));
    // One entry must reach the destination as exactly one write; ASSERT also guards the index on
    // the next line.
    ASSERT_EQ(rec->lines().size(), 1u);
    EXPECT_EQ(rec->lines()[0], c.want);
  }
}

// EXPECT_FALSE on the returned error means that closing succeeded; the counter then tells whether
// the close reached the recorder.
TEST(Console, ClosesItsWriterButTheStreamAdapterDoesNot) {
  auto rec = std::make_shared<testing::recorder>();
  EXPECT_FALSE(closeIfCloser(newStreamAdapter(rec)));
  EXPECT_EQ(rec->closes, 0);
  // The console writer does pass Close on, but the borrowed wrapper between it and the recorder
  // stops it, so the count stays 0.
  EXPECT_FALSE(closeIfCloser(newConsoleWriter(newBorrowedWriter(rec), false)));
  EXPECT_EQ(rec->closes, 0);
  // With the recorder held directly the close arrives, exactly once.
  EXPECT_FALSE(closeIfCloser(newConsoleWriter(rec, false)));
  EXPECT_EQ(rec->closes, 1);
}

}  // namespace
}  // namespace torv::loglib
