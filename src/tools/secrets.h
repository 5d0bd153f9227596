#pragma once

// Where a tool's arguments hold secrets, and their masking: one rule for everything the
// adapter writes about a call (the audit trail, the question to the user).

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "spec/document.h"
#include "tooldef/tooldef.h"

namespace torv::tools {

// kMasked replaces the value of every secret member.
inline constexpr std::string_view kMasked = "[masked]";

// isSecretName reports whether a member's name looks like a secret: it holds password,
// passwd, secret, token, passphrase, credential, privatekey or apikey, or ends in key
// (letters compared without regard to case, '-' and '_' ignored).
bool isSecretName(std::string_view name);

// isCredentialName reports whether the name of a name/value pair (an HTTP header, a
// parameter) says that its value is a credential: isSecretName, or it holds authoriz or
// cookie (Authorization, Proxy-Authorization, Cookie, Set-Cookie).
bool isCredentialName(std::string_view name);

// SecretPaths are the places in a tool's arguments that its operation's schemas mark format
// "password" or writeOnly, in the parameters and at any depth of the request body: a small
// automaton over member names, list items and map members, built once, that follows a named
// schema into itself, so a recursive schema is covered however deep a value goes. Empty
// when nothing is known. Immutable once built; copyable.
// SecretNode is one state of SecretPaths' automaton.
struct SecretNode {
  bool secret = false;
  std::map<std::string, int, std::less<>> members;  // member name to node
  int items = -1;                                   // the node of a list's items, or -1
  int anyMember = -1;  // the node of a map's other members (additionalProperties), or -1
};

class SecretPaths {
 public:
  // secretAt reports whether the schemas mark the value at `path` secret: member names from
  // the arguments' root, "[]" for an item of a list. For tests and diagnostics.
  bool secretAt(std::initializer_list<std::string_view> path) const;
  // child is the node of member `name` (of a list item when `item`) below node `at`, or -1
  // when the schemas say nothing there; node 0 is the arguments' root.
  int child(int at, std::string_view name, bool item) const;
  // secret reports whether node `at` is a secret value.
  bool secret(int at) const { return at >= 0 && static_cast<size_t>(at) < nodes_.size() && nodes_[static_cast<size_t>(at)].secret; }
  bool empty() const { return nodes_.empty(); }

 private:
  friend SecretPaths secretPathsOf(const spec::Document& doc, const tooldef::ToolDef& def);
  std::vector<SecretNode> nodes_;
};

// secretPathsOf finds the SecretPaths of `def` in `doc`: its operation by id (or by route),
// its parameters and its JSON request body (under "body"), named schemas resolved and the
// parts of allOf, anyOf and oneOf joined. Empty when the document lacks the operation.
SecretPaths secretPathsOf(const spec::Document& doc, const tooldef::ToolDef& def);

// secretPathsFor is secretPathsOf in the pinned document, worked out once per tool and kept
// for the life of the process (the table has a fixed number of rows). Thread-safe.
const SecretPaths& secretPathsFor(const tooldef::ToolDef& def);

// maskArguments copies `args` with kMasked in place of: every value `secrets` marks, every
// member whose name isSecretName, and the "value" of every object whose "key", "name" or
// "header" isCredentialName (a header list, a parameter list), at any depth. In such a
// name/value pair the "key" is its name and stays.
base::JSON maskArguments(const base::JSON& args, const SecretPaths& secrets);

// maskSecrets is maskArguments without schemas: names and pairs only.
base::JSON maskSecrets(const base::JSON& value);

}  // namespace torv::tools
