// What the REST client costs per small GET on a kept-alive loopback HTTPS connection,
// beside the same request made with a bare libcurl handle. BM_DoVersusBareCurl reports the
// medians of both (microseconds) and their ratio as counters. BM_WriteVersusRead reports
// what a write pays for its connection of its own (never replayed) against a read on the
// kept-alive connection: the cost per confirmed write.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "client/client.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

torv::testsupport::TestServer& server() {
  static torv::testsupport::TestServer s;
  return s;
}

std::shared_ptr<const torv::client::Client> client() {
  static auto c = torv::client::New(server().URL(), "bench-token", "torv-mcp/1.0.0",
                                    torv::testsupport::SharedPKI().CAFile(), false, std::chrono::seconds(10));
  return c ? *c : nullptr;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// BareCurl is the baseline: one easy handle, kept between requests, set up as the client
// sets up its own (TLS 1.2, the test authority, HTTP/1.1, the same headers).
class BareCurl {
 public:
  BareCurl() : easy_(curl_easy_init()) {
    url_ = server().URL() + "/api/v1/adm/users/self";
    for (const char* h : {"Authorization: Bearer bench-token", "Accept: application/json",
                          "User-Agent: torv-mcp/1.0.0", "Expect:"}) {
      headers_ = curl_slist_append(headers_, h);
    }
  }
  ~BareCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  bool Get() {
    body_.clear();
    curl_easy_reset(easy_);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy_, CURLOPT_CAINFO, torv::testsupport::SharedPKI().CAFile().c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    long status = 0;
    bool ok = curl_easy_perform(easy_) == CURLE_OK;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return ok && status == 200;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string body_;
};

bool doGet() {
  auto r = client()->Do(torv::base::Context::Background(), "GET", "/adm/users/self", {});
  return !r.err && r.response && r.response->Status == 200;
}

void BM_DoGet(benchmark::State& state) {
  if (!client()) {
    state.SkipWithError("client not built");
    return;
  }
  doGet();  // open the connection outside the measurement
  for (auto _ : state) {
    if (!doGet()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_DoGet)->Unit(benchmark::kMicrosecond);

void BM_BareCurlGet(benchmark::State& state) {
  BareCurl curl;
  curl.Get();
  for (auto _ : state) {
    if (!curl.Get()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond);

double medianMicros(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Alternating the two requests puts both under the same machine load.
void BM_DoVersusBareCurl(benchmark::State& state) {
  if (!client()) {
    state.SkipWithError("client not built");
    return;
  }
  BareCurl curl;
  curl.Get();
  doGet();
  std::vector<double> viaDo, bare;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = doGet();
    auto t1 = Clock::now();
    ok = curl.Get() && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("request failed");
    viaDo.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double d = medianMicros(viaDo), b = medianMicros(bare);
  state.counters["do_median_us"] = d;
  state.counters["curl_median_us"] = b;
  state.counters["ratio"] = b > 0 ? d / b : 0;
}
BENCHMARK(BM_DoVersusBareCurl)->Unit(benchmark::kMicrosecond);

bool doWrite() {
  torv::client::RequestOptions o;
  o.Body = torv::base::JSON{{"read", true}};
  auto r = client()->Do(torv::base::Context::Background(), "PATCH", "/adm/notifications/1/ack", std::move(o));
  return !r.err && r.response && r.response->Status == 200;
}

void BM_DoWrite(benchmark::State& state) {
  if (!client()) {
    state.SkipWithError("client not built");
    return;
  }
  doGet();
  for (auto _ : state) {
    if (!doWrite()) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_DoWrite)->Unit(benchmark::kMicrosecond);

// Alternating a write (fresh connection, TCP and TLS handshake) with a read (kept-alive
// connection) under the same load; "fresh_cost_us" is the difference of the medians.
void BM_WriteVersusRead(benchmark::State& state) {
  if (!client()) {
    state.SkipWithError("client not built");
    return;
  }
  doGet();
  std::vector<double> writes, reads;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = doWrite();
    auto t1 = Clock::now();
    ok = doGet() && ok;
    auto t2 = Clock::now();
    if (!ok) state.SkipWithError("request failed");
    writes.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    reads.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double w = medianMicros(writes), r = medianMicros(reads);
  state.counters["write_median_us"] = w;
  state.counters["read_median_us"] = r;
  state.counters["fresh_cost_us"] = w - r;
}
BENCHMARK(BM_WriteVersusRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
