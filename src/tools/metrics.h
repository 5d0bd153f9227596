#pragma once

// The tools side of GET /metrics on a listening server: the cached scopes and the time of
// the requests to the management API. No label carries a token, an owner, an argument or a
// path: the method is the only label.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/client.h"
#include "tools/callers.h"

namespace torv::tools {

// UpstreamMetrics is a histogram of the requests to the management API by HTTP method,
// with buckets from 5 ms to 10 s. Thread-safe, without locks.
class UpstreamMetrics {
 public:
  static constexpr std::array<double, 11> Buckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  static constexpr std::array<std::string_view, 7> Methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "other"};

  // now is the clock MeasuredClient reads.
  explicit UpstreamMetrics(std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  });
  // Observe counts one request of `method` (any other than Methods' counts as "other")
  // that took `took`.
  void Observe(std::string_view method, std::chrono::nanoseconds took);
  // Text is the histogram torv_mcp_upstream_request_seconds in the Prometheus text format,
  // one series per method seen so far.
  std::string Text() const;
  std::chrono::steady_clock::time_point Now() const { return now_(); }

 private:
  struct series {
    std::array<std::atomic<uint64_t>, Buckets.size() + 1> counts{};  // per bucket, the last past 10 s
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> nanos{0};
  };
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::array<series, Methods.size()> series_;
};

// MeasuredClient wraps `inner` so that every Do is timed into `metrics`.
std::shared_ptr<const client::Client> MeasuredClient(std::shared_ptr<const client::Client> inner,
                                                     std::shared_ptr<UpstreamMetrics> metrics);

// MetricsText is the Prometheus text of the tools side: the gauge torv_mcp_cached_scopes
// and the histogram of `upstream`; for mcp::HTTPOptions::metricsExtra.
std::string MetricsText(const Callers& callers, const UpstreamMetrics& upstream);

}  // namespace torv::tools
