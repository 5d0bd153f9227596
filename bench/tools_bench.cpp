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
