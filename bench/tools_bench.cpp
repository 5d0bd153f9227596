// Benchmarks of the tool-result and confirmation paths: cutting a list body at the answer
// limit, and checking a confirm token.
#include <sys/resource.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "tools/confirm.h"
#include "tools/result.h"

namespace {

using torv::base::JSON;

// peakRSSKiB is the process's peak resident set so far.
double peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss);  // KiB on Linux
}

// listOf32MiB is a list body of user-like objects whose JSON is about 32 MiB, the largest
// answer the client accepts.
const JSON& listOf32MiB() {
  static const JSON list = [] {
    JSON l = JSON::array();
    for (int i = 0; i < 180000; ++i) {
      l.push_back({{"id", i},
                   {"name", "user-" + std::to_string(i)},
                   {"email", "user" + std::to_string(i) + "@example.com"},
                   {"quota", 1073741824.0 + i},
                   {"enabled", i % 3 != 0},
                   {"groups", JSON::array({"staff", "sftp", "reports"})},
                   {"home", "/data/users/user-" + std::to_string(i) + "/home/files"}});
    }
    return l;
  }();
  return list;
}

void BM_EncodeWholeList(benchmark::State& state) {
  const JSON& list = listOf32MiB();
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = torv::base::EncodeJSON(list);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["list_bytes"] = double(bytes);
  state.counters["peak_rss_kib"] = peakRSSKiB();
}
BENCHMARK(BM_EncodeWholeList)->Unit(benchmark::kMillisecond);

void BM_CutList32MiB(benchmark::State& state) {
  const JSON& list = listOf32MiB();
  torv::tools::envelope env;
  env.Status = 200;
  env.Body = list;
  env.Total = int64_t(list.size());
  const double before = peakRSSKiB();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = torv::tools::cutList(list, env);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["result_bytes"] = double(bytes);
  state.counters["peak_rss_kib"] = peakRSSKiB();
  state.counters["peak_growth_kib"] = peakRSSKiB() - before;
}
BENCHMARK(BM_CutList32MiB)->Unit(benchmark::kMillisecond);

void BM_JSONResult32MiB(benchmark::State& state) {
  const JSON& list = listOf32MiB();
  torv::tools::envelope env;
  env.Status = 200;
  env.Body = list;
  for (auto _ : state) {
    auto result = torv::tools::jsonResult(env);
    benchmark::DoNotOptimize(result);
  }
  state.counters["peak_rss_kib"] = peakRSSKiB();
}
BENCHMARK(BM_JSONResult32MiB)->Unit(benchmark::kMillisecond);

// The path a 32 MiB list answer takes: its body text read item by item and cut.
void BM_ResultFromResponse32MiB(benchmark::State& state) {
  torv::client::Response resp;
  resp.Status = 200;
  resp.Body = *torv::base::EncodeJSON(listOf32MiB());
  for (auto _ : state) {
    auto result = torv::tools::resultFromResponse(resp);
    benchmark::DoNotOptimize(result);
  }
  state.counters["body_bytes"] = double(resp.Body.size());
}
BENCHMARK(BM_ResultFromResponse32MiB)->Unit(benchmark::kMillisecond);

// userAnswer is the body of a get_user answer, as the server writes it (members in its own
// order, not sorted).
torv::client::Response userAnswer() {
  torv::client::Response resp;
  resp.Status = 200;
  resp.Headers.Add("ETag", "W/\"5a00000000000001-3\"");
  resp.Body =
      R"({"id":"5a00000000000001","username":"alice","email":"alice@example.test","enabled":true,)"
      R"("description":"operations","quota":1073741824,"usedBytes":52428800.5,"groups":["staff","sftp"],)"
      R"("home":{"vfs":"default","path":"/data/users/alice","readOnly":false},"created":"2026-01-02T03:04:05Z",)"
      R"("lastLogin":"2026-12-14T22:10:00Z","authMethods":["password","publicKey"],"locked":false,)"
      R"("notes":"keys \u003crotated\u003e yearly","maxSessions":4})";
  return resp;
}

// What one ordinary call adds in the result path: the answer read into a tree and encoded,
// as before, against its text written straight to the result.
void BM_UserAnswerViaTree(benchmark::State& state) {
  const auto resp = userAnswer();
  for (auto _ : state) {
    torv::tools::envelope env;
    env.Status = resp.Status;
    env.ETag = resp.ETag();
    env.Body = resp.JSON();
    auto result = torv::tools::jsonResult(env);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_UserAnswerViaTree);

void BM_UserAnswer(benchmark::State& state) {
  const auto resp = userAnswer();
  for (auto _ : state) {
    auto result = torv::tools::resultFromResponse(resp);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_UserAnswer);

// A 32 MiB object answer, given whole: {"a":[{},{},...]}, the shape whose tree costs most.
void BM_ResultFromResponse32MiBObject(benchmark::State& state) {
  torv::client::Response resp;
  resp.Status = 200;
  resp.Body = "{\"a\":[{}";
  while (resp.Body.size() + 5 < (size_t(32) << 20)) resp.Body += ",{}";
  resp.Body += "]}";
  for (auto _ : state) {
    auto result = torv::tools::resultFromResponse(resp);
    benchmark::DoNotOptimize(result);
  }
  state.counters["body_bytes"] = double(resp.Body.size());
}
BENCHMARK(BM_ResultFromResponse32MiBObject)->Unit(benchmark::kMillisecond);

void BM_Verify(benchmark::State& state) {
  auto confirmer = torv::tools::NewConfirmer();
  const JSON args = JSON::parse(
      R"({"id":"42","body":{"name":"alice","email":"alice@example.com","quota":1073741824,)"
      R"("groups":["staff","sftp"],"enabled":true}})");
  auto issued = confirmer->Issue("replace_user", args, "W/\"1f2e3d\"");
  for (auto _ : state) {
    auto etag = confirmer->Verify(issued->token, "replace_user", args);
    benchmark::DoNotOptimize(etag);
  }
}
BENCHMARK(BM_Verify);

void BM_VerifyForged(benchmark::State& state) {
  auto confirmer = torv::tools::NewConfirmer();
  const JSON args = JSON::parse(R"({"id":"42"})");
  std::string token = confirmer->Issue("delete_user", args, "")->token;
  token.back() = token.back() == '0' ? '1' : '0';
  for (auto _ : state) {
    auto etag = confirmer->Verify(token, "delete_user", args);
    benchmark::DoNotOptimize(etag);
  }
}
BENCHMARK(BM_VerifyForged);

}  // namespace

BENCHMARK_MAIN();
