/*
 * Builds the API's answers as Reply values: the refusals all go through Refuse, which shapes the
 * body, and JSONReply, which encodes it.
 */
#include "sandbox/errors.h"

#include <fmt/format.h>

namespace torv::sandbox {

std::string Reply::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  // A header set to an empty value cannot be told from one that was never set.
  return "";
}

Reply JSONReply(int status, const base::JSON& body) {
  Reply r;
  r.status = status;
  // If encoding fails the status is kept and the body becomes an empty object, so it is still
  // JSON.
  auto text = base::EncodeJSON(body);
  r.body = text ? std::move(*text) : std::string("{}");
  return r;
}

Reply Refuse(int status, std::string code, std::string message, base::JSON params,
             const std::vector<FieldError>& errors) {
  // Without field errors this stays an empty array, so `errors` is present in every refusal.
  base::JSON list = base::JSON::array();
  for (const auto& e : errors) list.push_back(FieldErrorJSON(e));
  return JSONReply(status, {{"message", std::move(message)},
                            {"messageCode", std::move(code)},
                            {"messageParams", std::move(params)},
                            {"errors", std::move(list)}});
}

Reply Invalid(const std::vector<FieldError>& errors) {
  // `errors` must not be empty, since front() needs an element.
  const FieldError& first = errors.front();
  return Refuse(422, first.code, first.humanReadable, first.params, errors);
}

Reply NotFound(const std::string& type, const std::string& id) {
  return Refuse(404, "webrest.object.notFound", fmt::format("{} {} does not exist", type, id),
                {{"type", type}, {"id", id}});
}

}  // namespace torv::sandbox
