#pragma once

// Test helpers of the registry and handler tests: a tool sink that records what the
// registry asks of the MCP server, a logger whose JSON lines the test reads, and the
// lookups every test needs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "loglib/loglib.h"
#include "tooldef/tooldef.h"
#include "tools/registry.h"

namespace torv::tools::testing {

// SinkCall is one call the registry made: a batch added or removed, with its names in the
// order given.
struct SinkCall {
  bool add = false;
  std::vector<std::string> names;
  bool operator==(const SinkCall&) const = default;
};

// RecordingSink records the batches and keeps the registered tools and handlers, so tests
// can call a tool the way the MCP server would. Thread-safe.
class RecordingSink : public ToolSink {
 public:
  base::Error AddTools(std::vector<std::pair<mcp::Tool, mcp::ToolHandler>> tools) override {
    std::lock_guard lk(mu_);
    SinkCall c{true, {}};
    for (auto& [tool, handler] : tools) c.names.push_back(tool.name);
    calls_.push_back(c);
    if (refuse_) return refuse_;
    for (auto& [tool, handler] : tools) {
      std::string name = tool.name;
      tools_[name] = {std::move(tool), std::move(handler)};
    }
    return {};
  }
  void RemoveTools(const std::vector<std::string>& names) override {
    std::lock_guard lk(mu_);
    calls_.push_back({false, names});
    for (const auto& n : names) tools_.erase(n);
  }

  std::vector<SinkCall> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Tool is the registered description of `name`; throws when it is not registered.
  mcp::Tool Tool(const std::string& name) const {
    std::lock_guard lk(mu_);
    return tools_.at(name).first;
  }
  // Handler is the registered handler of `name`, or an empty function.
  mcp::ToolHandler Handler(const std::string& name) const {
    std::lock_guard lk(mu_);
    auto it = tools_.find(name);
    return it == tools_.end() ? mcp::ToolHandler{} : it->second.second;
  }
  // Refuse makes every later AddTools fail with `err` (no error: accept again).
  void Refuse(base::Error err) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(err);
  }

 private:
  mutable std::mutex mu_;
  std::vector<SinkCall> calls_;
  std::map<std::string, std::pair<mcp::Tool, mcp::ToolHandler>> tools_;
  base::Error refuse_;
};

// CapturedLog is a logger writing JSON lines with a fixed time stamp into memory.
class CapturedLog {
 public:
  CapturedLog() {
    auto w = loglib::MakeWriter([this](std::string_view line) -> base::Result<size_t> {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      while (!lines_.back().empty() && lines_.back().back() == '\n') lines_.back().pop_back();
      return line.size();
    });
    auto l = loglib::New("torv-mcp", {loglib::OptDestination(loglib::DstCustomJSON), loglib::OptIOWriter(w),
                                      loglib::OptSeverity(loglib::SeverityDebug), loglib::OptClock([] {
                                        return std::chrono::system_clock::time_point{};
                                      })});
    if (!l) throw std::runtime_error(l.error().Text());
    log_ = *l;
  }
  ~CapturedLog() { log_->Close(); }
  std::shared_ptr<loglib::Logger> Logger() const { return log_; }
  // Lines are the lines written so far, without their line breaks.
  std::vector<std::string> Lines() {
    log_->Flush();
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::shared_ptr<loglib::Logger> log_;
};

// Row is the table row `name` of `plane`; throws when there is none.
inline tooldef::ToolDef Row(const std::string& plane, const std::string& name) {
  for (auto& d : tooldef::ForPlane(plane)) {
    if (d.Name == name) return d;
  }
  throw std::runtime_error("no row " + plane + "/" + name);
}

// NewClient is a REST client for `url` trusting the authority in `caFile`.
inline std::shared_ptr<const client::Client> NewClient(const std::string& url, const std::string& token,
                                                       const std::string& caFile) {
  auto c = client::New(url, token, "torv-mcp-test", caFile, false, std::chrono::seconds(20));
  if (!c) throw std::runtime_error(c.error().Text());
  return *c;
}

}  // namespace torv::tools::testing
