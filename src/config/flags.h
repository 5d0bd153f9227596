#pragma once

// The command-line flag parser behind Config (Go flag syntax). Uses base and utilz.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "base/error.h"

namespace torv::config {

// ErrFlagHelp is what FlagSet::Parse returns when -h or -help was given and no flag of that
// name is defined; the usage function has run by then.
extern const base::Error ErrFlagHelp;

// FlagValue is the value behind one flag. Set receives the text given on the command line
// ("true" for a switch given without "="); its error text becomes the reason of the
// complaint. A switch (IsBool) takes no separate argument.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual bool IsBool() const { return false; }
};

// FlagSet is a command-line parser for text flags and switches. Names are given with one
// or two dashes; a value follows after "=" or, for a text flag, as the next argument;
// parsing stops at the first argument that is not a flag or after "--". Complaints and the
// usage go to Output(), a buffer, and every error is returned, never acted upon. Not
// thread-safe.
class FlagSet {
 public:
  // Flag describes one defined flag; DefValue is the default as text ("true"/"false" for
  // switches).
  struct Flag {
    std::string Name;
    std::string Usage;
    std::string DefValue;
    std::unique_ptr<FlagValue> Value;
  };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // StringVar defines a text flag stored in *p, which it sets to `def` now. `p` must
  // outlive the FlagSet.
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  // BoolVar defines a switch stored in *p, which it sets to `def` now.
  void BoolVar(bool* p, std::string name, bool def, std::string usage);
  // Var defines a flag with its own value kind; `defValue` is the default as shown.
  void Var(std::unique_ptr<FlagValue> value, std::string name, std::string defValue, std::string usage);

  // SetUsage installs the function that writes the usage into Output(); it runs on help
  // and after every complaint.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }

  // Output is the buffer that complaints and the usage are written to.
  std::string& Output() { return out_; }
  // Name is the program name the set was created with.
  const std::string& Name() const { return name_; }

  // Flags returns the defined flags sorted by name.
  std::vector<const Flag*> Flags() const;

  // Parse reads `args` (without the program path). Gives no error, ErrFlagHelp, or the
  // complaint as the error's text (the complaint and the usage are in Output() as well).
  base::Error Parse(std::span<const std::string> args);

  // Args are the arguments left after the flags.
  std::span<const std::string> Args() const { return rest_; }

 private:
  // parseOne handles the flag at the front of rest_; false when no flag is left.
  bool parseOne(base::Error& err);
  base::Error failf(std::string msg);
  Flag* lookup(std::string_view name);

  std::string name_;
  std::vector<Flag> flags_;
  std::function<void()> usage_;
  std::string out_;
  std::span<const std::string> rest_;
};

}  // namespace torv::config
