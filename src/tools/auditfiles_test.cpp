// The audit trail's files on disk: the directory they go to and what happens to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/audit.h"

namespace torv::tools {
namespace {

using namespace std::chrono_literals;

struct tempDir {
  tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "auditfiles-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

struct reports {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> fn() {
    return [this](std::string_view l) {
      std::lock_guard lk(mu);
      lines.emplace_back(l);
    };
  }
};

AuditSettings settings(const std::string& dir, reports& r) {
  AuditSettings s;
  s.dir = dir;
  s.key = "0123456789abcdef";
  s.plane = "adm";
  s.server = "https://h";
  s.gzip = false;
  s.report = r.fn();
  return s;
}

// trailText is every trail file's content in the directory, in name order.
std::string trailText(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!e.is_symlink() && e.path().extension() == ".jsonl") names.push_back(e.path().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) {
    std::ifstream in(n);
    std::stringstream ss;
    ss << in.rdbuf();
    out += ss.str();
  }
  return out;
}

TEST(AuditFiles, DirectoryOthersMayWriteIsRefused) {
  tempDir t;
  const std::string dir = t.path + "/trail";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  reports r;
  auto audit = NewAuditor(settings(dir, r));
  ASSERT_FALSE(audit);
  EXPECT_EQ(audit.error().Text(), "the directory " + dir +
                                      " can be written by group or others (mode 0777): make it private with chmod 700 " +
                                      dir);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// Deleting the directory while serving: the user is told, the directory comes back
// private, and the lines after it, the end line too, are written.
TEST(AuditFiles, DeletedDirectoryIsReportedAndMadeAgain) {
  tempDir t;
  const std::string dir = t.path + "/trail";
  reports r;
  auto audit = NewAuditor(settings(dir, r)).value();
  audit->Started("1.0.0", "tok", "ops");
  audit->Flush();
  std::error_code ec;
  for (int i = 0; i < 100 && (std::filesystem::remove_all(dir, ec), ec); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(ec) << ec.message();
  audit->Ended("input closed");
  audit.reset();

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(trailText(dir).find(R"("event":"end")"), std::string::npos) << trailText(dir);
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with("the audit file " + dir + "/torv-mcp-audit.")) << r.lines[0];
  EXPECT_TRUE(r.lines[0].ends_with(" was removed while in use; the lines in it are lost, and the trail goes on in a new file"))
      << r.lines[0];
}

}  // namespace
}  // namespace torv::tools
