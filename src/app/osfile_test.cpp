#include "app/osfile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace torv::app {
namespace {

class ReadWholeFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("osfile_test_" + std::to_string(::getpid()) + "_" + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(ReadWholeFileTest, ContentAndLimit) {
  std::string p = write("t", std::string("tvat_x\n\0y", 9));
  auto got = ReadWholeFile(p, 9);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, std::string("tvat_x\n\0y", 9));

  auto big = ReadWholeFile(p, 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "read " + p + ": file too large");
  const PathError* pe = base::As<PathError>(big.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Errno, EFBIG);
}

TEST_F(ReadWholeFileTest, ErrorsReadLikeTheSystemAndKeepTheNumber) {
  const struct {
    std::string path;
    std::string text;
    std::string op;
    int errnum;
  } cases[] = {
      {(dir_ / "missing").string(), "open " + (dir_ / "missing").string() + ": no such file or directory", "open",
       ENOENT},
      {dir_.string(), "read " + dir_.string() + ": is a directory", "read", EISDIR},
      {"", "open : no such file or directory", "open", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadWholeFile(c.path, MaxTokenFileSize);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
    const PathError* pe = base::As<PathError>(base::Wrap(got.error(), "reading the token file"));
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Op, c.op);
    EXPECT_EQ(pe->Path, c.path);
    EXPECT_EQ(pe->Errno, c.errnum);
  }
}

// A file holding a key is read only when it is a plain file of its owner alone; a FIFO is
// refused at once rather than waited on.
TEST_F(ReadWholeFileTest, PrivateFileRefusesSharedAndSpecialFiles) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    unsigned mode;  // 0: not a plain file written here
    std::string path;
    std::string wantErr;  // empty: read
  } cases[] = {
      {"owner only", 0600, "", ""},
      {"owner, group may run it", 0610, "", ""},
      {"group may read", 0640, "", "(mode 0640)"},
      {"others may read", 0604, "", "(mode 0604)"},
      {"group may write", 0620, "", "(mode 0620)"},
      {"a FIFO", 0, fifo, fifo + " is not a regular file: give a plain file that holds the key"},
      {"a directory", 0, dir_.string(), dir_.string() + " is not a regular file: give a plain file that holds the key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (c.mode) {
      path = write(std::string("key") + std::to_string(c.mode), "0123456789abcdef\n");
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto got = ReadPrivateFile(path, MaxTokenFileSize);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "0123456789abcdef\n");
      continue;
    }
    ASSERT_FALSE(got);
    const std::string want = c.mode ? path + " can be read or written by group or others " + c.wantErr +
                                          ": make it private to its owner with chmod 600 " + path
                                    : c.wantErr;
    EXPECT_EQ(got.error().Text(), want);
  }
  auto missing = ReadPrivateFile((dir_ / "missing").string(), MaxTokenFileSize);
  ASSERT_FALSE(missing);
  EXPECT_NE(base::As<PathError>(missing.error()), nullptr);
}

}  // namespace
}  // namespace torv::app
