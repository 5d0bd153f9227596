#include "spec/routes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/jsonstream.h"
#include "base/text.h"

namespace torv::spec {

namespace {

using base::JSON;

constexpr std::array<std::string_view, 5> methods = {"get", "post", "put", "patch", "delete"};

// Only these containers matter; everything else is read and dropped.
enum class Role { Root, Info, Paths, PathItem, Operation, Other };

using OperationIDs = std::map<std::string, std::string, std::less<>>;  // method -> operationId

// routeScanner follows the tokens of the document and keeps, for each path, the operations
// under it. A key given twice replaces what the first one gave, as in the tree.
class routeScanner final : public nlohmann::json_sax<JSON> {
 public:
  bool null() override { return scalar(nullptr, nullptr); }
  bool boolean(bool) override { return scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) override { return scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar("a number", nullptr); }
  bool string(string_t& v) override { return scalar("a string", &v); }
  bool binary(binary_t&) override { return scalar("a value", nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }

  // Outcome after a complete reading: the routes, or why Parse would refuse the document.
  base::Result<Routes> Done() {
    if (rootType_) {
      auto cause = base::Error::New(fmt::format("json: the document is {}, not an object", rootType_));
      return base::Fail(base::Wrap(cause, "parsing the specification"));
    }
    Routes out;
    out.Version = std::move(version_);
    std::map<std::string_view, bool> seen;
    for (const auto& [path, ops] : paths_) {
      for (const auto& [method, id] : ops) {
        if (!id.empty() && !seen.emplace(id, true).second) {
          return base::Fail(fmt::format("operationId {} is used twice", id));
        }
        std::string upper(method);
        for (char& c : upper) c = char(c - 'a' + 'A');
        out.Operations.emplace(std::move(upper), path);
      }
    }
    return out;
  }

 private:
  struct frame {
    Role role;
    OperationIDs* ops = nullptr;  // PathItem: the path's operations
    std::string* id = nullptr;    // Operation: its operationId
  };

  Role current() const { return stack_.empty() ? Role::Root : stack_.back().role; }

  // value is where a value starting now belongs; it resets what an earlier value under the
  // same key gave, and tells open() which role an object here plays.
  Role value(bool object, const std::string* text) {
    if (stack_.empty()) return Role::Root;
    const frame& f = stack_.back();
    switch (f.role) {
      case Role::Root:
        if (key_ == "info") {
          version_.clear();
          return object ? Role::Info : Role::Other;
        }
        if (key_ == "paths") {
          paths_.clear();
          return object ? Role::Paths : Role::Other;
        }
        return Role::Other;
      case Role::Info:
        if (key_ == "version") version_ = text ? *text : std::string();
        return Role::Other;
      case Role::Paths:
        paths_.erase(key_);
        if (!object) return Role::Other;
        path_ = &paths_[key_];
        return Role::PathItem;
      case Role::PathItem:
        if (std::find(methods.begin(), methods.end(), key_) == methods.end()) return Role::Other;
        f.ops->erase(key_);
        if (!object) return Role::Other;
        id_ = &(*f.ops)[key_];
        return Role::Operation;
      case Role::Operation:
        if (key_ == "operationId") *f.id = text ? *text : std::string();
        return Role::Other;
      case Role::Other:
        return Role::Other;
    }
    return Role::Other;
  }

  // scalar takes a value other than a container; `type` is its kind for the refusal of a
  // document that is nothing else (null for null, which reads as an empty document).
  bool scalar(const char* type, const std::string* text) {
    if (stack_.empty()) rootType_ = type;
    else value(false, text);
    return true;
  }

  bool open(bool object) {
    Role role = value(object, nullptr);
    if (stack_.empty()) {
      if (!object) rootType_ = "an array";
      role = object ? Role::Root : Role::Other;
    }
    stack_.push_back(frame{role, role == Role::PathItem ? path_ : nullptr, role == Role::Operation ? id_ : nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 public:
  // Ignoring tells whether the container just opened plays no part: nothing inside it can
  // change what the scan keeps, so a reader may skip its content.
  bool Ignoring() const { return !stack_.empty() && stack_.back().role == Role::Other; }

 private:

  std::vector<frame> stack_;
  std::string key_;
  std::string version_;
  std::map<std::string, OperationIDs, std::less<>> paths_;
  OperationIDs* path_ = nullptr;
  std::string* id_ = nullptr;
  const char* rootType_ = nullptr;
};

// wellFormedWalker hands the tokens of a text that CheckJSON accepted and that is valid
// UTF-8 to a routeScanner, as nlohmann's reader would, but skips the content of every
// container the scanner ignores without looking at its tokens: the schemas, most of a served
// document, are only stepped over. It checks nothing, so it must never see another text.
class wellFormedWalker {
 public:
  wellFormedWalker(std::string_view t, routeScanner& s) : t_(t), s_(s) {
    if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  void Run() { value(); }

 private:
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }

  // value reads one value; containers are nested at most a few levels before they are
  // ignored, so the recursion stays shallow.
  void value() {
    space();
    const char c = t_[i_];
    if (c == '{' || c == '[') {
      const bool object = c == '{';
      ++i_;
      if (object) s_.start_object(std::size_t(-1));
      else s_.start_array(std::size_t(-1));
      if (s_.Ignoring()) {
        skipContent();
      } else {
        space();
        if (t_[i_] == (object ? '}' : ']')) {
          ++i_;
        } else {
          for (;;) {
            if (object) {
              space();
              std::string k = string();
              s_.key(k);
              space();
              ++i_;  // ':'
            }
            value();
            space();
            if (t_[i_++] != ',') break;
          }
        }
      }
      if (object) s_.end_object();
      else s_.end_array();
      return;
    }
    if (c == '"') {
      std::string v = string();
      s_.string(v);
    } else if (c == 't' || c == 'f') {
      i_ += c == 't' ? 4 : 5;
      s_.boolean(c == 't');
    } else if (c == 'n') {
      i_ += 4;
      s_.null();
    } else {
      while (i_ < t_.size() && std::strchr("+-.0123456789eE", t_[i_])) ++i_;  // no NUL: CheckJSON
      s_.number_float(0, std::string());
    }
  }

  // skipContent steps past the content and the closing bracket of the container just
  // opened, minding only strings and brackets.
  void skipContent() {
    size_t depth = 1;
    while (depth > 0) {
      const char c = t_[i_++];
      if (c == '"') {
        skipString();
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      }
    }
  }

  void skipString() {
    for (;;) {
      const char c = t_[i_++];
      if (c == '"') return;
      if (c == '\\') ++i_;  // the escaped character; a \u escape's digits are plain
    }
  }

  // string decodes the string at i_, which CheckJSON has checked.
  std::string string() {
    std::string out;
    base::ReadJSONString(t_, i_, out);
    return out;
  }

  std::string_view t_;
  size_t i_ = 0;
  routeScanner& s_;
};

}  // namespace

bool Routes::Has(std::string_view method, std::string_view path) const {
  return Operations.contains(std::pair<std::string, std::string>(method, path));
}

base::Result<Routes> ScanRoutes(std::string_view data) {
  routeScanner scanner;
  // The common case, a well-formed document in valid UTF-8, is checked by the fast reader
  // and then walked; anything else goes through ParseJSON's own reader, which also gives
  // its exact refusal.
  if (base::ValidUTF8(data) && !base::CheckJSON(data)) {
    wellFormedWalker(data, scanner).Run();
    return scanner.Done();
  }
  if (auto err = base::ScanJSON(data, scanner)) return base::Fail(base::Wrap(err, "parsing the specification"));
  return scanner.Done();
}

}  // namespace torv::spec
