/*
 * Turns a command line into values stored straight in the caller's variables. Defining a flag
 * wraps the variable's pointer in a FlagValue and appends it to flags_; Parse then runs parseOne
 * until it returns false, and each round takes arguments off the front of rest_, finds the flag
 * and hands the text to its Set. Complaints go through failf, which also runs the usage function.
 * Values stored before an error stay stored, so a caller has to look at the returned error first.
 */
#include "config/flags.h"

#include <algorithm>

#include "utilz/text.h"

namespace torv::config {

const base::Error ErrFlagHelp = base::Error::New("flag: help requested");

namespace {

// parseBool accepts the truth words of the command line; anything else is a parse error.
bool parseBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma operator assigns `out` and then yields true as the result. With no match `out` is
  // untouched, so a refused word leaves a switch at its earlier value.
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return out = false, true;
  return false;
}

class stringValue : public FlagValue {
 public:
  explicit stringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }

 private:
  std::string* p_;
};

class boolValue : public FlagValue {
 public:
  explicit boolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view text) override {
    if (!parseBool(text, *p_)) return base::Error::New("parse error");
    return {};
  }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

}  // namespace

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Var(std::make_unique<stringValue>(p), std::move(name), std::move(def), std::move(usage));
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Var(std::make_unique<boolValue>(p), std::move(name), def ? "true" : "false", std::move(usage));
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, std::string name, std::string defValue, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), std::move(defValue), std::move(value)});
}

std::vector<const FlagSet::Flag*> FlagSet::Flags() const {
  std::vector<const Flag*> out;
  // The pointers lead into flags_ itself, so defining another flag may move the elements and leave
  // them dangling.
  for (const auto& f : flags_) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

FlagSet::Flag* FlagSet::lookup(std::string_view name) {
  // Searches in definition order, so the first of two flags with one name wins.
  for (auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

base::Error FlagSet::failf(std::string msg) {
  out_ += msg;
  out_ += '\n';
  // Runs after the complaint is in out_, which puts the usage below it.
  if (usage_) usage_();
  return base::Error::New(std::move(msg));
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  // Only a view is kept: the caller's strings must outlive parsing and later use of Args().
  rest_ = args;
  base::Error err;
  while (parseOne(err)) {
  }
  return err;
}

bool FlagSet::parseOne(base::Error& err) {
  if (rest_.empty()) return false;
  std::string_view s = rest_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags
      rest_ = rest_.subspan(1);
      return false;
    }
  }
  std::string_view name = s.substr(dashes);
  // Catches "---" and "--=s". The argument is not yet consumed here, so it stays at the front of
  // rest_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = failf("bad flag syntax: " + std::string(s));
    return false;
  }
  rest_ = rest_.subspan(1);
  bool hasValue = false;
  std::string_view value;
  // The name cannot begin with "=", so the search starts at its second character.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    // Splits at the first "=": "--s=x=y" gives the name "s" and the value "x=y". For "-s=" the
    // value is empty but hasValue is true, so the next argument is not taken.
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  Flag* flag = lookup(name);
  if (flag == nullptr) {
    // Reached only when lookup fails, which lets a program define its own "h" or "help".
    if (name == "help" || name == "h") {
      if (usage_) usage_();
      err = ErrFlagHelp;
      return false;
    }
    err = failf("flag provided but not defined: -" + std::string(name));
    return false;
  }
  if (flag->Value->IsBool()) {
    if (!hasValue) {
      if (auto e = flag->Value->Set("true")) {
        err = failf("invalid boolean flag " + std::string(name) + ": " + e.Text());
        return false;
      }
    } else if (auto e = flag->Value->Set(value)) {
      err = failf("invalid boolean value " + utilz::Quote(value) + " for -" + std::string(name) + ": " + e.Text());
      return false;
    }
    return true;
  }
  // The next argument is taken whatever it looks like: "-s -b" stores "-b" in s.
  if (!hasValue && !rest_.empty()) {
    value = rest_.front();
    hasValue = true;
    rest_ = rest_.subspan(1);
  }
  if (!hasValue) {
    err = failf("flag needs an argument: -" + std::string(name));
    return false;
  }
  if (auto e = flag->Value->Set(value)) {
    err = failf("invalid value " + utilz::Quote(value) + " for flag -" + std::string(name) + ": " + e.Text());
    return false;
  }
  return true;
}

}  // namespace torv::config
