#include "app/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/osfile.h"
#include "app/severity.h"
#include "version/version.h"

namespace torv::app {
namespace {

using Env = std::map<std::string, std::string>;

struct outcome {
  int status;
  std::string out;
  std::string err;
};

outcome runWith(const std::vector<std::string>& args, const Env& env) {
  config::Getenv getenv = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  config::ReadFile readfile = [](const std::string& path) { return ReadWholeFile(path, MaxTokenFileSize); };
  std::ostringstream out, err;
  int status = run(args, getenv, readfile, out, err);
  return {status, out.str(), err.str()};
}

std::string usage() {
  std::vector<std::string> args = {"-h"};
  auto r = config::Parse(args, [](const std::string&) { return std::string(); }, nullptr);
  return r.config->Usage;
}

// keyFiles holds audit key files: one private, one that others may read, and a FIFO.
struct keyFiles {
  keyFiles() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "run_test-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    for (const auto& [name, mode] : {std::pair{"private", 0600}, std::pair{"shared", 0644}}) {
      std::ofstream(dir + "/" + name) << "0123456789abcdef0123\n";
      ::chmod((dir + "/" + name).c_str(), static_cast<mode_t>(mode));
    }
    ::mkfifo((dir + "/fifo").c_str(), 0600);
  }
  ~keyFiles() { std::filesystem::remove_all(dir); }
  std::string operator/(const char* name) const { return dir + "/" + name; }
  std::string dir;
};

TEST(Run, FirstStretch) {
  const std::string undefined = "flag provided but not defined: -nope";
  const Env token = {{"TORV_MCP_TOKEN", "tvat_abcdef"}};
  const keyFiles keys;
  const struct {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"version without configuration", {"--version"}, {}, 0,
       std::string("torv-mcp 1.0.0 (built ") + version::BuildTime + ", commit " + version::Commit + ")\n", ""},
      {"version after the token scan", {"--version", "--token=x"}, {}, 2, "",
       "torv-mcp: the token is never accepted on the command line: set TORV_MCP_TOKEN or use --token-file\n"},
      {"-h", {"-h"}, {}, 0, "", usage()},
      {"-help", {"-help"}, {}, 0, "", usage()},
      {"--help", {"--help"}, {}, 0, "", usage()},
      {"help after version", {"--version", "--help"}, {}, 0, "", usage()},
      {"undefined flag", {"--nope"}, {}, 2, "", "torv-mcp: " + undefined + "\n" + undefined + "\n" + usage() + "\n"},
      {"invalid configuration", {"--server", "ftp://h", "--plane", "sa"}, token, 2, "",
       "torv-mcp: --server \"ftp://h\" must be an https URL\n"},
      {"missing token file", {"--server=https://h", "--plane=sa", "--token-file=/nonexistent/t"}, {}, 2, "",
       "torv-mcp: reading the token file: open /nonexistent/t: no such file or directory\n"},
      {"verify without key", {"--verify-audit", "/nonexistent/a"}, {}, 2, "",
       "torv-mcp: --audit-key-file (or TORV_MCP_AUDIT_KEY_FILE) is required with --verify-audit: the file holding the "
       "key that signs the audit trail\n"},
      {"verify an unreadable directory", {"--verify-audit", "/nonexistent/a", "--audit-key-file", keys / "private"}, {},
       2, "", "torv-mcp: cannot read the directory /nonexistent/a: no such file or directory\n"},
      {"verify an empty directory", {"--verify-audit", "/proc/self/fdinfo", "--audit-key-file", keys / "private"}, {}, 1,
       "", "torv-mcp: no audit files in /proc/self/fdinfo\n"},
      // A key that others can read is no secret; a FIFO would wait for a writer for ever.
      {"verify with a key others can read", {"--verify-audit", "/nonexistent/a", "--audit-key-file", keys / "shared"},
       {}, 2, "",
       "torv-mcp: reading the audit key file: " + keys / "shared" +
           " can be read or written by group or others (mode 0644): make it private to its owner with chmod 600 " +
           keys / "shared" + "\n"},
      {"verify with a FIFO as the key", {"--verify-audit", "/nonexistent/a", "--audit-key-file", keys / "fifo"}, {}, 2,
       "", "torv-mcp: reading the audit key file: " + keys / "fifo" + " is not a regular file: give a plain file that holds the key\n"},
      {"serve with a key others can read",
       {"--server=https://h", "--plane=sa", "--audit-dir", keys / "trail", "--audit-key-file", keys / "shared"}, token,
       2, "",
       "torv-mcp: reading the audit key file: " + keys / "shared" +
           " can be read or written by group or others (mode 0644): make it private to its owner with chmod 600 " +
           keys / "shared" + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outcome got = runWith(c.args, c.env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST(Severity, Words) {
  const struct {
    const char* word;
    loglib::Severity want;
  } cases[] = {{"trace", loglib::SeverityTrace}, {"debug", loglib::SeverityDebug}, {"info", loglib::SeverityInfo},
               {"warning", loglib::SeverityWarning}, {"error", loglib::SeverityError}, {"", loglib::SeverityInfo},
               {"WARNING", loglib::SeverityInfo}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(severity(c.word), c.want);
  }
}

}  // namespace
}  // namespace torv::app
