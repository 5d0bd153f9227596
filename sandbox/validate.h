#pragma once

#include <string>
#include <vector>

#include "sandbox/model.h"

namespace torv::sandbox {

// FieldError is one validation failure, in the shape of the refusal's "errors" entries.
struct FieldError {
  std::string data;           // dotted path of the field, array indexes in brackets
  std::string code;           // model.* reason code
  JSON params = JSON::object();
  std::string humanReadable;  // English text
};

// FieldErrorJSON is {"code","params","data","humanReadable"}.
JSON FieldErrorJSON(const FieldError& e);

// Validate checks `value` against `schema` (references resolved through `model`): types,
// required members, enums, string lengths and patterns, formats (date-time, email, uri,
// ipv4, uuid), numeric ranges, item counts, and members the schema does not know. Members
// marked readOnly are accepted and ignored. With `partial` (a PATCH) required members may be
// left out and null clears any member. Returns the failures in document order; empty means
// valid. Never throws; the depth of the walk is bounded by the schema.
std::vector<FieldError> Validate(const Model& model, const JSON& schema, const JSON& value, bool partial);

}  // namespace torv::sandbox
