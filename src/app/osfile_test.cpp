#include "app/osfile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace torv::app
