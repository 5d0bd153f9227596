/*
 * Pins down how answer bodies become APIErrors and how both error types behave once wrapped in
 * base::Error. The table test feeds each body through parseAPIError and compares the exact text
 * and JSON, so a change to either output format shows up here. The later tests cover the byte cut,
 * matching by status and code through wrapping, and the cause carried by a TransportError.
 */
#include "client/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace torv::client {
namespace {

// A writer error fails the test without ending it, and the text written so far is still returned
// for the comparison.
std::string jsonOf(const APIError& e) {
  base::JSONWriter w;
  e.WriteJSON(w);
  EXPECT_FALSE(w.Err());
  return w.Take();
}

TEST(ParseAPIError, BodiesOfEveryShape) {
  // Longer than the 500-byte limit, with white space at both ends, so trimming and cutting are
  // tested together. The expected text skips the two leading spaces: 6 bytes of "<html>" and then
  // 494 of the x's.
  const std::string html = "  <html>" + std::string(2000, 'x') + "</html>\n";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string text;
    std::string json;
  };
  // Rows whose JSON has a wrong type somewhere expect the whole body back as the message, not a
  // partly read error. In the "top values win" row the code T stays and only the missing message
  // is lifted, giving "HTTP 400 T: m1"; the first entry is still printed because its code F
  // differs from T. The null entry equals the empty head, so the text drops it while the JSON
  // shows {}.
  const Case cases[] = {
      {"empty body", 404, "", "HTTP 404", R"({"status":404})"},
      {"white space only", 404, " \r\n\t", "HTTP 404", R"({"status":404})"},
      {"empty object", 400, "{}", "HTTP 400", R"({"status":400})"},
      {"plain text is trimmed", 500, "  boom \n", "HTTP 500: boom", R"({"status":500,"message":"boom"})"},
      {"html page cut at 500 bytes", 502, html, "HTTP 502: " + html.substr(2, 500),
       R"({"status":502,"message":")" + html.substr(2, 500) + R"("})"},
      {"JSON array", 400, "[1,2]", "HTTP 400: [1,2]", R"({"status":400,"message":"[1,2]"})"},
      {"JSON string", 400, R"("oops")", R"(HTTP 400: "oops")", R"({"status":400,"message":"\"oops\""})"},
      {"top-level null", 400, "null", "HTTP 400: null", R"({"status":400,"message":"null"})"},
      {"message of wrong type", 400, R"({"message":5})", R"(HTTP 400: {"message":5})",
       R"({"status":400,"message":"{\"message\":5}"})"},
      {"errors not a list", 400, R"({"errors":{}})", R"(HTTP 400: {"errors":{}})",
       R"({"status":400,"message":"{\"errors\":{}}"})"},
      {"field error of wrong type", 400, R"({"errors":[{"code":1}]})", R"(HTTP 400: {"errors":[{"code":1}]})",
       R"({"status":400,"message":"{\"errors\":[{\"code\":1}]}"})"},
      {"null members stay empty", 409, R"({"message":null,"messageCode":null,"messageParams":null,"errors":null})",
       "HTTP 409", R"({"status":409})"},
      {"full refusal", 422,
       R"({"message":"bad input","messageCode":"A","messageParams":{"n":1},"other":true,)"
       R"("errors":[{"data":"name","code":"B","humanReadable":"is required","params":{"max":3}}]})",
       "HTTP 422 A: bad input; name: B is required",
       R"({"status":422,"code":"A","message":"bad input","params":{"n":1},)"
       R"("errors":[{"field":"name","code":"B","message":"is required","params":{"max":3}}]})"},
      {"lone field error lifted and not repeated", 422, R"({"errors":[{"code":"A","humanReadable":"bad input"}]})",
       "HTTP 422 A: bad input", R"({"status":422,"code":"A","message":"bad input",)"
       R"("errors":[{"code":"A","message":"bad input"}]})"},
      {"repeat naming a field is listed", 422,
       R"({"messageCode":"A","message":"bad","errors":[{"data":"f","code":"A","humanReadable":"bad"}]})",
       "HTTP 422 A: bad; f: A bad", R"({"status":422,"code":"A","message":"bad",)"
       R"("errors":[{"field":"f","code":"A","message":"bad"}]})"},
      {"top values win over the first field error", 400,
       R"({"messageCode":"T","errors":[{"code":"F","humanReadable":"m1"},{"humanReadable":"m2"}]})",
       "HTTP 400 T: m1; F m1; m2", R"({"status":400,"code":"T","message":"m1",)"
       R"("errors":[{"code":"F","message":"m1"},{"message":"m2"}]})"},
      {"null field error entry", 400, R"({"errors":[null]})", "HTTP 400", R"({"status":400,"errors":[{}]})"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all the rows share the same three checks.
    SCOPED_TRACE(c.name);
    APIError e = parseAPIError(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Error(), c.text);
    EXPECT_EQ(jsonOf(e), c.json);
  }
}

TEST(ParseAPIError, CutCountsBytesNotCharacters) {
  // 499 letters leave room for one more byte, so the cut keeps 0xc3 and drops the 0xa9 that
  // completes the character. Message can therefore end in invalid UTF-8.
  std::string body(499, 'a');
  body += "\xc3\xa9tail";  // a two-byte character straddling the cut
  APIError e = parseAPIError(500, body);
  EXPECT_EQ(e.Message.size(), 500u);
  EXPECT_EQ(e.Message.back(), '\xc3');
}

TEST(APIErrorMatching, IsAndAs) {
  APIError forbidden = parseAPIError(403, R"({"messageCode":"denied"})");
  // The extra layer makes the checks below look through a wrapper to find the APIError.
  base::Error err = base::Wrap(forbidden.ToError(), "reading the token scope");

  // Builds a target for base::Is; an empty code stands for any code with that status.
  auto pattern = [](int status, std::string code) {
    APIError e;
    e.Status = status;
    e.Code = std::move(code);
    return e;
  };
  APIError any403 = pattern(403, ""), denied = pattern(403, "denied"), other = pattern(403, "other"),
           any412 = pattern(412, "");
  EXPECT_TRUE(base::Is(err, any403.ToError()));
  EXPECT_TRUE(base::Is(err, denied.ToError()));
  EXPECT_FALSE(base::Is(err, other.ToError()));
  EXPECT_FALSE(base::Is(err, any412.ToError()));
  // The target has the same text as the refusal but carries no APIError, so equal wording alone
  // must not match.
  EXPECT_FALSE(base::Is(err, base::Error::New("HTTP 403 denied")));

  const APIError* found = AsAPIError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Code, "denied");
  // Wrapping puts its own words in front and leaves the text of the refusal unchanged.
  EXPECT_EQ(err.Text(), "reading the token scope: HTTP 403 denied");

  TransportError te{.Method = "GET", .URL = "https://h/api/v1/x", .Err = base::Error::New("refused")};
  // A transport failure holds no server answer, so neither the look-up nor a status pattern may
  // find one in it.
  EXPECT_EQ(AsAPIError(te.ToError()), nullptr);
  EXPECT_FALSE(base::Is(te.ToError(), any403.ToError()));
}

TEST(TransportErrorTest, TextAndCause) {
  // The URL is given with its password already masked, because Error() prints it exactly as
  // stored.
  TransportError te{.Method = "GET", .URL = "https://u:xxxxx@h/api/v1/a", .Err = base::Canceled()};
  base::Error err = te.ToError();
  EXPECT_EQ(err.Text(), "GET https://u:xxxxx@h/api/v1/a: context canceled");
  // Callers can tell a cancelled request from one that ran out of time, because the context's
  // error stays reachable as the cause.
  EXPECT_TRUE(base::Is(err, base::Canceled()));
  EXPECT_FALSE(base::Is(err, base::DeadlineExceeded()));
  // Stricter than the base::Is check above: the direct cause must be the very error stored in Err.
  EXPECT_TRUE(err.Unwrap().SameAs(base::Canceled()));
  // The typed value, with its OutcomeUnknown flag, must still be found after a caller adds another
  // layer.
  ASSERT_NE(base::As<TransportError>(base::Wrap(err, "x")), nullptr);
}

}  // namespace
}  // namespace torv::client
