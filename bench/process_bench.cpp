// Whole-process figures of torv-mcp against torv-sandbox on loopback, each beside a reference
// measured in the same run, printed as one Markdown table. `--quick` runs fewer repetitions
// (for a smoke run); the figures are then rougher.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "child.h"
#include "e2e/harness.h"
#include "loglib/loglib.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using torv::base::JSON;
namespace e2e = torv::e2e;
using torv::bench::Child;
using torv::bench::procStatusKB;
namespace loglib = torv::loglib;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Repetitions and sizes; --quick shrinks them all.
struct Plan {
  int spawns = 20;            // --check runs, initialize runs and /bin/true spawns
  int latencyCalls = 2000;    // sequential calls of each probed tool, each way
  int throughputRuns = 5;     // runs per concurrency level, each way
  int throughputCalls = 1000; // calls per throughput run
  int bigRuns = 5;            // 32 MiB answers of each shape, each way
  int rssStarts = 5;          // adapters started for the RSS after start
  int soakCalls = 10000;      // get_user calls per soak round (two rounds)
  int logRuns = 5;            // runs per log destination, each way
  int logEntries = 100000;    // entries per log run
};

Plan quickPlan() {
  Plan p;
  p.spawns = 3;
  p.latencyCalls = 200;
  p.throughputRuns = 1;
  p.throughputCalls = 200;
  p.bigRuns = 1;
  p.rssStarts = 1;
  p.soakCalls = 1000;
  p.logRuns = 1;
  p.logEntries = 10000;
  return p;
}

double megabytes(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

std::string initializeLine() {
  return e2e::Rpc(1, "initialize",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", JSON::object()},
                   {"clientInfo", {{"name", "process-bench"}, {"version", "1.0.0"}}}});
}

// handshake runs initialize and tools/list on a fresh adapter; false when either failed.
// `tools` gets the number of tools listed.
bool handshake(Child& c, size_t* tools = nullptr) {
  c.Send(initializeLine());
  if (c.Answer().find("\"result\"") == std::string::npos) return false;
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.Send(e2e::Rpc(2, "tools/list", JSON::object()));
  auto listed = torv::base::ParseJSON(c.Answer());
  if (!listed || !listed->contains("result")) return false;
  if (tools) *tools = (*listed)["result"].value("tools", JSON::array()).size();
  return true;
}

// listBytes runs initialize and tools/list and gives the size of the tools/list answer line
// in bytes (what the host hands to the model) and the number of tools; 0 on failure.
size_t listBytes(Child& c, size_t* tools) {
  c.Send(initializeLine());
  if (c.Answer().find("\"result\"") == std::string::npos) return 0;
  c.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  c.Send(e2e::Rpc(2, "tools/list", JSON::object()));
  std::string line = c.Answer();
  auto listed = torv::base::ParseJSON(line);
  if (!listed || !listed->contains("result")) return 0;
  *tools = (*listed)["result"].value("tools", JSON::array()).size();
  return line.size();
}

std::string getUserCall(int id, const std::string& user) {
  return e2e::Rpc(id, "tools/call", {{"name", "get_user"}, {"arguments", {{"id", user}}}});
}

// pipeline makes `calls` get_user calls keeping `inFlight` of them outstanding; it gives
// the number of answers that were errors.
int pipeline(Child& c, const std::string& user, int calls, int inFlight, int firstID) {
  int sent = 0, done = 0, errors = 0;
  while (sent < std::min(inFlight, calls)) c.Send(getUserCall(firstID + sent++, user));
  while (done < calls) {
    std::string line = c.Answer();
    ++done;
    if (line.find("\"isError\":true") != std::string::npos || line.find("\"error\"") != std::string::npos) ++errors;
    if (sent < calls) c.Send(getUserCall(firstID + sent++, user));
  }
  return errors;
}

// spawnWait runs argv with standard output and error on /dev/null and gives the wall time
// in seconds; `status` gets the exit status.
double spawnWait(const std::vector<std::string>& argv, const e2e::Env& env, int* status = nullptr) {
  e2e::ExecArgs ea(argv, env);
  char** args = ea.args.data();
  char** envp = ea.envp.data();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execve(args[0], args, envp);
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  double took = secondsSince(t0);
  ::close(devnull);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return took;
}

// Direct is one libcurl handle on a kept-alive connection to the sandbox, set up as the
// adapter's client sets up its own (HTTP/1.1, TLS 1.2 or later, the sandbox CA, bearer token).
class Direct {
 public:
  Direct(const e2e::Sandbox& sb, const std::string& token) : h_(curl_easy_init()) {
    if (!h_) throw std::runtime_error("curl_easy_init");
    ca_ = sb.CA();
    base_ = sb.URL() + "/api/v1";
    headers_ = curl_slist_append(headers_, ("Authorization: Bearer " + token).c_str());
    headers_ = curl_slist_append(headers_, "Accept: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~Direct() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Get fetches the API path and gives the body; it throws unless the status is 200.
  const std::string& Get(const std::string& path) {
    body_.clear();
    std::string url = base_ + path;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(h_);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      throw std::runtime_error(fmt::format("GET {}: {} (status {})", path, curl_easy_strerror(rc), status));
    }
    return body_;
  }

 private:
  static size_t onBody(char* p, size_t, size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, n);
    return n;
  }
  CURL* h_;
  curl_slist* headers_ = nullptr;
  std::string ca_, base_, body_;
};

// firstID finds the first "id" string member anywhere in a list answer.
std::optional<std::string> firstID(const JSON& j) {
  if (j.is_object()) {
    auto it = j.find("id");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
    for (const auto& [k, v] : j.items()) {
      if (auto id = firstID(v)) return id;
    }
  } else if (j.is_array()) {
    for (const auto& v : j) {
      if (auto id = firstID(v)) return id;
    }
  }
  return std::nullopt;
}

struct Row {
  std::string figure, value, reference, ratio, target, met;
};

std::string ms(double s) { return fmt::format("{:.1f} ms", s * 1e3); }
std::string us(double s) { return fmt::format("{:.0f} µs", s * 1e6); }
std::string mb(double v) { return fmt::format("{:.1f} MB", v); }
std::string perSec(double v) { return fmt::format("{:.0f}/s", v); }
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}", a / b) : "—"; }
std::string yesNo(bool ok) { return ok ? "yes" : "**no**"; }

void note(const std::string& what) { std::fprintf(stderr, "process_bench: %s\n", what.c_str()); }

// ---- logging ----

void logFive(loglib::Logger& log, int64_t i) {
  static const std::vector<std::string> tools{"list_users", "get_user"};
  log.Inf().Svc("bench").Fn("logFive").Num("i", i).Strs("tools", tools).Comment("entry %d written", i).Write();
}

// sampleLine is one entry as the destination would get it, for the raw reference.
std::string sampleLine(loglib::Destination d) {
  std::string got;
  auto w = loglib::MakeWriter([&got](std::string_view b) -> torv::base::Result<size_t> {
    got.append(b);
    return b.size();
  });
  auto log = loglib::New("torv-mcp", {loglib::OptDestination(d), loglib::OptIOWriter(w)});
  if (!log) throw std::runtime_error("logger: " + log.error().Text());
  logFive(**log, 123456);
  (*log)->Close();
  return got;
}

// logRate writes `n` entries through a fresh logger and gives entries per second, the
// logger's Close (which drains its queue) included.
double logRate(std::vector<loglib::LoggerOption> opts, int n) {
  auto log = loglib::New("torv-mcp", std::move(opts));
  if (!log) throw std::runtime_error("logger: " + log.error().Text());
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) logFive(**log, i);
  (*log)->Close();
  return n / secondsSince(t0);
}

// rawRate writes `line` n times with stdio to `path` and gives lines per second.
double rawRate(const std::string& path, const std::string& line, int n) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("open " + path);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return n / secondsSince(t0);
}

// withStderrTo points file descriptor 2 at `path` while `f` runs.
template <typename F>
auto withStderrTo(const std::string& path, F f) {
  std::fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  auto r = f();
  ::dup2(saved, 2);
  ::close(saved);
  return r;
}

int run(const Plan& plan) {
  std::vector<Row> rows;
  e2e::TempDir tmp;
  e2e::Sandbox sb;
  const std::string token = sb.Token("adm-full");
  const e2e::Env env = e2e::AdapterEnv(sb, "adm-full");
  const std::string mcp = e2e::Binary("TORV_MCP_BIN");
  const std::string errPath = tmp.Path() + "/adapter.err";
  const std::string narrowToken = "adm-users-view";

  Direct direct(sb, token);
  auto listed = torv::base::ParseJSON(direct.Get("/adm/users?limit=1"));
  if (!listed) throw std::runtime_error("the user list is not JSON");
  auto user = firstID(*listed);
  if (!user) throw std::runtime_error("the sandbox lists no user");
  const std::string userPath = "/adm/users/" + *user;

  // ---- start-up ----
  note("start-up");
  std::vector<double> trueTimes, checkTimes, initTimes, curlTimes;
  int badChecks = 0, badCurls = 0;
  // The reference for --check: the curl command making the same two HTTPS requests (the
  // token's scope, then the published specification) in one process, verifying the server
  // with the same CA file. Without --fail: the sandbox may not publish its specification,
  // and then both get the same 404.
  const std::vector<std::string> curlArgs = {
      "/usr/bin/curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "--cacert", sb.CA(), "-H",
      "Authorization: Bearer " + token, sb.URL() + "/api/v1/adm/automation-tokens/self", sb.URL() + "/api/v1/openapi.json"};
  const bool haveCurl = ::access(curlArgs[0].c_str(), X_OK) == 0;
  for (int i = 0; i < plan.spawns; ++i) {
    trueTimes.push_back(spawnWait({"/bin/true"}, {}));
    if (haveCurl) {
      int cst = 0;
      curlTimes.push_back(spawnWait(curlArgs, {}, &cst));
      if (cst != 0) ++badCurls;
    }
    int st = 0;
    checkTimes.push_back(spawnWait({mcp, "--check"}, env, &st));
    if (st != 0) ++badChecks;
    auto t0 = Clock::now();
    {
      Child c({mcp}, env, errPath);
      c.Send(initializeLine());
      std::string answer = c.Answer();
      initTimes.push_back(secondsSince(t0));
      if (answer.find("\"result\"") == std::string::npos) note("initialize failed: " + answer.substr(0, 200));
    }
  }
  if (badChecks) note(fmt::format("{} of {} --check runs did not exit 0", badChecks, plan.spawns));
  if (badCurls) note(fmt::format("{} of {} curl runs did not exit 0", badCurls, plan.spawns));
  double trueMed = median(trueTimes), checkMed = median(checkTimes), initMed = median(initTimes);
  if (haveCurl) {
    double curlMed = median(curlTimes);
    rows.push_back({"`torv-mcp --check` wall time", ms(checkMed), "curl, the same two HTTPS requests " + ms(curlMed),
                    ratio(checkMed, curlMed), "≤ 1.2 × curl", yesNo(checkMed <= 1.2 * curlMed)});
  } else {
    note("no /usr/bin/curl: --check is compared with /bin/true alone");
  }
  rows.push_back({"`torv-mcp --check` wall time", ms(checkMed), "spawn+exit of /bin/true " + ms(trueMed),
                  ratio(checkMed, trueMed), "—", "—"});
  rows.push_back({"process start → `initialize` answer", ms(initMed), "spawn+exit of /bin/true " + ms(trueMed),
                  ratio(initMed, trueMed), "≤ 35 ms", yesNo(initMed <= 0.035)});

  // ---- tool list size ----
  note("tool list size");
  {
    struct Variant {
      std::string label;
      std::vector<std::string> args;
      size_t bytes = 0, tools = 0;
    } variants[] = {
        {"all toolsets, the default", {}},
        {"`--toolsets users`", {"--toolsets", "users"}},
        {"`--dynamic-toolsets` at start", {"--dynamic-toolsets"}},
    };
    for (auto& v : variants) {
      std::vector<std::string> argv = {mcp};
      argv.insert(argv.end(), v.args.begin(), v.args.end());
      Child c(argv, env, errPath);
      v.bytes = listBytes(c, &v.tools);
      if (v.bytes == 0) throw std::runtime_error("tools/list failed for " + v.label);
    }
    auto kb = [](size_t b) { return fmt::format("{:.1f} KB", static_cast<double>(b) / 1000.0); };
    const auto& all = variants[0];
    for (const auto& v : variants) {
      bool dynamic = &v == &variants[2];
      rows.push_back({fmt::format("`tools/list` answer, adm-full, {} ({} tools)", v.label, v.tools), kb(v.bytes),
                      &v == &all ? "—" : fmt::format("all toolsets {}", kb(all.bytes)),
                      &v == &all ? "—" : ratio(static_cast<double>(v.bytes), static_cast<double>(all.bytes)),
                      dynamic ? "< 2 KB" : "—", dynamic ? yesNo(v.bytes < 2048) : "—"});
    }
  }

  // ---- per call ----
  note("per call");
  {
    Child c({mcp}, env, errPath);
    if (!handshake(c)) throw std::runtime_error("the adapter handshake failed");
    // Warm both paths up: connections, TLS sessions, first-use allocations.
    pipeline(c, *user, 50, 1, 1000);
    for (int i = 0; i < 50; ++i) direct.Get(userPath);

    // Each tool against a direct kept-alive GET of its route, the two taken in turns so that
    // both see the same moments of a shared machine. get_server_info is the call with the
    // least of its own work (no arguments, a small answer); get_user adds a path argument.
    struct Probe {
      std::string tool;
      JSON args;
      std::string path;
    };
    const Probe probes[] = {{"get_server_info", JSON::object(), "/adm/info"},
                            {"get_user", JSON{{"id", *user}}, userPath}};
    int probeID = 10000;
    for (const auto& probe : probes) {
      for (int i = 0; i < 50; ++i) direct.Get(probe.path);
      std::vector<double> viaMCP, viaCurl;
      int errors = 0;
      for (int i = 0; i < plan.latencyCalls; ++i) {
        std::string call = e2e::Rpc(probeID++, "tools/call", {{"name", probe.tool}, {"arguments", probe.args}});
        auto t0 = Clock::now();
        c.Send(call);
        std::string line = c.Answer();
        viaMCP.push_back(secondsSince(t0));
        if (line.find("\"isError\":true") != std::string::npos) ++errors;
        t0 = Clock::now();
        direct.Get(probe.path);
        viaCurl.push_back(secondsSince(t0));
      }
      if (errors) note(fmt::format("{} {} calls were errors", errors, probe.tool));
      double m = median(viaMCP), mc = median(viaCurl), p = percentile(viaMCP, 0.99), pc = percentile(viaCurl, 0.99);
      const std::string name = "`" + probe.tool + "`";
      rows.push_back({name + " latency, median", us(m), "direct libcurl GET " + us(mc), ratio(m, mc), "—", "—"});
      rows.push_back({name + " latency, p99", us(p), "direct libcurl GET " + us(pc), ratio(p, pc), "—", "—"});
      // A reference slower than the adapter means the direct connection stalls (a server that
      // sends header and body in separate segments without TCP_NODELAY meets the client's
      // delayed ACK, about 40 ms); the difference then says nothing.
      bool stalled = mc > m;
      if (stalled) note("the direct GET is slower than the call through torv-mcp: the reference stalls, see the sandbox's TCP_NODELAY");
      rows.push_back({name + " added at the median", us(m - mc), "—", "—", "≤ 100 µs",
                      stalled ? "? (reference stalled)" : yesNo(m - mc <= 100e-6)});
    }

    int nextID = 100000;
    for (int k : {5, 20}) {
      std::vector<double> mcpRates, curlRates;
      for (int r = 0; r < plan.throughputRuns; ++r) {
        auto t0 = Clock::now();
        int errors = pipeline(c, *user, plan.throughputCalls, k, nextID);
        nextID += plan.throughputCalls;
        mcpRates.push_back(plan.throughputCalls / secondsSince(t0));
        if (errors) note(fmt::format("{} of the concurrent get_user calls were errors", errors));

        std::vector<std::unique_ptr<Direct>> handles;
        for (int t = 0; t < k; ++t) {
          handles.push_back(std::make_unique<Direct>(sb, token));
          handles.back()->Get(userPath);  // connect before the clock starts, as the adapter has
        }
        std::vector<std::thread> threads;
        t0 = Clock::now();
        for (int t = 0; t < k; ++t) {
          int share = plan.throughputCalls / k + (t < plan.throughputCalls % k ? 1 : 0);
          threads.emplace_back([&, t, share] {
            for (int i = 0; i < share; ++i) handles[t]->Get(userPath);
          });
        }
        for (auto& th : threads) th.join();
        curlRates.push_back(plan.throughputCalls / secondsSince(t0));
      }
      double rm = median(mcpRates), rc = median(curlRates);
      rows.push_back({fmt::format("`get_user` throughput, {} concurrent", k), perSec(rm),
                      fmt::format("libcurl, {} kept-alive handles {}", k, perSec(rc)), ratio(rm, rc), "—", "—"});
    }
  }

  // ---- large answers ----
  note("large answers");
  {
    // The sandbox builds "about" the asked size; ask until the body is as close below the
    // adapter's 32 MiB answer limit as it gets, since one byte over is refused.
    constexpr size_t limit = 32u << 20;
    auto fitAnswer = [&](const std::string& shape) {
      size_t ask = limit, got = 0;
      for (int i = 0; i < 5; ++i) {
        sb.SetFaults(fmt::format(R"({{"GET /adm/users":{{"bodyBytes":{},"bodyShape":"{}"}}}})", ask, shape));
        got = direct.Get("/adm/users").size();
        if (got <= limit) break;
        ask -= got - limit + 512;
      }
      return got;
    };
    auto callLine = [&](int id) {
      return e2e::Rpc(id, "tools/call", {{"name", "list_users"}, {"arguments", JSON::object()}});
    };
    // Each shape runs in a fresh adapter, so its peak is its own. The resident size after
    // is read once the answer has been written and a moment has passed for the frees.
    struct Shape {
      const char* name;    // bodyShape of the sandbox
      const char* what;    // for the table
      bool cut;            // the answer is cut to 512 KiB
    };
    const Shape shapes[] = {
        {"list", "32 MiB list answer (cut to 512 KiB)", true},
        {"object", "32 MiB object answer {\"a\":[{},{},…]} (given whole)", false},
        {"wide", "32 MiB object of 2.2 M members out of key order (given whole)", false},
    };
    for (const auto& shape : shapes) {
      const size_t directBytes = fitAnswer(shape.name);
      Child c({mcp}, env, errPath);
      if (!handshake(c)) throw std::runtime_error("the adapter handshake failed");
      const long idleRSS = procStatusKB(c.Pid(), "VmRSS");
      std::vector<double> viaMCP, viaCurl;
      size_t answerBytes = 0;
      long firstHWM = 0;
      for (int r = 0; r < plan.bigRuns; ++r) {
        auto t0 = Clock::now();
        c.Send(callLine(50 + r));
        std::string line = c.Answer();
        viaMCP.push_back(secondsSince(t0));
        answerBytes = line.size();
        if ((line.find("truncated") != std::string::npos) != shape.cut || line.find("\"isError\":true") != std::string::npos) {
          note(fmt::format("unexpected {} answer: {}", shape.name, line.substr(0, 300)));
        }
        t0 = Clock::now();
        direct.Get("/adm/users");
        viaCurl.push_back(secondsSince(t0));
        if (r == 0) firstHWM = procStatusKB(c.Pid(), "VmHWM");
      }
      std::this_thread::sleep_for(200ms);
      const long hwm = procStatusKB(c.Pid(), "VmHWM"), after = procStatusKB(c.Pid(), "VmRSS");
      note(fmt::format("{}: answer line {} bytes from a {} byte body", shape.name, answerBytes, directBytes));
      const double m = median(viaMCP), mc = median(viaCurl);
      rows.push_back({std::string(shape.what) + ", time", ms(m), "direct libcurl download " + ms(mc), ratio(m, mc), "—",
                      "—"});
      if (shape.cut) {
        // The sandbox takes most of the time building and sending 32 MiB; what the adapter
        // adds (reading, checking and cutting the list, answering) is what the target is about.
        rows.push_back({std::string(shape.what) + ", added over the download", ms(m - mc), "—", "—", "≤ 300 ms",
                        yesNo(m - mc <= 0.300)});
      }
      const double peak = megabytes(hwm), body = static_cast<double>(directBytes) / 1e6;
      // The peak after the first answer and after all of them differ when the allocator keeps
      // freed blocks in each worker thread's arena.
      rows.push_back({fmt::format("{}, adapter peak RSS (VmHWM) after {} answers", shape.what, plan.bigRuns),
                      fmt::format("{} (after the first: {})", mb(peak), mb(megabytes(firstHWM))),
                      "body size " + mb(body), ratio(peak, body), "≤ 200 MB", yesNo(peak <= 200)});
      rows.push_back({fmt::format("{}, RSS after the answers", shape.what), mb(megabytes(after)),
                      "same process before them " + mb(megabytes(idleRSS)), ratio(double(after), double(idleRSS)),
                      "≤ idle + 10 MB", yesNo(megabytes(after) <= megabytes(idleRSS) + 10)});
    }

    // Two object answers at once: two workers read and write them side by side.
    fitAnswer("object");
    Child c({mcp}, env, errPath);
    if (!handshake(c)) throw std::runtime_error("the adapter handshake failed");
    const long idleRSS = procStatusKB(c.Pid(), "VmRSS");
    c.Send(callLine(70));
    c.Send(callLine(71));
    c.Answer();
    c.Answer();
    std::this_thread::sleep_for(200ms);
    const double peak = megabytes(procStatusKB(c.Pid(), "VmHWM"));
    rows.push_back({"two 32 MiB object answers at once, adapter peak RSS (VmHWM)", mb(peak),
                    "one at a time: see above", "—", "≤ 400 MB", yesNo(peak <= 400)});
    rows.push_back({"two 32 MiB object answers at once, RSS after", mb(megabytes(procStatusKB(c.Pid(), "VmRSS"))),
                    "same process before them " + mb(megabytes(idleRSS)), "—", "—", "—"});
    sb.ClearFaults();
  }

  // ---- memory ----
  note("memory");
  {
    // The reference is the same start with the narrowest admin token, so the difference is
    // what the full tool list costs.
    const e2e::Env narrowEnv = e2e::AdapterEnv(sb, narrowToken);
    std::vector<double> starts, narrow, anon, file;
    size_t fullTools = 0, narrowTools = 0;
    for (int i = 0; i < plan.rssStarts; ++i) {
      {
        Child c({mcp}, narrowEnv, errPath);
        if (!handshake(c, &narrowTools)) throw std::runtime_error("the adapter handshake failed");
        narrow.push_back(megabytes(procStatusKB(c.Pid(), "VmRSS")));
      }
      Child c({mcp}, env, errPath);
      if (!handshake(c, &fullTools)) throw std::runtime_error("the adapter handshake failed");
      starts.push_back(megabytes(procStatusKB(c.Pid(), "VmRSS")));
      anon.push_back(megabytes(procStatusKB(c.Pid(), "RssAnon")));
      file.push_back(megabytes(procStatusKB(c.Pid(), "RssFile")));
    }
    double s = median(starts), n = median(narrow);
    // Mapped files are mostly shared libraries, shared with every other process using them.
    rows.push_back({fmt::format("RSS after start, full tool list (adm-full, {} tools)", fullTools),
                    fmt::format("{} (anon {:.1f}, files {:.1f})", mb(s), median(anon), median(file)),
                    fmt::format("{} ({} tools) {}", narrowToken, narrowTools, mb(n)), ratio(s, n), "≤ 15 MB",
                    yesNo(s <= 15)});

    Child c({mcp}, env, errPath);
    if (!handshake(c)) throw std::runtime_error("the adapter handshake failed");
    double atStart = megabytes(procStatusKB(c.Pid(), "VmRSS"));
    int errors = pipeline(c, *user, plan.soakCalls, 20, 1000000);
    double afterOne = megabytes(procStatusKB(c.Pid(), "VmRSS"));
    errors += pipeline(c, *user, plan.soakCalls, 20, 2000000);
    double afterTwo = megabytes(procStatusKB(c.Pid(), "VmRSS"));
    if (errors) note(fmt::format("{} soak calls were errors", errors));
    rows.push_back({fmt::format("RSS after {} `get_user` calls (20 in flight)", plan.soakCalls), mb(afterOne),
                    "same process after start " + mb(atStart), ratio(afterOne, atStart), "—", "—"});
    // The first round grows the allocator's arenas to the working set; a leak shows as
    // growth over the second.
    double growth = afterTwo - afterOne;
    rows.push_back({fmt::format("RSS growth over {} more calls", plan.soakCalls), mb(growth),
                    "after the first round " + mb(afterOne), ratio(afterTwo, afterOne), "no growth beyond noise (≤ 0.5 MB)",
                    yesNo(growth <= 0.5)});
  }

  // ---- logging ----
  note("logging");
  {
    const std::string console = sampleLine(loglib::DstCustomWriter);
    const std::string jsonLine = sampleLine(loglib::DstCustomJSON);
    const std::string errFile = tmp.Path() + "/stderr.log";
    const std::string logDir = tmp.Path() + "/logs";
    std::vector<double> toStderr, rawStderr, toFiles, rawFiles;
    for (int r = 0; r < plan.logRuns; ++r) {
      toStderr.push_back(withStderrTo(errFile, [&] {
        return logRate({loglib::OptDestination(loglib::DstStderr)}, plan.logEntries);
      }));
      rawStderr.push_back(rawRate(errFile, console, plan.logEntries));
      std::filesystem::remove_all(logDir);
      std::filesystem::create_directories(logDir);
      toFiles.push_back(logRate({loglib::OptDestination(loglib::DstFile), loglib::OptLogDir(logDir),
                                 loglib::OptMaxSizeInBytes(64 << 20), loglib::OptMaxFilesToKeep(10)},
                                plan.logEntries));
      rawFiles.push_back(rawRate(logDir + "/raw.log", jsonLine, plan.logEntries));
    }
    double a = median(toStderr), ar = median(rawStderr), f = median(toFiles), fr = median(rawFiles);
    rows.push_back({"log entries to stderr (a file), five fields", perSec(a),
                    fmt::format("stdio fwrite of the same {}-byte line {}", console.size(), perSec(ar)), ratio(a, ar),
                    "—", "—"});
    rows.push_back({"log entries to rotating files (JSON lines)", perSec(f),
                    fmt::format("stdio fwrite of the same {}-byte line {}", jsonLine.size(), perSec(fr)), ratio(f, fr),
                    "—", "—"});
  }

  std::printf("| figure | value | reference | ratio | target | met? |\n|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.reference.c_str(),
                r.ratio.c_str(), r.target.c_str(), r.met.c_str());
  }
  std::printf(
      "\nMedians over: %d spawns each (start-up, /bin/true), %d sequential calls each way (latency), %d runs of %d "
      "calls each way (throughput), %d answers each way (32 MiB answers of each shape), %d adapter starts (RSS after start), 2 rounds "
      "of %d calls (soak), %d runs of %d entries each way (logging).\n",
      plan.spawns, plan.latencyCalls, plan.throughputRuns, plan.throughputCalls, plan.bigRuns, plan.rssStarts,
      plan.soakCalls, plan.logRuns, plan.logEntries);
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
      std::fprintf(stderr, "usage: process_bench [--quick]\n");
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
    std::fprintf(stderr, "process_bench: %s\n", e.what());
  }
  curl_global_cleanup();
  return rc;
}
