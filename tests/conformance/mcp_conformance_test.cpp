// Golden MCP transcripts: each file in mcp/ holds comment lines ("#"), client lines ("> ")
// and, after each client line, the exact server lines it causes ("< "). The test plays every
// file against the fixture over pipes and compares byte for byte. MCP_GOLDEN_UPDATE=1
// regenerates the server lines by playing the client lines through a session that runs
// every call inline, which makes the order of the lines deterministic.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/pipe_testing.h"
#include "mcp/internal/session.h"
#include "mcp_fixture.h"

namespace torv::mcp {
namespace {

struct Step {
  std::string client;
  std::vector<std::string> server;
};

struct Transcript {
  std::vector<std::string> comments;
  std::vector<Step> steps;
};

Transcript load(const std::filesystem::path& path) {
  Transcript t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("> ")) {
      t.steps.push_back({line.substr(2), {}});
    } else if (line.starts_with("< ") && !t.steps.empty()) {
      t.steps.back().server.push_back(line.substr(2));
    } else if (t.steps.empty()) {
      t.comments.push_back(line);
    }
  }
  return t;
}

// newServer is the fixture; the transcripts of the questions to the user ("*_input.txt")
// also get the tool that asks.
std::unique_ptr<Server> newServer(const std::filesystem::path& path) {
  auto srv = fixture::NewServer();
  if (path.stem().string().ends_with("_input")) fixture::AddApproval(*srv);
  return srv;
}

void update(const std::filesystem::path& path, Transcript& t) {
  auto srv = newServer(path);
  std::vector<std::string> out;
  internal::Session session(internal::Access::state(*srv), base::Context::Background(),
                            internal::SessionIO{[&out](std::string line) { out.push_back(std::move(line)); }, {}, {}, {}});
  std::ofstream f(path, std::ios::trunc);
  for (const auto& c : t.comments) f << c << "\n";
  for (auto& step : t.steps) {
    out.clear();
    session.HandleLine(step.client);
    step.server = out;
    f << "> " << step.client << "\n";
    for (const auto& s : out) f << "< " << s << "\n";
  }
}

std::vector<std::filesystem::path> transcripts() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(MCP_TRANSCRIPT_DIR)) {
    if (e.path().extension() == ".txt") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(MCPConformance, Transcripts) {
  auto files = transcripts();
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    Transcript t = load(path);
    if (std::getenv("MCP_GOLDEN_UPDATE")) update(path, t);
    auto srv = newServer(path);
    testing::PipeClient c(*srv);
    for (const auto& step : t.steps) {
      SCOPED_TRACE("client: " + step.client);
      c.Send(step.client);
      for (const auto& want : step.server) {
        auto got = c.ReadLine();
        ASSERT_TRUE(got.has_value()) << "no answer, want " << want;
        EXPECT_EQ(*got, want);
      }
    }
    c.CloseInput();
    EXPECT_FALSE(c.Wait());
    auto extra = c.ReadLine();
    EXPECT_FALSE(extra.has_value()) << "unexpected line: " << *extra;
  }
}

}  // namespace
}  // namespace torv::mcp
