// Cost per log entry: one filtered out by severity, and a live one with five fields written
// to the discard destination (console formatting included), to a custom JSON writer, signed
// on a custom JSON writer, and into rotating files (plain, signed, W3C).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loglib/loglib.h"

namespace {

using torv::loglib::Logger;
namespace loglib = torv::loglib;

std::shared_ptr<Logger> makeLogger(std::vector<loglib::LoggerOption> opts) {
  auto l = loglib::New("torv-mcp", std::move(opts));
  if (!l) std::abort();
  return *l;
}

void logFive(Logger& log, int64_t i) {
  static const std::vector<std::string> tools{"list_users", "get_user"};
  log.Inf().Svc("bench").Fn("logFive").Num("i", i).Strs("tools", tools).Comment("entry %d written", i).Write();
}

// One logger per benchmark run, shared by all of its threads.
std::shared_ptr<Logger> shared;

void BM_FastDrop(benchmark::State& state) {
  if (state.thread_index() == 0) shared = makeLogger({loglib::OptDestination(loglib::DstDiscard)});
  int64_t i = 0;
  for (auto _ : state) {
    shared->Dbg().Svc("bench").Fn("fastDrop").Num("i", ++i).Str("k", "v").Comment("never %d", i).Write();
  }
  if (state.thread_index() == 0) shared.reset();
}
BENCHMARK(BM_FastDrop)->Threads(1)->Threads(4)->UseRealTime();

void BM_LiveDiscard(benchmark::State& state) {
  if (state.thread_index() == 0) {
    shared = makeLogger({loglib::OptDestination(loglib::DstDiscard), loglib::OptBufferSize(static_cast<int>(state.range(0)))});
  }
  int64_t i = 0;
  for (auto _ : state) logFive(*shared, ++i);
  if (state.thread_index() == 0) {
    shared->Close();
    shared.reset();
  }
}
BENCHMARK(BM_LiveDiscard)->Arg(0)->Arg(5000)->Threads(1)->Threads(4)->UseRealTime();

std::atomic<size_t> bytesSeen{0};

void BM_LiveCustomJSON(benchmark::State& state) {
  if (state.thread_index() == 0) {
    auto w = loglib::MakeWriter([](std::string_view b) -> torv::base::Result<size_t> {
      bytesSeen.fetch_add(b.size(), std::memory_order_relaxed);
      return b.size();
    });
    shared = makeLogger({loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w),
                         loglib::OptBufferSize(static_cast<int>(state.range(0)))});
  }
  int64_t i = 0;
  for (auto _ : state) logFive(*shared, ++i);
  if (state.thread_index() == 0) {
    shared->Close();
    shared.reset();
  }
}
BENCHMARK(BM_LiveCustomJSON)->Arg(0)->Arg(5000)->Threads(1)->Threads(4)->UseRealTime();

void BM_SignedCustomJSON(benchmark::State& state) {
  auto w = loglib::MakeWriter([](std::string_view b) -> torv::base::Result<size_t> { return b.size(); });
  auto log = makeLogger({loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w),
                         loglib::OptChainSecret("bench-key"), loglib::OptBufferSize(5000)});
  int64_t i = 0;
  for (auto _ : state) logFive(*log, ++i);
  log->Close();
}
BENCHMARK(BM_SignedCustomJSON)->UseRealTime();

// Files of 1 MiB, rotated as they fill, ten kept: arg 0 plain JSON lines, 1 signed, 2 W3C.
void BM_Files(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "loglib-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  std::vector<loglib::LoggerOption> opts{loglib::OptDestination(loglib::DstFile), loglib::OptLogDir(dir),
                                         loglib::OptMaxSizeInBytes(1 << 20), loglib::OptMaxFilesToKeep(10),
                                         loglib::OptBufferSize(5000)};
  if (state.range(0) == 1) opts.push_back(loglib::OptChainSecret("bench-key"));
  if (state.range(0) == 2) opts.push_back(loglib::OptFormatW3C(true));
  auto log = makeLogger(std::move(opts));
  int64_t i = 0;
  for (auto _ : state) logFive(*log, ++i);
  log->Close();
  log.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Files)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
