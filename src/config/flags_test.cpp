/*
 * Checks the parser from outside, through its bound variables, Output(), Args() and the returned
 * error. A table drives the syntax cases, with a fresh FlagSet per row so that neither values nor
 * buffered output carry over. A second test covers help, both undefined and taken over by a flag
 * of the program's own.
 */
#include "config/flags.h"

#include <vector>

#include <gtest/gtest.h>

namespace torv::config {
namespace {

// refusing is a flag value that refuses every text, to reach the complaints that the
// built-in kinds never give.
class refusing : public FlagValue {
 public:
  // `isBool` selects the branch of parseOne under test: false makes it take an argument, true
  // makes it a switch, and each branch words its complaint differently.
  explicit refusing(bool isBool) : isBool_(isBool) {}
  base::Error Set(std::string_view) override { return base::Error::New("no way"); }
  bool IsBool() const override { return isBool_; }

 private:
  bool isBool_;
};

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  std::string wantErr;  // the complaint; empty: none
  std::string s;        // value of -s afterwards
  // Also checked after a failed parse: in "needs an argument" the -b before the failing --s has
  // already stored true.
  bool b = false;       // value of -b afterwards
  std::vector<std::string> rest;
};

TEST(FlagSet, Syntax) {
  const FlagCase cases[] = {
      {"empty", {}, "", "def", false, {}},
      {"one dash", {"-s", "x"}, "", "x", false, {}},
      {"two dashes with =", {"--s=x=y", "--b"}, "", "x=y", true, {}},
      {"value may start with a dash", {"-s", "-b"}, "", "-b", false, {}},
      {"empty value", {"-s="}, "", "", false, {}},
      {"switch words", {"-b=T", "-b=0", "-b=True"}, "", "def", true, {}},
      {"switch takes no argument", {"-b", "false"}, "", "def", true, {"false"}},
      {"stops at a non-flag", {"-b", "x", "-s", "y"}, "", "def", true, {"x", "-s", "y"}},
      {"lone dash is not a flag", {"-", "-b"}, "", "def", false, {"-", "-b"}},
      {"stops after --", {"-s=1", "--", "-b"}, "", "1", false, {"-b"}},
      {"undefined", {"--q"}, "flag provided but not defined: -q", "def", false, {}},
      {"needs an argument", {"-b", "--s"}, "flag needs an argument: -s", "def", true, {}},
      {"bad syntax", {"--=s"}, "bad flag syntax: --=s", "def", false, {}},
      {"bad syntax three dashes", {"---"}, "bad flag syntax: ---", "def", false, {}},
      {"bad boolean", {"-b=tRUE"}, R"(invalid boolean value "tRUE" for -b: parse error)", "def", false, {}},
      {"refused value", {"-r", "a\tb"}, R"(invalid value "a\tb" for flag -r: no way)", "def", false, {}},
      {"refused switch", {"--rb"}, "invalid boolean flag rb: no way", "def", false, {}},
      {"refused switch value", {"--rb=1"}, R"(invalid boolean value "1" for -rb: no way)", "def", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    // Starts as the opposite of the default, so the rows expecting false also prove that BoolVar
    // writes the default at once.
    bool b = true;
    FlagSet fs("t");
    fs.StringVar(&s, "s", "def", "a text");
    fs.BoolVar(&b, "b", false, "a switch");
    fs.Var(std::make_unique<refusing>(false), "r", "", "refuses");
    fs.Var(std::make_unique<refusing>(true), "rb", "false", "refuses too");
    int usages = 0;
    fs.SetUsage([&] {
      ++usages;
      fs.Output() += "USAGE\n";
    });
    base::Error err = fs.Parse(c.args);
    EXPECT_EQ(err.Text(), c.wantErr);
    // Comparing the whole buffer fixes the order too: complaint, line break, usage.
    EXPECT_EQ(fs.Output(), c.wantErr.empty() ? "" : c.wantErr + "\nUSAGE\n");
    EXPECT_EQ(usages, c.wantErr.empty() ? 0 : 1);
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(b, c.b);
    // After an error the remaining arguments are not compared, so `rest` in the failing rows has
    // no effect.
    if (!err) {
      EXPECT_EQ(std::vector<std::string>(fs.Args().begin(), fs.Args().end()), c.rest);
    }
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  bool h = false;
  FlagSet fs("t");
  fs.SetUsage([&] { fs.Output() += "USAGE\n"; });
  std::vector<std::string> args = {"--help"};
  EXPECT_TRUE(base::Is(fs.Parse(args), ErrFlagHelp));
  EXPECT_EQ(fs.Output(), "USAGE\n");

  // A flag that is itself called h is an ordinary flag.
  FlagSet own("t");
  own.BoolVar(&h, "h", false, "");
  args = {"-h"};
  // An error converts to true when it is set, so false means that parsing succeeded.
  EXPECT_FALSE(own.Parse(args));
  EXPECT_TRUE(h);
}

}  // namespace
}  // namespace torv::config
