// Whole-process figures of torv-mcp serving MCP over HTTP (--listen), each beside its reference
// measured in the same run, printed as one Markdown table with every goal's PASS or FAIL:
//   - a tools/call through one replica on a kept-alive connection against the same call over stdio;
//   - 50 concurrent clients through HAProxy and three replicas against the same load on the
//     generic OpenAPI bridge (bench/node) in its HTTP mode, both in front of one sandbox;
//   - the resident size of an idle replica, and after 1,000 distinct tokens made one call each.
// A missed goal is a figure, not a failure: the exit status is non-zero only when a figure could
// not be taken. `--quick` shortens every run (a smoke run; the figures are then rougher).

#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "child.h"
#include "e2e/harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using torv::base::JSON;
using torv::bench::Child;
using torv::bench::procStatusKB;
namespace e2e = torv::e2e;

constexpr const char* modernVersion = "2026-07-28";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void note(const std::string& what) { std::fprintf(stderr, "http_bench: %s\n", what.c_str()); }

struct Plan {
  int latencyCalls = 2000;   // sequential calls each way
  double loadSeconds = 10;   // each throughput run
  int clients = 50;          // concurrent clients of each throughput run
  int tokens = 1000;         // distinct tokens of the memory figure
};

Plan quickPlan() {
  Plan p;
  p.latencyCalls = 200;
  p.loadSeconds = 2;
  return p;
}

// ---- HTTP ----

// Reply is one HTTP answer.
struct Reply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  std::string sessionID;  // the Mcp-Session-Id header, if any
};

// Conn is one libcurl handle: one kept-alive connection, reused from request to request.
class Conn {
 public:
  // ca: the PEM file of the roots trusted for https URLs; empty for plain http.
  explicit Conn(const std::string& ca = "") : h_(curl_easy_init()) {
    if (!h_) throw std::runtime_error("curl_easy_init");
    if (!ca.empty()) curl_easy_setopt(h_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &reply_);
  }
  ~Conn() { curl_easy_cleanup(h_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Post sends `body` with `headers` (a Content-Type among them) and gives the answer.
  const Reply& Post(const std::string& url, curl_slist* headers, const std::string& body) {
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    return perform(url, headers);
  }

  const Reply& Get(const std::string& url, curl_slist* headers = nullptr) {
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return perform(url, headers);
  }

  const Reply& Delete(const std::string& url, curl_slist* headers = nullptr) {
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, "DELETE");
    const Reply& r = perform(url, headers);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, nullptr);
    return r;
  }

 private:
  const Reply& perform(const std::string& url, curl_slist* headers) {
    reply_ = Reply{};
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    reply_.rc = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &reply_.status);
    return reply_;
  }

  static size_t onBody(char* p, size_t, size_t n, void* to) {
    static_cast<Reply*>(to)->body.append(p, n);
    return n;
  }

  static size_t onHeader(char* p, size_t, size_t n, void* to) {
    auto* r = static_cast<Reply*>(to);
    std::string_view line(p, n);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    if (name == "content-type") r->contentType = value;
    if (name == "mcp-session-id") r->sessionID = value;
    return n;
  }

  CURL* h_;
  Reply reply_;
};

// Headers owns a curl header list.
class Headers {
 public:
  Headers() = default;
  explicit Headers(const std::vector<std::string>& lines) {
    for (const auto& l : lines) list_ = curl_slist_append(list_, l.c_str());
  }
  ~Headers() { curl_slist_free_all(list_); }
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// eventData gives the payloads of the "data:" lines of a text/event-stream text, in order.
std::vector<std::string> eventData(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      out.emplace_back(line);
    }
  }
  return out;
}

// answerOf is the JSON-RPC answer a POST carried: the body itself, or the event of the stream
// it opened that answers a request.
std::optional<JSON> answerOf(const Reply& r) {
  if (r.contentType.find("text/event-stream") != std::string::npos) {
    for (const auto& d : eventData(r.body)) {
      auto j = torv::base::ParseJSON(d);
      if (j && j->is_object() && (j->contains("result") || j->contains("error"))) return *j;
    }
    return std::nullopt;
  }
  auto j = torv::base::ParseJSON(r.body);
  if (!j) return std::nullopt;
  return *j;
}

// succeeded reports whether a tools/call answer is a result that is not a tool error.
bool succeeded(const std::optional<JSON>& answer) {
  if (!answer || !answer->is_object() || !answer->contains("result")) return false;
  const JSON& res = (*answer)["result"];
  return res.is_object() && !res.value("isError", false) && res.value("resultType", "complete") == "complete";
}

// ---- clients ----

// Call is one tools/call: the tool and its arguments.
struct Call {
  std::string tool;
  JSON args;
};

std::string modernCall(int id, const Call& call) {
  JSON meta = {{"io.modelcontextprotocol/protocolVersion", modernVersion},
               {"io.modelcontextprotocol/clientCapabilities", JSON::object()},
               {"io.modelcontextprotocol/clientInfo", {{"name", "http-bench"}, {"version", "1.0.0"}}}};
  return e2e::Rpc(id, "tools/call", {{"name", call.tool}, {"arguments", call.args}, {"_meta", meta}});
}

// Modern is a client of the 2026-07-28 era over HTTP: every request stands alone, with its
// bearer token and the headers that name the method and the tool.
class Modern {
 public:
  Modern(std::string url, const Call& call) : url_(std::move(url)), call_(call) {}

  // Do makes the call as `token`; false when it failed, with the reason in `why`.
  bool Do(int id, const std::string& token, std::string* why = nullptr) {
    Headers h({"Content-Type: application/json", "Accept: application/json, text/event-stream",
               fmt::format("MCP-Protocol-Version: {}", modernVersion), "Mcp-Method: tools/call",
               "Mcp-Name: " + call_.tool, "Authorization: Bearer " + token, "Expect:"});
    const Reply& r = conn_.Post(url_, h.get(), modernCall(id, call_));
    bool ok = r.rc == CURLE_OK && r.status == 200 && succeeded(answerOf(r));
    if (!ok && why) *why = fmt::format("HTTP {} ({}): {}", r.status, curl_easy_strerror(r.rc), r.body.substr(0, 300));
    return ok;
  }

 private:
  std::string url_;
  Call call_;
  Conn conn_;
};

// Bridge is a legacy client of the generic bridge: a session opened with initialize, the calls
// posted on one connection and their answers read from the session's event stream (GET), which
// is where that server sends them.
class Bridge {
 public:
  Bridge(std::string url, const Call& call, int idBase) : url_(std::move(url)), call_(call), nextID_(idBase) {}

  ~Bridge() {
    stop_ = true;
    if (!session_.empty()) {
      Headers h({"Mcp-Session-Id: " + session_});
      Conn().Delete(url_, h.get());
    }
    if (stream_.joinable()) stream_.join();
  }

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Open runs initialize and notifications/initialized and opens the event stream.
  void Open() {
    Headers h({"Content-Type: application/json", "Accept: application/json, text/event-stream", "Expect:"});
    std::string init = e2e::Rpc(nextID_++, "initialize",
                                {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", JSON::object()},
                                 {"clientInfo", {{"name", "http-bench"}, {"version", "1.0.0"}}}});
    const Reply& r = posts_.Post(url_, h.get(), init);
    if (r.rc != CURLE_OK || r.status != 200 || r.sessionID.empty()) {
      throw std::runtime_error(fmt::format("the bridge's initialize: HTTP {} {}", r.status, r.body.substr(0, 200)));
    }
    session_ = r.sessionID;
    headers_ = std::make_unique<Headers>(std::vector<std::string>{
        "Content-Type: application/json", "Accept: application/json, text/event-stream", "Mcp-Session-Id: " + session_,
        "Expect:"});
    posts_.Post(url_, headers_->get(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    stream_ = std::thread([this] { readStream(); });
    // The bridge sends the stream's headers with its first event only, so the stream is known
    // to be open once a call's answer came over it; answers posted before it was are lost.
    std::string why;
    for (int i = 0; i < 40; ++i) {
      if (Do(&why, 250ms)) return;
    }
    throw std::runtime_error("no answer came over the bridge's event stream: " + why);
  }

  bool Do(std::string* why = nullptr, std::chrono::milliseconds limit = 30s) {
    int id = nextID_++;
    std::string body = e2e::Rpc(id, "tools/call", {{"name", call_.tool}, {"arguments", call_.args}});
    const Reply& r = posts_.Post(url_, headers_->get(), body);
    if (r.rc != CURLE_OK || (r.status != 202 && r.status != 200)) {
      if (why) *why = fmt::format("HTTP {} ({}): {}", r.status, curl_easy_strerror(r.rc), r.body.substr(0, 300));
      return false;
    }
    if (r.status == 200) return succeeded(answerOf(r));
    std::unique_lock lock(mu_);
    bool arrived = cv_.wait_for(lock, limit, [&] { return answers_.count(id) > 0 || streamEnded_; });
    if (!arrived || answers_.count(id) == 0) {
      if (why) *why = "no answer on the event stream";
      return false;
    }
    bool ok = answers_[id];
    answers_.erase(id);
    if (!ok && why) *why = "a tool error";
    return ok;
  }

 private:
  void readStream() {
    CURL* h = curl_easy_init();
    Headers hs({"Accept: text/event-stream", "Mcp-Session-Id: " + session_});
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onStream);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(h);
    curl_easy_cleanup(h);
    std::lock_guard lock(mu_);
    streamEnded_ = true;
    cv_.notify_all();
  }

  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Bridge*>(self)->stop_ ? 1 : 0;
  }

  // onStream takes the stream's bytes; every complete event that answers a call is filed by
  // its id.
  static size_t onStream(char* p, size_t, size_t n, void* to) {
    auto* self = static_cast<Bridge*>(to);
    std::lock_guard lock(self->mu_);
    self->pending_.append(p, n);
    size_t end;
    while ((end = self->pending_.find("\n\n")) != std::string::npos) {
      for (const auto& d : eventData(std::string_view(self->pending_).substr(0, end))) {
        auto j = torv::base::ParseJSON(d);
        // ParseJSON reads every number as a double.
        if (j && j->is_object() && j->contains("id") && (*j)["id"].is_number()) {
          self->answers_[static_cast<int>((*j)["id"].get<double>())] = succeeded(*j);
        }
      }
      self->pending_.erase(0, end + 2);
    }
    self->cv_.notify_all();
    return n;
  }

  std::string url_;
  Call call_;
  int nextID_;
  std::string session_;
  Conn posts_;
  std::unique_ptr<Headers> headers_;
  std::thread stream_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::map<int, bool> answers_;
  bool streamEnded_ = false;
};

// ---- processes ----

// findProgram is the path of `name` on PATH or in the system directories, or empty.
std::string findProgram(const std::string& name) {
  std::string path = e2e::EnvPath("PATH");
  path += ":/usr/sbin:/usr/local/sbin:/usr/bin:/usr/local/bin";
  size_t at = 0;
  while (at <= path.size()) {
    size_t colon = path.find(':', at);
    std::string dir = path.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    at = colon == std::string::npos ? path.size() + 1 : colon + 1;
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// exited reports whether the process has ended (a zombie not yet waited for included).
bool exited(pid_t pid) {
  std::string stat = e2e::ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

// cpuSeconds is the processor time `pid` has used so far (user and system), or 0.
double cpuSeconds(pid_t pid) {
  std::string stat = e2e::ReadFile(fmt::format("/proc/{}/stat", pid));
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  // After the name: state, then 10 fields up to utime and stime (fields 14 and 15).
  std::vector<std::string> f;
  size_t at = paren + 2;
  while (at < stat.size() && f.size() < 13) {
    size_t sp = stat.find(' ', at);
    f.push_back(stat.substr(at, sp - at));
    at = sp == std::string::npos ? stat.size() : sp + 1;
  }
  if (f.size() < 13) return 0;
  return (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// selfCPUSeconds is the processor time of this process, every thread together.
double selfCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// childNamed is the child of this process running the program `comm`, or -1.
pid_t childNamed(const std::string& comm) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string children = e2e::ReadFile(task.path().string() + "/children");
    size_t at = 0;
    while (at < children.size()) {
      size_t sp = children.find(' ', at);
      pid_t pid = static_cast<pid_t>(std::strtol(children.c_str() + at, nullptr, 10));
      std::string name = e2e::ReadFile(fmt::format("/proc/{}/comm", pid));
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name == comm) return pid;
      at = sp == std::string::npos ? children.size() : sp + 1;
    }
  }
  return -1;
}

// Service is a server process of the bench, stopped with SIGTERM when it goes.
class Service {
 public:
  Service(std::string name, const std::vector<std::string>& argv, const e2e::Env& env, const std::string& dir)
      : name_(std::move(name)), errPath_(dir + "/" + name_ + ".err"), proc_(argv, env, errPath_) {}
  ~Service() {
    ::kill(proc_.Pid(), SIGTERM);
    proc_.Wait(10s);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t Pid() const { return proc_.Pid(); }
  int port = 0;  // where it listens

  // AwaitReady polls `url` until it answers 200; it throws when the process ends first or
  // nothing answers within 20 seconds, with the end of the process's standard error.
  void AwaitReady(const std::string& url) const {
    Conn c;
    auto until = Clock::now() + 20s;
    while (Clock::now() < until) {
      if (c.Get(url).status == 200) return;
      if (exited(proc_.Pid())) break;
      std::this_thread::sleep_for(20ms);
    }
    // A usage error is the first line, a failure the last: both ends of a long text.
    std::string err = proc_.Err();
    if (err.size() > 600) err = err.substr(0, 300) + " … " + err.substr(err.size() - 300);
    throw std::runtime_error(fmt::format("{} did not come up at {}: {}", name_, url, err));
  }

 private:
  std::string name_;
  std::string errPath_;
  mutable e2e::Process proc_;
};

// haproxyConfig is the deployment scripts/replicas makes: round robin per request, connections
// kept alive on both sides, a replica taken out when its /healthz stops answering 200, and what
// no replica took on (a failed connection, a 503 of a busy or draining replica) tried again on
// another. Its statistics page tells when every replica counts as up.
std::string haproxyConfig(int port, int statsPort, const std::vector<int>& replicas) {
  std::string cfg = fmt::format(
      "global\n"
      "  maxconn 4096\n"
      "defaults\n"
      "  mode http\n"
      "  timeout connect 2s\n"
      "  timeout client 80s\n"
      "  timeout server 80s\n"
      "  timeout http-request 10s\n"
      "  timeout http-keep-alive 10s\n"
      "  retries 2\n"
      "  retry-on conn-failure 503\n"
      "  option redispatch 1\n"
      "frontend mcp\n"
      "  bind 127.0.0.1:{}\n"
      "  default_backend replicas\n"
      "backend replicas\n"
      "  balance roundrobin\n"
      "  option httpchk GET /healthz\n"
      "  http-check expect status 200\n"
      "  default-server check inter 300ms fastinter 200ms downinter 500ms fall 2 rise 2\n"
      "  http-reuse safe\n",
      port);
  for (size_t i = 0; i < replicas.size(); ++i) cfg += fmt::format("  server r{} 127.0.0.1:{}\n", i + 1, replicas[i]);
  cfg += fmt::format("listen stats\n  bind 127.0.0.1:{}\n  stats enable\n  stats uri /stats\n", statsPort);
  return cfg;
}

// awaitAllUp waits until HAProxy's statistics count `n` replicas as up.
void awaitAllUp(int statsPort, size_t n) {
  Conn c;
  auto until = Clock::now() + 20s;
  while (Clock::now() < until) {
    const Reply& r = c.Get(fmt::format("http://127.0.0.1:{}/stats;csv", statsPort));
    size_t up = 0;
    for (size_t at = r.body.find("\nreplicas,r"); at != std::string::npos; at = r.body.find("\nreplicas,r", at + 1)) {
      size_t nl = r.body.find('\n', at + 1);
      if (r.body.substr(at, nl - at).find(",UP,") != std::string::npos) ++up;
    }
    if (up == n) return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("HAProxy did not count every replica as up");
}

// ---- load ----

using Caller = std::function<bool(std::string* why)>;

// Watched is a group of processes whose processor time a run reports per call.
struct Watched {
  std::string name;
  std::vector<pid_t> pids;
};

// Load is what a run gave: calls answered successfully per second and their latencies; failed
// calls (an overload answer, a time-out) are counted apart and left out of both. `cpu` is the
// processor time per successful call of each watched group, and of the bench's clients last.
struct Load {
  double rate = 0;
  double p50 = 0, p99 = 0;
  long calls = 0, errors = 0;
  std::string firstError;
  std::vector<std::pair<std::string, double>> cpu;
};

// runLoad runs every caller on a thread of its own, all at once, for `seconds`: each makes a
// few calls first (connections, caches), then calls back to back until the time is up.
Load runLoad(const std::vector<Caller>& callers, double seconds, const std::vector<Watched>& watched = {}) {
  auto groupCPU = [&] {
    std::vector<double> v;
    for (const auto& w : watched) {
      double sum = 0;
      for (pid_t p : w.pids) sum += cpuSeconds(p);
      v.push_back(sum);
    }
    v.push_back(selfCPUSeconds());
    return v;
  };
  std::mutex mu;
  std::vector<double> latencies;
  Load out;
  std::atomic<int> warmed{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline;
  std::vector<std::thread> threads;
  for (const auto& call : callers) {
    threads.emplace_back([&, call] {
      std::string why;
      for (int i = 0; i < 3; ++i) call(&why);
      ++warmed;
      while (!go) std::this_thread::sleep_for(1ms);
      std::vector<double> mine;
      long errors = 0;
      std::string firstError;
      while (Clock::now() < deadline) {
        auto t0 = Clock::now();
        if (call(&why)) {
          mine.push_back(secondsSince(t0));
        } else {
          ++errors;
          if (firstError.empty()) firstError = why;
        }
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
      out.errors += errors;
      if (out.firstError.empty()) out.firstError = firstError;
    });
  }
  while (warmed < static_cast<int>(callers.size())) std::this_thread::sleep_for(5ms);
  const std::vector<double> cpu0 = groupCPU();
  auto t0 = Clock::now();
  deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go = true;
  for (auto& t : threads) t.join();
  double took = secondsSince(t0);
  const std::vector<double> cpu1 = groupCPU();
  out.calls = static_cast<long>(latencies.size());
  if (out.calls == 0) throw std::runtime_error(fmt::format("no call succeeded; the first error: {}", out.firstError));
  out.rate = static_cast<double>(out.calls) / took;
  for (size_t i = 0; i < cpu0.size(); ++i) {
    out.cpu.emplace_back(i < watched.size() ? watched[i].name : "the bench's clients",
                         (cpu1[i] - cpu0[i]) / static_cast<double>(out.calls));
  }
  out.p50 = percentile(latencies, 0.5);
  out.p99 = percentile(latencies, 0.99);
  return out;
}

// ---- the table ----

struct Row {
  std::string figure, value, reference, ratio, goal, met;
};

std::string us(double s) { return fmt::format("{:.0f} µs", s * 1e6); }
std::string ms(double s) { return fmt::format("{:.1f} ms", s * 1e3); }
std::string mb(double v) { return fmt::format("{:.1f} MB", v); }
std::string perSec(double v) { return fmt::format("{:.0f}/s", v); }
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "—"; }
std::string passFail(bool ok) { return ok ? "PASS" : "**FAIL**"; }
double megabytes(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

// ---- the figures ----

struct Setup {
  const Plan& plan;
  e2e::TempDir& tmp;
  const e2e::Sandbox& sb;
  std::string mcp;    // the torv-mcp binary
  e2e::Env env;       // torv-mcp's environment (server, plane, CA, the start-up token)
  std::string token;  // the callers' token
  Call getUser;       // torv-mcp's tool call
  Call bridgeGetUser; // the bridge's tool for the same route
};

// freePort is a loopback port nothing listens on, never one it gave before in this run.
int freePort() {
  static std::set<int> given;
  for (;;) {
    int p = e2e::DeadPort();
    if (given.insert(p).second) return p;
  }
}

std::string listenURL(int port) { return fmt::format("http://127.0.0.1:{}", port); }

std::unique_ptr<Service> startReplica(const Setup& s, const std::string& name, std::vector<std::string> extra = {}) {
  int port = freePort();
  std::vector<std::string> argv = {s.mcp, "--listen", fmt::format("127.0.0.1:{}", port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto svc = std::make_unique<Service>(name, argv, s.env, s.tmp.Path());
  svc->AwaitReady(listenURL(port) + "/healthz");
  svc->port = port;
  return svc;
}

// latency: the same get_user call, one at a time, over stdio and through one replica on a
// kept-alive connection, the two taken in turns so that both see the same moments of a shared
// machine. Both speak the 2026-07-28 era: the request bytes are the same.
void latency(const Setup& s, std::vector<Row>& rows) {
  note("latency: stdio against one replica");
  auto replica = startReplica(s, "latency-replica");
  Child stdio({s.mcp}, s.env, s.tmp.Path() + "/stdio.err");
  Modern http(listenURL(replica->port) + "/mcp", s.getUser);
  int id = 1;
  std::string why;
  int stdioErrors = 0, httpErrors = 0;
  auto viaStdio = [&] {
    stdio.Send(modernCall(id++, s.getUser));
    if (!succeeded(torv::base::ParseJSON(stdio.Answer()).value_or(JSON()))) ++stdioErrors;
  };
  auto viaHTTP = [&] {
    if (!http.Do(id++, s.token, &why)) ++httpErrors;
  };
  for (int i = 0; i < 50; ++i) {
    viaStdio();
    viaHTTP();
  }
  std::vector<double> tStdio, tHTTP;
  const double cpuStdio0 = cpuSeconds(stdio.Pid()), cpuHTTP0 = cpuSeconds(replica->Pid());
  for (int i = 0; i < s.plan.latencyCalls; ++i) {
    auto t0 = Clock::now();
    viaStdio();
    tStdio.push_back(secondsSince(t0));
    t0 = Clock::now();
    viaHTTP();
    tHTTP.push_back(secondsSince(t0));
  }
  const double n = s.plan.latencyCalls;
  const double cpuStdio = (cpuSeconds(stdio.Pid()) - cpuStdio0) / n, cpuHTTP = (cpuSeconds(replica->Pid()) - cpuHTTP0) / n;
  if (stdioErrors) note(fmt::format("{} get_user calls over stdio failed", stdioErrors));
  if (httpErrors) note(fmt::format("{} get_user calls over HTTP failed, the first: {}", httpErrors, why));
  if (stdioErrors || httpErrors) throw std::runtime_error("the latency calls did not all succeed");
  for (double p : {0.5, 0.99}) {
    double h = percentile(tHTTP, p), o = percentile(tStdio, p);
    rows.push_back({fmt::format("`get_user` through one replica, HTTP keep-alive, {}", p == 0.5 ? "median" : "p99"),
                    us(h), "the same call over stdio " + us(o), ratio(h, o), "≤ 1.5 × stdio", passFail(h <= 1.5 * o)});
  }
  rows.push_back({"`get_user` one at a time: torv-mcp's processor time per call, HTTP", us(cpuHTTP),
                  "over stdio " + us(cpuStdio), ratio(cpuHTTP, cpuStdio), "—", "—"});
}

// throughput: `clients` modern clients through HAProxy in front of three replicas, then the same
// load on the bridge; both reach the same sandbox with the same token.
struct Throughput {
  std::optional<Load> torv, bridge;
  std::optional<Load> direct;  // the sandbox alone: the ceiling of both on this machine
};

Load torvLoad(const Setup& s) {
  note(fmt::format("throughput: {} clients through HAProxy and three replicas", s.plan.clients));
  std::string haproxy = findProgram("haproxy");
  if (haproxy.empty()) throw std::runtime_error("haproxy is not installed (scripts/setup installs it)");
  std::vector<std::unique_ptr<Service>> replicas;
  std::vector<int> ports;
  for (int i = 1; i <= 3; ++i) {
    replicas.push_back(startReplica(s, fmt::format("replica{}", i)));
    ports.push_back(replicas.back()->port);
  }
  int port = freePort(), statsPort = freePort();
  std::string cfg = s.tmp.Path() + "/haproxy.cfg";
  e2e::WriteFileAtomic(cfg, haproxyConfig(port, statsPort, ports));
  Service lb("haproxy", {haproxy, "-db", "-f", cfg}, {{"PATH", "/usr/bin:/bin"}}, s.tmp.Path());
  lb.AwaitReady(fmt::format("http://127.0.0.1:{}/stats", statsPort));
  awaitAllUp(statsPort, replicas.size());

  std::vector<std::unique_ptr<Modern>> clients;
  std::vector<Caller> callers;
  std::atomic<int> ids{1};
  for (int i = 0; i < s.plan.clients; ++i) {
    clients.push_back(std::make_unique<Modern>(listenURL(port) + "/mcp", s.getUser));
    Modern* c = clients.back().get();
    callers.push_back([c, &ids, &s](std::string* why) { return c->Do(ids++, s.token, why); });
  }
  Watched reps{"replicas", {}};
  for (const auto& r : replicas) reps.pids.push_back(r->Pid());
  return runLoad(callers, s.plan.loadSeconds, {reps, {"HAProxy", {lb.Pid()}}, {"sandbox", {childNamed("torv-sandbox")}}});
}

Load bridgeLoad(const Setup& s, const std::string& bridgeDir, const std::string& openapi) {
  note(fmt::format("throughput: {} clients on the generic bridge", s.plan.clients));
  std::string node = findProgram("node");
  std::string script = bridgeDir + "/node_modules/@ivotoby/openapi-mcp-server/bin/mcp-server.js";
  if (node.empty()) throw std::runtime_error("node is not installed");
  if (::access(script.c_str(), R_OK) != 0) {
    throw std::runtime_error("the bridge is not installed: run `npm ci` in " + bridgeDir);
  }
  int port = freePort();
  // The token goes in the environment, not on the command line where `ps` shows it.
  e2e::Env env = {{"PATH", "/usr/bin:/bin"},
                  {"NODE_EXTRA_CA_CERTS", s.sb.CA()},
                  {"API_HEADERS", "Authorization:Bearer " + s.token}};
  Service bridge("bridge",
                 {node, script, "--api-base-url", s.sb.URL() + "/api/v1", "--openapi-spec", openapi, "--transport",
                  "http", "--host", "127.0.0.1", "--port", std::to_string(port), "--verbose", "false"},
                 env, s.tmp.Path());
  bridge.AwaitReady(listenURL(port) + "/health");
  std::vector<std::unique_ptr<Bridge>> clients;
  std::vector<Caller> callers;
  for (int i = 0; i < s.plan.clients; ++i) {
    // The bridge files answers by their id across all sessions: each client has its own range.
    clients.push_back(std::make_unique<Bridge>(listenURL(port) + "/mcp", s.bridgeGetUser, (i + 1) * 10'000'000));
    clients.back()->Open();
    Bridge* c = clients.back().get();
    callers.push_back([c](std::string* why) { return c->Do(why); });
  }
  Load l = runLoad(callers, s.plan.loadSeconds, {{"bridge", {bridge.Pid()}}, {"sandbox", {childNamed("torv-sandbox")}}});
  clients.clear();
  return l;
}

// directLoad is the same load straight on the sandbox's route, each client a kept-alive libcurl
// handle: what the sandbox itself answers on this machine bounds what either server can.
Load directLoad(const Setup& s, const std::string& user) {
  note(fmt::format("throughput: {} clients straight on the sandbox", s.plan.clients));
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<Caller> callers;
  auto headers = std::make_shared<Headers>(std::vector<std::string>{"Authorization: Bearer " + s.token, "Accept: application/json"});
  const std::string url = s.sb.URL() + "/api/v1/adm/users/" + user;
  for (int i = 0; i < s.plan.clients; ++i) {
    conns.push_back(std::make_unique<Conn>(s.sb.CA()));
    Conn* c = conns.back().get();
    callers.push_back([c, headers, url](std::string* why) {
      const Reply& r = c->Get(url, headers->get());
      if (r.status != 200 && why) *why = fmt::format("HTTP {} ({})", r.status, curl_easy_strerror(r.rc));
      return r.status == 200;
    });
  }
  return runLoad(callers, s.plan.loadSeconds, {{"sandbox", {childNamed("torv-sandbox")}}});
}

void throughputRows(const Setup& s, const Throughput& t, std::vector<Row>& rows) {
  auto loadText = [](const Load& l) { return fmt::format("{} (p99 {})", perSec(l.rate), ms(l.p99)); };
  for (const auto* l : {&t.torv, &t.bridge}) {
    if (*l && (*l)->errors) {
      note(fmt::format("{} calls failed under load ({}, beside {} that succeeded), the first: {}", (*l)->errors,
                       l == &t.torv ? "torv-mcp" : "the bridge", (*l)->calls, (*l)->firstError));
    }
  }
  const std::string what = fmt::format("{} concurrent clients, `get_user`", s.plan.clients);
  if (t.torv && t.bridge) {
    const Load &a = *t.torv, &b = *t.bridge;
    auto failed = [](const Load& l) { return l.errors ? fmt::format(", {} failed", l.errors) : std::string(); };
    rows.push_back({what + ": calls/s, torv-mcp ×3 behind HAProxy", perSec(a.rate) + failed(a),
                    "the bridge " + perSec(b.rate) + failed(b), ratio(a.rate, b.rate), "≥ 10 × the bridge",
                    passFail(a.rate >= 10 * b.rate)});
    rows.push_back({what + ": p99", ms(a.p99), "the bridge " + ms(b.p99), ratio(a.p99, b.p99), "< the bridge",
                    passFail(a.p99 < b.p99)});
    rows.push_back({what + ": median", ms(a.p50), "the bridge " + ms(b.p50), ratio(a.p50, b.p50), "—", "—"});
    // Where the processor time of a call goes: the two cores are what every process shares.
    auto cpuText = [](const Load& l) {
      std::string out;
      double total = 0;
      for (const auto& [name, sec] : l.cpu) {
        out += fmt::format("{}{} {:.0f}", out.empty() ? "" : ", ", name, sec * 1e6);
        total += sec;
      }
      return fmt::format("{:.0f} µs ({})", total * 1e6, out);
    };
    double ta = 0, tb = 0;
    for (const auto& c : a.cpu) ta += c.second;
    for (const auto& c : b.cpu) tb += c.second;
    rows.push_back({what + ": processor time per call, all processes", cpuText(a), "the bridge " + cpuText(b),
                    ratio(ta, tb), "—", "—"});
  } else if (t.torv) {
    rows.push_back({what + ": torv-mcp ×3 behind HAProxy", loadText(*t.torv), "the bridge did not run", "—",
                    "≥ 10 × the bridge", "not measured"});
  } else if (t.bridge) {
    rows.push_back({what + ": the bridge alone", loadText(*t.bridge), "torv-mcp did not run", "—", "—", "not measured"});
  }
  if (t.direct) {
    double cpu = 0;
    for (const auto& c : t.direct->cpu) cpu += c.second;
    rows.push_back({fmt::format("{} concurrent clients straight on the sandbox's route (libcurl, kept alive)", s.plan.clients),
                    loadText(*t.direct) + fmt::format(", {:.0f} µs processor time per call", cpu * 1e6),
                    "the ceiling of both servers here", "—", "—", "—"});
  }
}

// tokensJSON is tokens.json with `n` more Admin tokens that may read users, each of its own
// owner; `out` gets their values.
std::string tokensJSON(const std::string& current, int n, std::vector<std::string>& out) {
  auto doc = torv::base::ParseJSON(current);
  if (!doc || !doc->contains("tokens")) throw std::runtime_error("the sandbox's tokens.json is not readable");
  for (int i = 0; i < n; ++i) {
    std::string token = fmt::format("tvat_bench{:035d}", i);
    out.push_back(token);
    (*doc)["tokens"].push_back({{"token", token},
                                {"tokenId", fmt::format("tok_bench{:06d}", i)},
                                {"name", fmt::format("bench-{}", i)},
                                {"plane", "admin"},
                                {"vsite", "main"},
                                {"owner", fmt::format("bench-owner-{}", i)},
                                {"readOnly", false},
                                {"view", JSON::array({"Users"})},
                                {"edit", JSON::array()},
                                {"serviceActions", false},
                                {"expiresAt", "2099-01-01T00:00:00Z"}});
  }
  return *torv::base::EncodeJSON(*doc);
}

// memory: the resident size of a replica that has started and answered nothing, and after
// `tokens` distinct tokens have made one call each (so that each has its scope cached).
void memory(const Setup& s, std::vector<Row>& rows) {
  note(fmt::format("memory: an idle replica, then {} distinct tokens", s.plan.tokens));
  const std::string path = s.sb.Dir() + "/state/tokens.json";
  std::vector<std::string> tokens;
  e2e::WriteFileAtomic(path, tokensJSON(e2e::ReadFile(path), s.plan.tokens, tokens));
  {
    // The sandbox reads the file again on its next request.
    Conn c(s.sb.CA());
    Headers h({"Authorization: Bearer " + tokens.back()});
    auto until = Clock::now() + 10s;
    while (c.Get(s.sb.URL() + "/api/v1/adm/automation-tokens/self", h.get()).status != 200) {
      if (Clock::now() > until) throw std::runtime_error("the sandbox did not take the bench's tokens");
      std::this_thread::sleep_for(50ms);
    }
  }
  auto replica = startReplica(s, "memory-replica", {"--metrics"});
  std::this_thread::sleep_for(300ms);
  const double idle = megabytes(procStatusKB(replica->Pid(), "VmRSS"));
  const double idleAnon = megabytes(procStatusKB(replica->Pid(), "RssAnon"));
  const double idleFile = megabytes(procStatusKB(replica->Pid(), "RssFile"));
  Modern m(listenURL(replica->port) + "/mcp", s.getUser);
  int errors = 0;
  std::string why;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (!m.Do(static_cast<int>(i) + 1, tokens[i], &why)) ++errors;
  }
  if (errors) {
    throw std::runtime_error(fmt::format("{} of the {} tokens' calls failed, the first: {}", errors, tokens.size(), why));
  }
  std::this_thread::sleep_for(300ms);
  const double after = megabytes(procStatusKB(replica->Pid(), "VmRSS"));
  // That every token's scope is held is the replica's own count (its metrics).
  std::string cached = "not in its metrics";
  {
    Conn c;
    const Reply& r = c.Get(listenURL(replica->port) + "/metrics");
    constexpr std::string_view gauge = "\ntorv_mcp_cached_scopes ";
    if (size_t at = r.body.find(gauge); r.status == 200 && at != std::string::npos) {
      size_t end = r.body.find('\n', at + gauge.size());
      cached = r.body.substr(at + gauge.size(), end == std::string::npos ? std::string::npos : end - at - gauge.size());
    }
  }
  // Mapped files are mostly shared libraries, shared with every other process using them.
  rows.push_back({"RSS of an idle replica (started, nothing asked)",
                  fmt::format("{} (anon {:.1f}, files {:.1f})", mb(idle), idleAnon, idleFile), "—", "—", "≤ 20 MB",
                  passFail(idle <= 20)});
  rows.push_back({fmt::format("RSS after {} distinct tokens made one call each (scopes cached: {})", tokens.size(),
                              cached),
                  mb(after),
                  "idle " + mb(idle) + fmt::format(" (+{:.1f} MB)", after - idle), ratio(after, idle), "≤ idle + 10 MB",
                  passFail(after - idle <= 10)});
}

// firstUser is the id of a user the sandbox lists.
std::string firstUser(const e2e::Sandbox& sb, const std::string& token) {
  Conn c(sb.CA());
  Headers h({"Authorization: Bearer " + token, "Accept: application/json"});
  const Reply& r = c.Get(sb.URL() + "/api/v1/adm/users?limit=1", h.get());
  auto j = torv::base::ParseJSON(r.body);
  if (r.status != 200 || !j || !j->is_array() || j->empty() || !(*j)[0].contains("id")) {
    throw std::runtime_error(fmt::format("the sandbox lists no user (HTTP {})", r.status));
  }
  return (*j)[0]["id"].get<std::string>();
}

int run(const Plan& plan) {
  e2e::TempDir tmp;
  e2e::Sandbox sb({"--quiet"});
  const std::string token = sb.Token("adm-full");
  const std::string user = firstUser(sb, token);
  Setup s{plan,
          tmp,
          sb,
          e2e::Binary("TORV_MCP_BIN"),
          e2e::AdapterEnv(sb, "adm-full"),
          token,
          {"get_user", {{"id", user}}},
          {"get-usr", {{"id", user}}}};

  std::vector<Row> rows;
  std::vector<std::string> missing;
  // Each figure is taken on its own: one that cannot be taken is named and the others go on.
  auto attempt = [&](const std::string& what, auto f) {
    try {
      f();
    } catch (const std::exception& e) {
      note(what + " could not be measured: " + e.what());
      missing.push_back(what);
    }
  };
  attempt("latency", [&] { latency(s, rows); });
  Throughput t;
  attempt("torv-mcp throughput", [&] { t.torv = torvLoad(s); });
  attempt("bridge throughput", [&] { t.bridge = bridgeLoad(s, BENCH_NODE_DIR, OPENAPI_PATH); });
  attempt("the sandbox's own throughput", [&] { t.direct = directLoad(s, user); });
  throughputRows(s, t, rows);
  attempt("memory", [&] { memory(s, rows); });

  std::printf("| figure | value | reference | ratio | goal | result |\n|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.reference.c_str(),
                r.ratio.c_str(), r.goal.c_str(), r.met.c_str());
  }
  std::printf(
      "\n%d sequential calls each way (latency, taken in turns); %d clients for %.0f s on each server "
      "(throughput, after 3 calls each to warm up); %d tokens (memory).\n",
      plan.latencyCalls, plan.clients, plan.loadSeconds, plan.tokens);
  if (!missing.empty()) {
    std::printf("Not measured: ");
    for (size_t i = 0; i < missing.size(); ++i) std::printf("%s%s", i ? ", " : "", missing[i].c_str());
    std::printf(" (see the lines above).\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Plan plan;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      plan = quickPlan();
    } else {
      std::fprintf(stderr, "usage: http_bench [--quick]\n");
      return 2;
    }
  }
  // The programs under test are the ones built beside this one, unless these variables
  // (which the harness reads) name others.
  ::setenv("TORV_MCP_BIN", TORV_MCP_PATH, 0);
  ::setenv("TORV_SANDBOX_BIN", TORV_SANDBOX_PATH, 0);
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int rc = 1;
  try {
    rc = run(plan);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_bench: %s\n", e.what());
  }
  curl_global_cleanup();
  return rc;
}
