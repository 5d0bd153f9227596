#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "sandbox/validate.h"

namespace torv::sandbox {

// Reply is one answer of the API before it goes on the wire.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType = "application/json";

  void Header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  // HeaderValue is the first header of that name (exact case), or "".
  std::string HeaderValue(std::string_view name) const;
};

// JSONReply encodes `body` with the project's encoder.
Reply JSONReply(int status, const base::JSON& body);

// Refuse builds a refusal: {"message","messageCode","messageParams","errors"} where each
// error is {"code","params","data","humanReadable"}. `message` is the code's default text
// with the parameters filled in.
Reply Refuse(int status, std::string code, std::string message, base::JSON params = base::JSON::object(),
             const std::vector<FieldError>& errors = {});

// Invalid is the 422 refusal of a body that failed validation: the first failure gives the
// top-level code and message, all of them are listed.
Reply Invalid(const std::vector<FieldError>& errors);

// NotFound is the 404 refusal webrest.object.notFound for `type` `id`.
Reply NotFound(const std::string& type, const std::string& id);

}  // namespace torv::sandbox
