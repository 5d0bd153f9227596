/*
 * Holds the streaming reader to one rule: it gives the bytes that parsing a text and encoding the
 * value gives, and refuses what the parser refuses. Hand-written and random texts go down both
 * paths in expectSame, so they carry no expected results, and a change in the encoder moves the
 * expectation with it. The list form is compared by joining its items back into one array, and is
 * tested separately for stopping early. Error texts are matched with the parser's just for NUL and
 * depth, since the other messages are the reader's own.
 */
#include "base/jsonstream.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace torv::base {
namespace {

// viaTree is the reference: the parsed value written by the encoder.
Result<std::string> viaTree(std::string_view text, bool escapeHTML) {
  auto v = ParseJSON(text);
  if (!v) return Fail(v.error());
  return EncodeJSON(*v, {.escapeHTML = escapeHTML});
}

// The partial text left in `out` after an error is dropped here, so a refused text yields nothing
// but its error.
Result<std::string> streamed(std::string_view text, bool escapeHTML) {
  std::string out;
  if (auto err = AppendCanonicalJSON(out, text, escapeHTML)) return Fail(err);
  return out;
}

// expectSame checks that both ways accept the text or both refuse it, and give the same
// bytes when they accept it, with and without HTML escaping.
void expectSame(std::string_view text) {
  for (bool html : {false, true}) {
    auto want = viaTree(text, html);
    auto got = streamed(text, html);
    // The message is built only when the two sides disagree, so if the tree accepted the text,
    // `got` is sure to hold an error, and otherwise a value. A failure leaves this helper alone;
    // the calling loop goes on to its next text.
    ASSERT_EQ(bool(got), bool(want)) << (want ? "refused: " + got.error().Text() : "read: " + *got);
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
}

// `inner` adds its own levels to `depth`: 999 objects around "{}" make 1000 levels, which is still
// accepted, while 1000 objects around another object make 1001. An empty `close` leaves all the
// containers open.
std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(CanonicalJSON, SameBytesAsTheTree) {
  // Texts with a NUL byte are built with an explicit length, because a plain literal would end at
  // the NUL. Among the integers, 123456789012345 has 15 digits and is copied as read, while
  // 1234567890123456 has 16 and goes through strtod and FormatNumber. A 1 with 400 zeros and e-400
  // has to read as 1, though its digits alone would overflow.
  const std::string texts[] = {
      // shapes and white space
      "null", "true", "false", "0", "\"\"", "{}", "[]", " { } ", "[ ]", "\n[1 ,\t2\r]\n", "{\"a\":{},\"b\":[]}",
      "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB\xBF \"x\"",
      // key order, repeated keys (the last value wins, at its key's place)
      R"({"b":1,"a":2,"A":3,"":4})", R"({"a":1,"a":2})", R"({"b":1,"a":2,"b":3,"a":[4],"c":{"z":1,"y":2}})",
      R"({"a":{"b":1},"a":{"c":2}})", R"({"k":1,"k":2,"k":3,"j":0,"k":4})",
      R"([{"z":[{"y":1,"x":2}],"a":{"d":{"f":1,"e":2},"c":3}}])",
      // keys whose order changes once escaped: the bytes of the names count
      R"({"\u0001":1,"A":2,"\"":3,"\\":4,"~":5,"\u007f":6,"é":7,"\u2028":8,"<":9,"\n":10,"\t":11,"\u0000":12})",
      R"({"a\"b":1,"a":2,"a\\":3,"a\u0000":4,"ab":5,"a\n":6})",
      R"({"€":1,"😀":2,"\ud83d\ude00x":3,"ÿ":4,"\u00ff":5})", "{\"\xff\":1,\"\xef\xbf\xbd\":2,\"\xc3\":3}",
      // numbers
      "[0,-0,0.0,-0.0,-0e0,0e-5,1,-1,10,1.0,1e0,1E2,1e+2,1.5e-3,100e-2]",
      "[123456789012345,1234567890123456,12345678901234567,-123456789012345,-9007199254740993]",
      "[9007199254740993,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809]",
      "[1e20,1e21,1e-6,1e-7,1.7976931348623157e308,5e-324,1e-400,-1e-400,2.5e-310,123e-20,0.1,0.2,0.30000000000000004]",
      "[1e400]", "[-1e400]", "[" + std::string(310, '9') + "]", "[" + std::string(300, '9') + ".5]",
      "[0." + std::string(400, '0') + "1]", "[1" + std::string(400, '0') + "e-400]",
      "[01]", "[1.]", "[.5]", "[-]", "[+1]", "[1e]", "[1e+]", "[1e5.5]", "[--1]", "[0x10]", "[NaN]", "[Infinity]",
      // strings
      R"(["\u00e9\/\b\f\n\r\t\"\\","\u0000\u001f\u007f","<>&","\u003c\u003E\u0026","\u2028\u2029","a/b"])",
      "[\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"]", R"(["\ud83d\ude00","\uD83D\uDE00","\uFFFF","\uFEFF"])",
      "[\"a\xff\", \"\xc3\", \"\xe0\x80\x80\", \"\xed\xa0\x80\", \"\xf4\x90\x80\x80\", \"\xc3\xa9\xf0\x9f\x98\x80\"]",
      "[\"\xe2\x80\"]", "\"\xf0\x9f\x98\"",
      R"(["\ud83d"])", R"(["\ude00"])", R"(["\ud83d\u0041"])", R"(["\ud83dx"])", R"(["\u12G4"])", R"(["\u12"])",
      R"(["\x"])", R"(["\'"])", "[\"\x01\"]", "[\"\t\"]", "[\"\x7f\"]", "\"abc", "\"abc\\",
      // grammar
      "", " ", "{", "[", "]", "[1,]", "[,1]", "{\"a\" 1}", "{\"a\":}", "{,}", "{\"a\":1,}", "{1:2}", "{'a':1}", "[1 2]",
      "[1]]", "[[1]", "{\"a\":1]", "[1}", "nul", "tru", "truex", "[true false]", "1 2", "[1] x", "[1]\f",
      "\xEF\xBB[1]", " \xEF\xBB\xBF[1]", "\xEF\xBB\xBF", "[1]\xEF\xBB\xBF", "\xff", "[\xff]",
      std::string("[1]\0", 4), std::string("[\"a\0b\"]", 7), std::string("\0", 1),
      // depth: the limit, one past it, and a syntax error before a part that is too deep
      nested(1000, "[", "", "]"), nested(1001, "[", "", "]"), nested(999, "{\"a\":", "{}", "}"),
      nested(1000, "{\"b\":1,\"a\":", "{\"d\":1,\"c\":2}", "}"), nested(1001, "{\"a\":", "1", "}"),
      "[1,]" + nested(1001, "[", "", "]"), nested(1001, "[", "", ""), nested(200000, "[", "", "]"),
  };
  for (const auto& text : texts) {
    // Cut to 80 bytes because one of the texts is 200000 brackets deep.
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    expectSame(text);
  }
}

TEST(CanonicalJSON, ParseJSONsErrorTextsForNULAndDepth) {
  // In the last text nothing is closed, but the 1001st opening brace is refused before the end of
  // input is reached, so it too reports depth.
  const std::string texts[] = {
      std::string("{\"a\":\0}", 7),
      nested(1001, "[", "", "]"),
      "[1,]" + nested(1001, "[", "", "]"),  // the depth is reported before the syntax error
      nested(5000, "{\"a\":", "", ""),
  };
  for (const auto& text : texts) {
    auto want = ParseJSON(text);
    auto got = streamed(text, false);
    ASSERT_FALSE(want);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
  // Bytes 0 to 4 are the brace, the name and the colon, the bracket is byte 5 and the second comma
  // byte 9. The closing brace at byte 10 stands where a value must start.
  auto bad = streamed("{\"a\":[1,2,}", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: unexpected character at byte 10");
}

// randomText writes a random JSON text with the features that make canonical forms differ
// from the input: keys out of order and repeated, escapes, every number notation, white
// space and nesting.
void randomText(std::mt19937_64& rng, std::string& out, int depth) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  auto space = [&] {
    static const char* spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
    out += spaces[pick(7)];
  };
  static const char* keys[] = {"a", "b", "A", "", "ab", "a\\u0000", "\\u00e9", "é", "\\\"", "\\\\", "\\n", "<",
                               "~", "\\u007f", "\\ud83d\\ude00", "\xff", "z\\/", "\\u2028", "a\\\"b", "k"};
  // Each of these stays within a double's range, 1e-400 by reading as zero, so that the generated
  // text is one the parser accepts.
  static const char* numbers[] = {"0",     "-0",   "-0.0", "1",   "-1",   "1.0",  "1e0",    "1E+2", "1e21",
                                  "1e20",  "1e-7", "1e-6", "0.1", "2.50", "-3.25e-5", "123456789012345678",
                                  "9007199254740993", "5e-324", "1e-400", "18446744073709551616", "100"};
  static const char* strings[] = {"\"\"", "\"x\"", "\"<a&b>\"", "\"\\u0001\\b\\f\"", "\"\\ud83d\\ude00\"",
                                  "\"caf\xc3\xa9\"", "\"bad \xc3\"", "\"\xe2\x80\xa8\"", "\"\\/\\t\""};
  // Past depth 6 only the scalar kinds 2 to 5 can be drawn. That ends the recursion and keeps a
  // text to at most 7 nested containers.
  const size_t kind = depth > 6 ? 2 + pick(4) : pick(6);
  switch (kind) {
    case 0: {
      out += '{';
      const size_t n = pick(6);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        space();
        out += '"';
        out += keys[pick(sizeof keys / sizeof *keys)];
        out += '"';
        space();
        out += ':';
        space();
        randomText(rng, out, depth + 1);
        space();
      }
      out += '}';
      break;
    }
    case 1: {
      out += '[';
      const size_t n = pick(5);
      for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        space();
        randomText(rng, out, depth + 1);
        space();
      }
      out += ']';
      break;
    }
    case 2: out += numbers[pick(sizeof numbers / sizeof *numbers)]; break;
    case 3: out += strings[pick(sizeof strings / sizeof *strings)]; break;
    case 4: {
      static const char* literals[] = {"true", "false", "null"};
      out += literals[pick(3)];
      break;
    }
    // The cast comes before the subtraction because the remainder is unsigned and would wrap below
    // zero. The range is -1000000 to 999999.
    default: out += std::to_string(int64_t(rng() % 2000000) - 1000000); break;
  }
}

TEST(CanonicalJSON, RandomTextsAndTheirMutations) {
  // Random valid texts, then each with a few bytes changed, cut short or extended: both
  // ways must agree on every one of them.
  std::mt19937_64 rng(20261215);
  // The draws below use sizeof minus 1 to leave out the terminating NUL.
  static const char mutations[] = "{}[],:\"\\ 0-.eE+u\x01\xff";
  // The constant seed makes each run draw the same texts, so a failing trial can be repeated.
  for (int trial = 0; trial < 3000; ++trial) {
    std::string text;
    randomText(rng, text, 0);
    SCOPED_TRACE(testing::PrintToString(text));
    expectSame(text);
    std::string changed = text;
    // One to three changes are made. Erasing can empty the text, and the loop must then stop,
    // since the position is taken modulo the size.
    for (int m = 0, n = 1 + int(rng() % 3); m < n && !changed.empty(); ++m) {
      const size_t at = rng() % changed.size();
      switch (rng() % 3) {
        case 0: changed[at] = mutations[rng() % (sizeof mutations - 1)]; break;
        case 1: changed.erase(at, 1); break;
        default: changed.insert(at, 1, mutations[rng() % (sizeof mutations - 1)]); break;
      }
    }
    SCOPED_TRACE(testing::PrintToString(changed));
    expectSame(changed);
    // The prefix may be of any length from nothing to the whole text.
    expectSame(text.substr(0, rng() % (text.size() + 1)));
  }
}

TEST(CanonicalJSON, ListItemsAgreeWithTheTree) {
  // The outer array counts towards the depth limit, so 1000 nested arrays pass, with an item 999
  // deep, and 1001 are refused.
  const std::string texts[] = {
      "[]", " [ ] ", R"([1, {"b":2,"a":1,"b":3}, [], "x", null, -0, 1e21])", "\xEF\xBB\xBF[{\"z\":1,\"y\":[2]}]",
      nested(999, "[", "", "]"), nested(1000, "[", "", "]"), nested(1001, "[", "", "]"),
      "[1,]", "[1] 2", "{\"a\":[1]}", "5", "\"[1]\"", "", "[[1], {\"k\": [2, 3]}", "[1e400]", "[1, 2",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
    auto whole = ParseJSON(text);
    std::string joined = "[";
    auto count = CanonicalJSONList(text, [&](std::string_view item) {
      // No canonical text is empty, so a length above 1 means an item was already written and a
      // comma is due.
      if (joined.size() > 1) joined += ',';
      joined += item;
      return true;
    });
    // A text such as 5 parses well but is not an array, so the list form must refuse it where the
    // tree does not.
    if (whole && whole->is_array()) {
      ASSERT_TRUE(count) << count.error().Text();
      EXPECT_EQ(*count, whole->size());
      EXPECT_EQ(joined + "]", *EncodeJSON(*whole));
    } else {
      EXPECT_FALSE(count);
    }
  }
}

TEST(CanonicalJSON, ListStopsWritingButStillChecksAndCounts) {
  std::vector<std::string> seen;
  auto firstTwo = [&](std::string_view item) {
    // The item is copied because the view is valid only during the call.
    seen.emplace_back(item);
    return seen.size() < 2;
  };
  auto count = CanonicalJSONList(R"([{"b":[1],"a":0}, 2.50, [3, [4]], {"b": {}}, "e"])", firstTwo);
  ASSERT_TRUE(count) << count.error().Text();
  // The callback returns false on its second item, yet the three after it are still counted.
  EXPECT_EQ(*count, 5u);
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":0,"b":[1]})", "2.5"}));
  // What is no longer written is still checked: a bad number, a lone surrogate, depth.
  for (const std::string& tail :
       std::vector<std::string>{"1e999]", "\"\\udc00\"]", nested(1000, "[", "", "]") + "]", "{\"a\" 1}]"}) {
    // The callback decides by the size of `seen`, so leftovers from the previous tail would make
    // it stop after one item. Each tail starts as the fourth item, which is past the stop and only
    // checked; the 1000 nested arrays exceed the limit because the outer list adds a level.
    seen.clear();
    EXPECT_FALSE(CanonicalJSONList("[1, 2, 3, " + tail, firstTwo)) << tail.substr(0, 20);
  }
}

}  // namespace
}  // namespace torv::base
