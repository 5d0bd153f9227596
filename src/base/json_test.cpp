/*
 * Checks the JSON code through its public calls, mostly by comparing exact output text. The
 * encoder, parser, UTF-8 check, compactor and writer are each fed ordinary values together with
 * the edges where their code changes path, such as number ranges, block boundaries, depth and size
 * limits. Tables hold the cases where many inputs share one rule, and SCOPED_TRACE or a streamed
 * value tells which one failed. The tests share no state, so they can run in any order.
 */
#include "base/json.h"

#include <cmath>

#include <gtest/gtest.h>

namespace torv::base {
namespace {

// The name only labels a failure; compact is the exact text expected under default EncodeOptions.
struct EncodeCase {
  const char* name;
  JSON value;
  const char* compact;
};

TEST(JSON, EncodeTable) {
  // 1e20 has the single digit 1 and exponent 20, so FormatNumber pads it to 21 places, while 1e21
  // is the first power of ten left in exponent form. The literal 9007199254740993.0 already rounds
  // to ...992 as a double, but the int64_t case goes through std::to_string and stays exact.
  // Strings with an explicit length hold exactly that many bytes, and "\xff" "b" is split because
  // b would otherwise be read as a hex digit.
  const EncodeCase cases[] = {
      {"tiny", 1e-7, "1e-7"},
      {"smallest plain", 0.000001, "0.000001"},
      {"1e21", 1e21, "1e+21"},
      {"1e20", 1e20, "100000000000000000000"},
      {"negative zero", -0.0, "-0"},
      {"integral double", 5.0, "5"},
      {"2^53+1 as double", 9007199254740993.0, "9007199254740992"},
      {"2^53+1 as integer", int64_t{9007199254740993}, "9007199254740993"},
      {"fraction", 0.1, "0.1"},
      {"negative exponent", -1.5e-12, "-1.5e-12"},
      {"control bytes", std::string("a\x01\b\f\n\r\t\x1f", 8), R"("a\u0001\u0008\u000c\n\r\t\u001f")"},
      {"quotes", "say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"html kept", "<a>&", R"("<a>&")"},
      {"invalid utf8", std::string("a\xff" "b\xc3", 4), R"("a\ufffdb\ufffd")"},
      {"line separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"unicode kept", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"keys in byte order", JSON{{"b", 1}, {"a", true}, {"A", nullptr}}, R"({"A":null,"a":true,"b":1})"},
      {"empty containers", JSON{{"o", JSON::object()}, {"l", JSON::array()}}, R"({"l":[],"o":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EncodeJSON(c.value);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.compact);
  }
}

TEST(JSON, EncodeOptions) {
  JSON v = {{"b", JSON::array({1, "<&>"})}, {"a", JSON::object()}};
  EXPECT_EQ(*EncodeJSON(v, {.indent = false, .escapeHTML = true}), R"({"a":{},"b":[1,"\u003c\u0026\u003e"]})");
  // The empty object stays {} even when indented, since appendValue returns before it writes any
  // line break.
  EXPECT_EQ(*EncodeJSON(v, {.indent = true}), "{\n  \"a\": {},\n  \"b\": [\n    1,\n    \"<&>\"\n  ]\n}");
}

TEST(JSON, EncodeRefusesNaNAndInfinity) {
  EXPECT_FALSE(EncodeJSON(JSON(std::nan(""))));
  // The infinity sits inside an object, so the error has to come back up through the recursive
  // appendValue call.
  EXPECT_FALSE(EncodeJSON(JSON{{"x", HUGE_VAL}}));
}

TEST(JSON, ParseReadsNumbersAsDoublesAndKeepsLastDuplicate) {
  auto v = ParseJSON(R"({"n": 5, "big": 18446744073709551615, "d": 1, "d": 2, "neg": -3})");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_EQ((*v)["d"].get<double>(), 2.0);
  // The big value is read as unsigned and then rounded to 2^64. Its shortest form has 17 digits,
  // which FormatNumber pads with three zeros to 20 places.
  EXPECT_EQ(*EncodeJSON(*v), R"({"big":18446744073709552000,"d":2,"n":5,"neg":-3})");
}

TEST(JSON, ParseRefusesBadInputWithoutCrashing) {
  const char* bad[] = {"", "{", "[1,]", "{\"a\" 1}", "nul", "1 2", "\"\x01\""};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(ParseJSON(b));
  }
  // 100000 levels are over MaxJSONDepth, so prepare refuses the text before nlohmann reads it; 500
  // levels are within the limit.
  EXPECT_FALSE(ParseJSON(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(ParseJSON(std::string(500, '[') + std::string(500, ']')));
  auto fixed = ParseJSON(std::string("\"a\xff\"", 4));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->get<std::string>(), "a\xef\xbf\xbd");
  EXPECT_TRUE(ParseJSON("null \n"));
  // The length 6 keeps the NUL and the bytes after it. Without it the string would end at the NUL
  // and leave the valid text [1].
  EXPECT_FALSE(ParseJSON(std::string("[1]\0[2", 6)));
}

TEST(JSON, ValidUTF8AtEveryOffset) {
  // The check skips ASCII in blocks; a bad or multi-byte sequence must be seen wherever it
  // falls in a block.
  const std::pair<std::string, bool> pieces[] = {
      {"\xc3\xa9", true},         {"\xe6\x97\xa5", true}, {"\xf0\x9f\x98\x80", true}, {"\xff", false},
      {"\xc3", false},             {"\xe0\x80\x80", false}, {"\xed\xa0\x80", false},     {"\xf4\x90\x80\x80", false},
      {"\xe6\x97", false},
  };
  for (const auto& [piece, valid] : pieces) {
    // Offsets 0 to 16 start the piece at each position of an eight-byte block and on both sides of
    // a block boundary. With no bytes after it, a cut sequence meets the end of the text;
    // otherwise it meets an ASCII b.
    for (size_t before = 0; before < 17; ++before) {
      for (size_t after : {0, 1, 7, 9}) {
        std::string text = std::string(before, 'a') + piece + std::string(after, 'b');
        EXPECT_EQ(ValidUTF8(text), valid) << before << " " << after;
      }
    }
  }
  EXPECT_TRUE(ValidUTF8(""));
  // 64 is a multiple of 8, so the block loop ends exactly at the end of the text with no byte left
  // to decode.
  EXPECT_TRUE(ValidUTF8(std::string(64, 'x')));
}

TEST(JSON, LongTextsAreSizedBeforeTheyAreWritten) {
  // A long text grows its output once, to its exact size and a little room, never by
  // doubling: the room left shows that the size was counted right for every kind of byte.
  const std::string pieces[] = {"plain ", "\"q\" ", "back\\slash ", "\n\r\t", std::string("\x01\x1f", 2),
                                "<&>", "caf\xc3\xa9", "\xe2\x80\xa8\xe2\x80\xa9", "\xf0\x9f\x98\x80", "bad\xff\xc3"};
  for (bool html : {false, true}) {
    for (const auto& piece : pieces) {
      // 200 KiB is above presizeFrom, so both AppendJSONString and Raw take the presizing path.
      std::string text;
      while (text.size() < (200u << 10)) text += piece;
      std::string out = "[";
      AppendJSONString(out, text, html);
      // Counting too few bytes in escapedSize would eat into the slack or force a doubling;
      // counting too many would leave more than 256 bytes free.
      EXPECT_GE(out.capacity() - out.size(), 1u) << piece;
      EXPECT_LE(out.capacity() - out.size(), 256u) << piece;
      JSONWriter w;
      w.BeginArray().String(text).EndArray();
      EXPECT_LE(w.Text().capacity() - w.Text().size(), 256u) << piece;
      JSONWriter line;
      // Raw sizes for the text it is given, and the closing brace must then fit in the slack.
      line.BeginObject().Key("result").Raw(w.Text()).EndObject();
      EXPECT_LE(line.Text().capacity() - line.Text().size(), 256u) << piece;
    }
  }
}

TEST(JSON, CompactKeepsOrderAndText) {
  auto c = CompactJSON("{\n  \"z\": 1.50,\n  \"a\": [ \"x y\", 1e3 ]\n}\n");
  ASSERT_TRUE(c);
  // 1.50 and 1e3 keep their spelling because the output is copied from the input bytes, not from
  // parsed numbers. The space in "x y" stays because it is inside a string.
  EXPECT_EQ(*c, R"({"z":1.50,"a":["x y",1e3]})");
  EXPECT_FALSE(CompactJSON("{\"a\":}"));
}

// CompactJSON takes a fast check first; whatever that check refuses, nlohmann still judges,
// so the two together accept exactly what nlohmann accepts.
TEST(JSON, CompactAcceptsWhatNlohmannAccepts) {
  // 1500 levels are more than ParseJSON allows, but CompactJSON leaves the verdict on such a text
  // to JSON::accept.
  const std::string deep = std::string(1500, '[') + std::string(1500, ']');
  const std::string texts[] = {
      R"( {"a" : "x \" y" , "b":[ 1 , -2.5e-3 ]} )",
      "\xEF\xBB\xBF{\"a\":1}",
      "1e400",
      deep,
      "\"bad \xff\"",
      std::string("\"a\0b\"", 5),
      "[1,]",
      "\"\\ud800\"",
      "",
  };
  for (const std::string& t : texts) {
    auto c = CompactJSON(t);
    EXPECT_EQ(c.has_value(), JSON::accept(t.begin(), t.end())) << t.substr(0, 40);
  }
  // The escaped quote must not end the string, or the space before y would be dropped.
  EXPECT_EQ(*CompactJSON(texts[0]), R"({"a":"x \" y","b":[1,-2.5e-3]})");
}

TEST(JSON, WriterKeepsDeclaredOrder) {
  JSONWriter w;
  // Members written by Key keep the order of the calls, while the tree passed to Value comes out
  // sorted, a before b.
  w.BeginObject().Key("status").Int(200).Key("body").Value(JSON{{"b", 1}, {"a", 2}});
  w.Key("list").BeginArray().String("x").Bool(false).Null().EndArray();
  w.Key("raw").Raw("{\"q\":1}").EndObject();
  EXPECT_FALSE(w.Err());
  EXPECT_EQ(w.Text(), R"({"status":200,"body":{"a":2,"b":1},"list":["x",false,null],"raw":{"q":1}})");
  JSONWriter bad;
  // Double only records the error and the chain goes on, so a caller has to look at Err when done.
  bad.BeginArray().Double(std::nan("")).EndArray();
  EXPECT_TRUE(bad.Err());
}

}  // namespace
}  // namespace torv::base
