#include "spec/routes.h"

#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "spec/document.h"
#include "spec/load.h"

namespace torv::spec {
namespace {

// The drift check used to read the served document with Parse; the scan must see exactly
// what Parse sees: the same refusals, version and routes.
void expectSameAsParse(std::string_view doc) {
  auto parsed = Parse(doc);
  auto scanned = ScanRoutes(doc);
  ASSERT_EQ(parsed.has_value(), scanned.has_value())
      << doc << "\nparse: " << (parsed ? "ok" : parsed.error().Text())
      << "\nscan: " << (scanned ? "ok" : scanned.error().Text());
  if (!parsed) {
    EXPECT_EQ(scanned.error().Text(), parsed.error().Text()) << doc;
    return;
  }
  EXPECT_EQ(scanned->Version, (*parsed)->Version()) << doc;
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& op : (*parsed)->Operations()) routes.emplace(op.Method, op.Path);
  EXPECT_EQ(scanned->Operations, routes) << doc;
}

TEST(RoutesTest, SeesWhatParseSees) {
  const char* docs[] = {
      R"({"openapi":"3.0.3","info":{"version":"9.1"},"paths":{"/adm/a":{"get":{},"post":{"operationId":"p"}}}})",
      "null",
      "{}",
      // Refused: not an object, broken text, an operationId twice.
      "[]",
      R"("text")",
      "42",
      "true",
      R"({"paths":{"/a":{"get":{}})",
      R"({"paths":{"/a":{"get":{"operationId":"x"}},"/b":{"put":{"operationId":"x"}}}})",
      // A key given twice: the last one counts, at every level.
      R"({"info":{"version":"1"},"info":{"title":"t"}})",
      R"({"info":{"version":"1","version":2}})",
      R"({"paths":{"/a":{"get":{}}},"paths":{"/b":{"put":{}}}})",
      R"({"paths":{"/a":{"get":{}}},"paths":[]})",
      R"({"paths":{"/a":{"get":{}},"/a":{"delete":{}}}})",
      R"({"paths":{"/a":{"get":{}},"/a":7}})",
      R"({"paths":{"/a":{"get":{"operationId":"x"},"get":{"operationId":"y"}},"/b":{"put":{"operationId":"x"}}}})",
      R"({"paths":{"/a":{"get":{"operationId":"x"},"get":true},"/b":{"put":{"operationId":"x"}}}})",
      // Shapes that hold no operation, and members that only look like the ones read.
      R"({"paths":{"/a":{"GET":{},"head":{},"get":[],"parameters":[{"get":{}}]},"/b":"x"}})",
      R"({"info":{"version":{"a":1}},"paths":{"/a":{"post":{"operationId":{"x":1}}}}})",
      R"({"x":{"info":{"version":"no"},"paths":{"/z":{"get":{}}}},"info":"v"})",
      R"({"paths":{"/a\u0062":{"patch":{"operationId":"\u0078"}},"/c":{"patch":{"operationId":""},"put":{"operationId":""}}}})",
      "{\"info\":{\"version\":\"bad \xff utf-8\"},\"paths\":{\"/\xfe\":{\"get\":{}}}}",
      // Brackets, quotes and escapes inside the strings of parts the scan steps over, escapes
      // and characters beyond the BMP in what it keeps, a byte order mark, white space.
      R"({"components":{"x":"a]}\"{[\\","y":[1,{"z":"}"}]},"paths":{"/a":{"get":{"operationId":"q\"]","tags":["{",{"b":"]"}]}}}})",
      R"({"paths":{"/\ud83d\ude00/\u00e9/\\":{"put":{"operationId":"\ud83d\ude00\/\b\f\n\r\t"}}},"info":{"version":"\u0000"}})",
      "\xEF\xBB\xBF {\"info\" :\n{ \"version\" : \"7\" } ,\r\n\"paths\"\t: { \"/a\" : { \"delete\" : { } } } }",
      R"({"info":{"version":-1.5e+3},"paths":{"/a":{"get":{"operationId":0.5e-2,"x":[true,false,null]}},"/b":{"get":{"operationId":true}}}})",
      R"({"paths":{"/a":{"get":{"operationId":"x"}},"/b":{"put":{"operationId":"x"}}},"components":{"s":"]]]"}})",
      R"({"paths":{"/a":{"get":{"operationId":"x"}}},"trailing":[[[[{"a":[]}]]]],"info":{"version":"9"}})",
  };
  for (const char* doc : docs) expectSameAsParse(doc);
}

TEST(RoutesTest, PinnedDocument) {
  expectSameAsParse(Embedded());
  auto routes = ScanRoutes(Embedded());
  ASSERT_TRUE(routes.has_value());
  EXPECT_EQ(routes->Version, PinnedVersion());
  for (const auto& [method, path] : routes->Operations) EXPECT_TRUE(PinnedHasRoute(method, path)) << method << path;
}

}  // namespace
}  // namespace torv::spec
