#include "tools/result.h"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/errors.h"

namespace torv::tools {
namespace {

using base::JSON;

JSON parseResult(std::string_view text) { return *base::ParseJSON(text); }

client::Response response(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  client::Response r;
  r.Status = status;
  r.Body = std::move(body);
  for (auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

TEST(ResultFromResponseTest, Envelope) {
  struct Case {
    const char* name;
    client::Response resp;
    const char* want;
  };
  const Case cases[] = {
      {"bare 204", response(204, "", {}), R"({"status":204})"},
      {"blank body", response(200, " \r\n\t", {}), R"({"status":200})"},
      {"every member",
       response(201, R"({"b":1,"a":[true,null]})",
                {{"ETag", "\"v2\""},
                 {"X-Total-Count", "0"},
                 {"Location", "/api/v1/adm/users/7"},
                 {"X-ObjectID", "7"},
                 {"Idempotency-Replayed", "true"},
                 {"X-Dry-Run", "true"}}),
       R"({"status":201,"body":{"a":[true,null],"b":1},"etag":"\"v2\"","total":0,"location":"/api/v1/adm/users/7",)"
       R"("objectId":"7","replayed":true,"dryRun":true})"},
      {"header names in any case",
       response(200, "[]", {{"etag", "e"}, {"x-total-count", "12"}, {"x-dry-run", "true"}}),
       R"({"status":200,"body":[],"etag":"e","total":12,"dryRun":true})"},
      {"true is exact", response(200, "", {{"Idempotency-Replayed", "True"}, {"X-Dry-Run", " true"}}),
       R"({"status":200})"},
      {"first value counts", response(200, "", {{"X-Dry-Run", "false"}, {"X-Dry-Run", "true"}}), R"({"status":200})"},
      {"unreadable total", response(200, "", {{"X-Total-Count", "abc"}}), R"({"status":200})"},
      {"negative total", response(200, "", {{"X-Total-Count", "-3"}}), R"({"status":200,"total":-3})"},
      {"text body", response(200, "plain <b>&</b>\n", {}), R"({"status":200,"body":"plain <b>&</b>\n"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resultFromResponse(c.resp);
    EXPECT_FALSE(got.isError);
    EXPECT_EQ(got.text, c.want);
  }
}

// listEnvelope is an envelope whose body is `items`, with a few other members set so that
// cutting is seen to keep them.
envelope listEnvelope(JSON items) {
  envelope env;
  env.Status = 200;
  env.Body = std::move(items);
  env.ETag = "W/\"list\"";
  env.Total = 123456;
  return env;
}

// referenceCut is the binary search of the cutting rule written plainly: every probe
// encodes the whole envelope with a prefix of the list.
std::string referenceCut(const JSON& list, envelope env) {
  const size_t n = list.size();
  size_t low = 0, high = n;
  std::optional<std::string> kept;
  while (high > low) {
    size_t mid = (low + high + 1) / 2;
    env.Body = JSON::array();
    for (size_t i = 0; i < mid; ++i) env.Body->push_back(list[i]);
    env.Truncated = truncation{int64_t(mid), int64_t(n), std::string(CutHint)};
    auto text = marshal(env);
    if (!text || text->size() > AnswerLimit) {
      high = mid - 1;
    } else {
      low = mid;
      kept = std::move(*text);
    }
  }
  if (kept) return *kept;
  env.Body.reset();
  env.Truncated = truncation{0, int64_t(n), std::string(TooLargeHint)};
  return *marshal(env);
}

// fill gives a list of `count` strings of `each` bytes whose envelope is exactly `total`
// bytes long, by sizing the last item.
JSON fill(size_t count, size_t each, size_t total) {
  JSON list = JSON::array();
  for (size_t i = 0; i < count; ++i) list.push_back(std::string(each, 'x'));
  size_t len = marshal(listEnvelope(list))->size();
  std::string& last = list.back().get_ref<std::string&>();
  last.resize(last.size() + total - len, 'y');
  return list;
}

TEST(JSONResultTest, LimitIsInclusive) {
  JSON atLimit = fill(500, 1000, AnswerLimit);
  auto got = jsonResult(listEnvelope(atLimit));
  EXPECT_FALSE(got.isError);
  EXPECT_EQ(got.text.size(), AnswerLimit);
  EXPECT_EQ(got.text, *marshal(listEnvelope(atLimit)));

  JSON over = fill(500, 1000, AnswerLimit + 1);
  got = jsonResult(listEnvelope(over));
  EXPECT_FALSE(got.isError);
  ASSERT_LE(got.text.size(), AnswerLimit);
  JSON doc = parseResult(got.text);
  EXPECT_EQ(doc["truncated"], parseResult(R"({"hint":"the answer was cut to fit; use limit and offset to page through )"
                                    R"(the collection","of":500,"returned":499})"));
  EXPECT_EQ(doc["body"].size(), 499u);
  EXPECT_EQ(got.text, referenceCut(over, listEnvelope(over)));
}

TEST(JSONResultTest, OnlyListBodiesAreCut) {
  JSON bigObject = JSON::object();
  for (int i = 0; i < 1000; ++i) bigObject["k" + std::to_string(i)] = std::string(1000, 'o');
  envelope objectEnv = listEnvelope(bigObject);
  auto got = jsonResult(objectEnv);
  EXPECT_FALSE(got.isError);
  EXPECT_GT(got.text.size(), AnswerLimit);
  EXPECT_EQ(got.text, *marshal(objectEnv));
  EXPECT_EQ(got.text.find("\"truncated\""), std::string::npos);

  envelope textEnv = listEnvelope(std::string(AnswerLimit, 't'));
  got = jsonResult(textEnv);
  EXPECT_EQ(got.text, *marshal(textEnv));

  // Generic values and previews are never cut either.
  JSON bigList = JSON::array();
  for (int i = 0; i < 1000; ++i) bigList.push_back(std::string(1000, 'l'));
  EXPECT_EQ(jsonResult(bigList).text.size(), marshal(bigList)->size());
}

TEST(JSONResultTest, TenThousandItemsTwiceTheLimit) {
  JSON list = JSON::array();
  for (int i = 0; i < 10000; ++i) {
    list.push_back({{"id", i}, {"name", "user-" + std::to_string(i) + std::string(74, 'n')}});
  }
  envelope env = listEnvelope(list);
  size_t whole = marshal(env)->size();
  ASSERT_GT(whole, 2 * AnswerLimit - 50000);
  ASSERT_LT(whole, 2 * AnswerLimit + 50000);

  auto got = jsonResult(env);
  ASSERT_LE(got.text.size(), AnswerLimit);
  JSON doc = parseResult(got.text);
  const size_t kept = doc["body"].size();
  EXPECT_EQ(doc["truncated"]["returned"], kept);
  EXPECT_EQ(doc["truncated"]["of"], 10000);
  EXPECT_EQ(doc["truncated"]["hint"], CutHint);
  EXPECT_EQ(doc["etag"], "W/\"list\"");
  EXPECT_EQ(doc["total"], 123456);
  for (size_t i = 0; i < kept; ++i) ASSERT_EQ(doc["body"][i], list[i]);

  // One more item does not fit.
  envelope more = env;
  more.Body = JSON::array();
  for (size_t i = 0; i <= kept; ++i) more.Body->push_back(list[i]);
  more.Truncated = truncation{int64_t(kept + 1), 10000, std::string(CutHint)};
  EXPECT_GT(marshal(more)->size(), AnswerLimit);
}

TEST(JSONResultTest, FirstItemTooLarge) {
  JSON list = JSON::array({std::string(AnswerLimit, 'x'), "small"});
  auto got = jsonResult(listEnvelope(list));
  EXPECT_FALSE(got.isError);
  EXPECT_EQ(got.text,
            R"({"status":200,"etag":"W/\"list\"","total":123456,"truncated":{"returned":0,"of":2,)"
            R"("hint":"a single item is larger than the answer limit; narrow the request"}})");
}

TEST(JSONResultTest, EncodingFailures) {
  JSON list = JSON::array({1, std::nan("")});
  auto got = jsonResult(listEnvelope(list));
  EXPECT_TRUE(got.isError);
  EXPECT_TRUE(got.text.starts_with("encoding the result: ")) << got.text;
  EXPECT_TRUE(jsonResult(JSON(std::nan(""))).isError);

  // While cutting, a prefix that cannot be encoded does not fit.
  JSON cut = JSON::array();
  for (int i = 0; i < 100; ++i) cut.push_back(std::string(10000, 'c'));
  cut[3] = std::nan("");
  JSON doc = parseResult(cutList(cut, listEnvelope(cut)));
  EXPECT_EQ(doc["truncated"]["returned"], 3);
  EXPECT_EQ(cutList(cut, listEnvelope(cut)), referenceCut(cut, listEnvelope(cut)));

  // Items beyond the point where the list is known to be too long are never encoded, so
  // one of them that cannot be does not turn the cut answer into an error.
  cut[3] = "fine";
  cut[90] = std::nan("");
  got = jsonResult(listEnvelope(cut));
  EXPECT_FALSE(got.isError) << got.text.substr(0, 200);
  EXPECT_EQ(parseResult(got.text)["truncated"]["of"], 100);
}

// randomValue makes a JSON value of about `budget` bytes: nested objects and lists,
// numbers of every form, and strings with escapes, non-ASCII text and broken UTF-8.
JSON randomValue(std::mt19937_64& rng, size_t budget, int depth) {
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "<&>", "\xc3\xa9", "\xe2\x80\xa8",
                                 "\xf0\x9f\x98\x80", "\xff", "\xe6\x97\xa5\xe6\x9c\xac", "/", "\x7f"};
  if (depth > 4 || budget < 16 || pick(3) == 0) {
    switch (pick(6)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return double(int64_t(rng()) >> pick(64));
      case 3:
        return std::ldexp(double(rng() % 1000000) + 0.5, int(pick(200)) - 100);
      default: {
        std::string s;
        size_t len = pick(budget + 1);
        while (s.size() < len) s += pieces[pick(std::size(pieces))];
        return s;
      }
    }
  }
  size_t parts = 1 + pick(6);
  if (pick(2) == 0) {
    JSON list = JSON::array();
    for (size_t i = 0; i < parts; ++i) list.push_back(randomValue(rng, budget / parts, depth + 1));
    return list;
  }
  JSON obj = JSON::object();
  for (size_t i = 0; i < parts; ++i) {
    obj["k" + std::to_string(pick(1000)) + pieces[pick(std::size(pieces))]] =
        randomValue(rng, budget / parts, depth + 1);
  }
  return obj;
}

TEST(CutListTest, MatchesThePlainSearch) {
  std::mt19937_64 rng(20261104);
  for (int trial = 0; trial < 24; ++trial) {
    SCOPED_TRACE(trial);
    // Lists from a few items near the limit to many tiny ones, most larger than the limit.
    size_t count = size_t(1) << (rng() % 14);
    size_t itemBudget = (AnswerLimit * (1 + rng() % 6) / 2) / count + rng() % 64;
    JSON list = JSON::array();
    for (size_t i = 0; i < count; ++i) {
      size_t b = itemBudget;
      if (rng() % 10 == 0) b = b * (rng() % 8);
      list.push_back(randomValue(rng, b, 0));
    }
    envelope env = listEnvelope(list);
    env.ETag = rng() % 2 ? "" : "\"e\xc3\xa9\"";
    env.Total = rng() % 2 ? std::nullopt : std::optional<int64_t>(int64_t(rng()));
    env.Location = rng() % 2 ? "" : "/x?a=<b>";
    env.Replayed = rng() % 2;
    env.DryRun = rng() % 2;
    std::string got = cutList(list, env);
    EXPECT_EQ(got, referenceCut(list, env));
  }
}

TEST(ResultFromResponseTest, LongListBodiesAnswerAsTheWholeValueWould) {
  // Long bodies are read item by item; the answer must be the one the whole parsed value
  // gives: cut, not cut (white space made the text long), or text when it is not JSON.
  std::mt19937_64 rng(20261215);
  int cut = 0, whole = 0, text = 0;
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    size_t count = size_t(1) << (rng() % 12);
    size_t itemBudget = AnswerLimit * (3 + rng() % 4) / count + rng() % 64;
    JSON list = JSON::array();
    for (size_t i = 0; i < count; ++i) list.push_back(randomValue(rng, itemBudget, 0));
    std::string body = *base::EncodeJSON(list, {.indent = trial % 3 == 0});
    if (trial % 4 == 1 && body.size() > AnswerLimit) body.resize(body.size() - 1 - rng() % 100);  // not JSON
    if (trial == 0) {
      // Long only for its white space: the answer holds the whole list.
      list = JSON::array();
      for (int i = 0; i < 30000; ++i) list.push_back(JSON::array({i, "x"}));
      body = *base::EncodeJSON(list, {.indent = true});
    }
    if (body.size() <= AnswerLimit) continue;
    auto resp = response(200, body, {{"ETag", "W/\"l\""}, {"X-Total-Count", "9"}});
    envelope want;
    want.Status = 200;
    want.Body = resp.JSON();
    want.ETag = "W/\"l\"";
    want.Total = 9;
    auto got = resultFromResponse(resp);
    auto expected = jsonResult(want);
    EXPECT_EQ(got.isError, expected.isError);
    EXPECT_EQ(got.text, expected.text);
    if (!want.Body->is_array()) {
      ++text;
    } else if (got.text.find("\"truncated\"") != std::string::npos) {
      ++cut;
    } else {
      ++whole;
    }
  }
  // The seed must reach every kind of answer, or the comparison proves little.
  EXPECT_GT(cut, 0);
  EXPECT_GT(whole, 0);
  EXPECT_GT(text, 0);
}

TEST(ResultFromResponseTest, AnyBodyAnswersAsTheParsedValueWould) {
  // Bodies are never built into a value; the answer must still be the one the parsed value
  // gives, whatever the body's shape and size, and text when it is not JSON.
  std::string bigObject = "{\"z\":[";
  for (int i = 0; i < 60000; ++i) bigObject += (i ? ",{\"n\":" : "{\"n\":") + std::to_string(i) + ",\"a\":1e2}";
  bigObject += "],\"a\":{\"y\":\"<&>\",\"x\":-0}}";
  std::string bomList = "\xEF\xBB\xBF[";
  for (int i = 0; i < 40000; ++i) bomList += (i ? "," : "") + std::string("{\"b\":2,\"a\":\"item\"}");
  bomList += "]";
  const std::string bodies[] = {
      R"({"b":1,"a":{"d":[1.50,2e0],"c":"\u00e9\/"},"b":3})",
      " \"text\" ",
      "-0",
      "1e400",
      "[1, 2",
      "{\"a\":1}{",
      "\v",
      "not json \"quoted\" \xff",
      std::string("{\"a\":\"\0\"}", 8),
      bigObject,
      bigObject.substr(0, bigObject.size() - 1),
      bomList,
      "\xEF\xBB\xBF {\"a\":[]}",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(testing::PrintToString(body.substr(0, 40)));
    auto resp = response(200, body, {{"ETag", "W/\"o\""}, {"X-ObjectID", "9"}});
    envelope want;
    want.Status = 200;
    want.Body = resp.JSON();
    want.ETag = "W/\"o\"";
    want.ObjectID = "9";
    auto got = resultFromResponse(resp);
    auto expected = jsonResult(want);
    EXPECT_EQ(got.isError, expected.isError);
    EXPECT_EQ(got.text, expected.text);
  }
}

TEST(CutListTest, DigitsOfReturnedCount) {
  // 300,000 one-byte items: every item adds two bytes, and "returned" grows by one digit
  // from 99,999 to 100,000. The ETag is padded so that 99,999 items end `slack` bytes
  // around the limit; at slack 0 the hundred-thousandth item would just fit if the extra
  // digit were forgotten.
  JSON list = JSON::array();
  for (int i = 0; i < 300000; ++i) list.push_back(0);
  envelope probe = listEnvelope(list);
  probe.Body = JSON::array();
  for (int i = 0; i < 99999; ++i) probe.Body->push_back(0);
  probe.Truncated = truncation{99999, 300000, std::string(CutHint)};
  const size_t at99999 = marshal(probe)->size();
  for (size_t slack = 0; slack < 4; ++slack) {
    SCOPED_TRACE(slack);
    envelope env = listEnvelope(list);
    env.ETag += std::string(AnswerLimit - 2 + slack - at99999, 'p');
    std::string got = cutList(list, env);
    EXPECT_EQ(got, referenceCut(list, env));
    if (slack == 0) {
      EXPECT_EQ(parseResult(got)["truncated"]["returned"], 99999);
    }
  }
}

TEST(ErrorResultTest, Texts) {
  auto api = [](int status, std::string code, std::string message) {
    client::APIError e;
    e.Status = status;
    e.Code = std::move(code);
    e.Message = std::move(message);
    return e.ToError();
  };
  auto transport = client::TransportError{"GET", "https://host/api/v1/adm/users", base::Error::New("connection refused")}
                       .ToError();
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  const Case cases[] = {
      {"404 has no hint", api(404, "E404", "no such user"),
       R"({"error":{"status":404,"code":"E404","message":"no such user"}})"},
      {"401", api(401, "", ""),
       R"({"error":{"status":401},"hint":"the token was refused: it may be expired, revoked, disabled by policy or )"
       R"(presented on the wrong plane"})"},
      {"403", base::Wrap(api(403, "", "forbidden"), "calling"),
       R"({"error":{"status":403,"message":"forbidden"},"hint":"the token's scopes do not allow this; the tool list )"
       R"(is being refreshed"})"},
      {"412", api(412, "", ""),
       R"({"error":{"status":412},"hint":"the object changed since the preview: call the tool again without confirm )"
       R"(to get a fresh preview"})"},
      {"transport", transport, "the server could not be reached: connection refused"},
      {"wrapped transport", base::Wrap(transport, "fetching"), "the server could not be reached: connection refused"},
      {"plain", base::Error::New("the argument id is required"), "the argument id is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = errorResult(c.err);
    EXPECT_TRUE(got.isError);
    EXPECT_EQ(got.text, c.want);
  }
}

}  // namespace
}  // namespace torv::tools
