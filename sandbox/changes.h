#pragma once

#include <string_view>

#include "sandbox/model.h"

namespace torv::sandbox {

// SecretMask stands in for every secret the sandbox answers or reports: a generated
// password, a changed secret's old and new value.
inline constexpr std::string_view SecretMask = "********";

// Schemas names the two schemas a write's fields are known by: the stored object's and the
// request body's (a secret's value is only in the body's). Either may be null.
struct Schemas {
  const JSON* stored = nullptr;
  const JSON* body = nullptr;
};

// The dry run's `changes`: one {field, from, to} per field the write would change, `field` a
// dotted path into nested objects (a list is one field, compared whole). A secret (write-only,
// format password, or named like one) shows SecretMask in place of both values.

// UpdateChanges compares the object before and after an update or replacement; `body` is the
// request, whose write-only members (never stored, so absent from `after`) still count as
// changed. Unchanged fields and the server's modification stamps stay out; a field set or
// removed shows null on the side where it is absent.
JSON UpdateChanges(const Model& m, Schemas s, const JSON& before, const JSON& after, const JSON& body);

// CreateChanges lists each field a creation's body sets, with `to` only; fields the schemas
// do not know and read-only ones stay out, as the creation ignores them.
JSON CreateChanges(const Model& m, Schemas s, const JSON& body);

// DeleteChanges names the object a deletion removes: its identifying fields (id, name, user
// name, address and the like) with `from` only.
JSON DeleteChanges(const Model& m, Schemas s, const JSON& object);

}  // namespace torv::sandbox
