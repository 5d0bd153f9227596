// Parsing the pinned OpenAPI document (what Load does once per process), scanning it for its
// routes (what the drift check does with the served one) and inlining every
// named schema (what the schema resource does one schema at a time). Peak memory is the
// process's maximum resident set size after the benchmark, in KiB.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "spec/load.h"
#include "spec/routes.h"

namespace {

double peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

void BM_ParsePinned(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = torv::spec::Parse(torv::spec::Embedded());
    if (!doc) state.SkipWithError(doc.error().Text().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * torv::spec::Embedded().size()));
  state.counters["peak_rss_KiB"] = peakRSSKiB();
}
BENCHMARK(BM_ParsePinned)->Unit(benchmark::kMillisecond);

// What the drift check does with a served document as large as the pinned one: its
// version and routes, without a tree. Compare with BM_ParsePinned.
void BM_ScanRoutesPinned(benchmark::State& state) {
  for (auto _ : state) {
    auto routes = torv::spec::ScanRoutes(torv::spec::Embedded());
    if (!routes) state.SkipWithError(routes.error().Text().c_str());
    benchmark::DoNotOptimize(routes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * torv::spec::Embedded().size()));
}
BENCHMARK(BM_ScanRoutesPinned)->Unit(benchmark::kMillisecond);

void BM_InlineAllSchemas(benchmark::State& state) {
  auto loaded = torv::spec::Load();
  if (!loaded) {
    state.SkipWithError(loaded.error().Text().c_str());
    return;
  }
  const torv::spec::Document& doc = **loaded;
  auto names = doc.SchemaNames();
  for (auto _ : state) {
    for (const std::string& name : names) {
      auto out = doc.Inline(torv::base::JSON::object({{"$ref", "#/components/schemas/" + name}}));
      benchmark::DoNotOptimize(out);
    }
  }
  state.counters["schemas"] = static_cast<double>(names.size());
  state.counters["peak_rss_KiB"] = peakRSSKiB();
}
BENCHMARK(BM_InlineAllSchemas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
