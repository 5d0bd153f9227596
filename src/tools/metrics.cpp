#include "tools/metrics.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace torv::tools {

namespace {

class measuredClient final : public client::Client {
 public:
  measuredClient(std::shared_ptr<const client::Client> inner, std::shared_ptr<UpstreamMetrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}

  client::DoResult Do(const base::Context& ctx, std::string_view method, std::string_view path,
                      client::RequestOptions options) const override {
    const auto start = metrics_->Now();
    client::DoResult res = inner_->Do(ctx, method, path, std::move(options));
    metrics_->Observe(method, metrics_->Now() - start);
    return res;
  }

 private:
  std::shared_ptr<const client::Client> inner_;
  std::shared_ptr<UpstreamMetrics> metrics_;
};

// seconds writes a bound or a sum the way Prometheus reads it back.
std::string seconds(double s) { return fmt::format("{}", s); }

}  // namespace

UpstreamMetrics::UpstreamMetrics(std::function<std::chrono::steady_clock::time_point()> now) : now_(std::move(now)) {}

void UpstreamMetrics::Observe(std::string_view method, std::chrono::nanoseconds took) {
  auto m = std::ranges::find(Methods, method);
  if (m == Methods.end()) m = Methods.end() - 1;
  series& s = series_[static_cast<size_t>(m - Methods.begin())];
  const double secs = std::chrono::duration<double>(took).count();
  const auto bucket = std::ranges::lower_bound(Buckets, secs);  // the first bound >= secs
  s.counts[static_cast<size_t>(bucket - Buckets.begin())].fetch_add(1, std::memory_order_relaxed);
  s.nanos.fetch_add(static_cast<uint64_t>(std::max<int64_t>(took.count(), 0)), std::memory_order_relaxed);
  s.count.fetch_add(1, std::memory_order_relaxed);
}

std::string UpstreamMetrics::Text() const {
  std::string out =
      "# HELP torv_mcp_upstream_request_seconds Time of the requests to the management API.\n"
      "# TYPE torv_mcp_upstream_request_seconds histogram\n";
  for (size_t i = 0; i < Methods.size(); ++i) {
    const series& s = series_[i];
    if (s.count.load(std::memory_order_relaxed) == 0) continue;
    const std::string_view method = Methods[i];
    uint64_t cumulative = 0;
    for (size_t b = 0; b <= Buckets.size(); ++b) {
      cumulative += s.counts[b].load(std::memory_order_relaxed);
      const std::string le = b < Buckets.size() ? seconds(Buckets[b]) : "+Inf";
      out += fmt::format("torv_mcp_upstream_request_seconds_bucket{{method=\"{}\",le=\"{}\"}} {}\n", method, le,
                         cumulative);
    }
    out += fmt::format("torv_mcp_upstream_request_seconds_sum{{method=\"{}\"}} {}\n", method,
                       seconds(static_cast<double>(s.nanos.load(std::memory_order_relaxed)) / 1e9));
    // The count is the +Inf bucket's, so a scrape during an Observe stays consistent.
    out += fmt::format("torv_mcp_upstream_request_seconds_count{{method=\"{}\"}} {}\n", method, cumulative);
  }
  return out;
}

std::shared_ptr<const client::Client> MeasuredClient(std::shared_ptr<const client::Client> inner,
                                                     std::shared_ptr<UpstreamMetrics> metrics) {
  return std::make_shared<const measuredClient>(std::move(inner), std::move(metrics));
}

std::string MetricsText(const Callers& callers, const UpstreamMetrics& upstream) {
  std::string out =
      "# HELP torv_mcp_cached_scopes Tokens whose scope this replica holds.\n"
      "# TYPE torv_mcp_cached_scopes gauge\n";
  out += fmt::format("torv_mcp_cached_scopes {}\n", callers.Cached());
  return out + upstream.Text();
}

}  // namespace torv::tools
