#include "tools/metrics.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/test_server.h"
#include "tools/tools_testing.h"

namespace torv::tools {
namespace {

using namespace std::chrono_literals;

TEST(UpstreamMetricsTest, HistogramByMethodOnly) {
  testsupport::TestServer server;
  // Each request reads the clock twice: before and after.
  std::mutex mu;
  std::deque<std::chrono::milliseconds> ticks = {0ms, 3ms, 10ms, 50ms, 100ms, 12100ms};
  auto metrics = std::make_shared<UpstreamMetrics>([&] {
    std::lock_guard lk(mu);
    auto t = ticks.front();
    ticks.pop_front();
    return std::chrono::steady_clock::time_point(t);
  });
  auto api = MeasuredClient(testing::NewClient(server.URL(), "tvat_secret-token", testsupport::SharedPKI().CAFile()),
                            metrics);
  ASSERT_FALSE(api->Do(base::Context::Background(), "GET", "/adm/users/u-secret-path", {}).err);  // 3 ms
  ASSERT_FALSE(api->Do(base::Context::Background(), "POST", "/adm/users", {}).err);               // 40 ms
  ASSERT_FALSE(api->Do(base::Context::Background(), "GET", "/adm/users", {}).err);                // 12 s
  metrics->Observe("BREW", 1ms);

  auto callers = NewCallers(api, "adm", false, tooldef::ForPlane("adm"));
  const std::string text = MetricsText(*callers, *metrics);
  auto series = [](const std::string& method, std::array<int, 12> cumulative, const std::string& sum) {
    const char* le[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"};
    std::string out;
    for (size_t i = 0; i < 12; ++i) {
      out += "torv_mcp_upstream_request_seconds_bucket{method=\"" + method + "\",le=\"" + le[i] + "\"} " +
             std::to_string(cumulative[i]) + "\n";
    }
    out += "torv_mcp_upstream_request_seconds_sum{method=\"" + method + "\"} " + sum + "\n";
    out += "torv_mcp_upstream_request_seconds_count{method=\"" + method + "\"} " + std::to_string(cumulative[11]) + "\n";
    return out;
  };
  EXPECT_EQ(text,
            "# HELP torv_mcp_cached_scopes Tokens whose scope this replica holds.\n"
            "# TYPE torv_mcp_cached_scopes gauge\n"
            "torv_mcp_cached_scopes 0\n"
            "# HELP torv_mcp_upstream_request_seconds Time of the requests to the management API.\n"
            "# TYPE torv_mcp_upstream_request_seconds histogram\n" +
                series("GET", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, "12.003") +
                series("POST", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "0.04") +
                series("other", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "0.001"));
}

}  // namespace
}  // namespace torv::tools
