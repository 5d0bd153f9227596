#pragma once

// The typed errors of the management API client: APIError (the server's refusal) and
// TransportError (no answer). Uses base only.

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace torv::client {

// FieldError is one field-level refusal of the server, in the server's order.
struct FieldError {
  std::string Field;
  std::string Code;
  std::string Message;
  base::JSON Params = base::JSON::object();  // map from text to any JSON value; empty when none
};

// APIError is the server's refusal of a request (status 400 or above).
struct APIError {
  int Status = 0;
  std::string Code;
  std::string Message;
  base::JSON Params = base::JSON::object();
  std::vector<FieldError> Errors;

  // Error is the one-line text: "HTTP 422 A: bad input; name: B is required".
  std::string Error() const;
  // Is matches a target APIError with the same Status and an empty or equal Code.
  bool Is(const base::Error& target) const;
  // WriteJSON writes the error's JSON form ("status" always; code, message, params, errors
  // only when not empty) into `w`.
  void WriteJSON(base::JSONWriter& w) const;
  // ToError wraps this value as an Error whose text is Error().
  base::Error ToError() const;
};

// parseAPIError builds the APIError for a status of 400 or above from an answer body; it
// never fails.
APIError parseAPIError(int status, std::string_view body);

// AsAPIError finds an APIError in `err` or the errors it wraps.
const APIError* AsAPIError(const base::Error& err);

// TransportError means no usable answer arrived: "METHOD URL: cause".
struct TransportError {
  std::string Method;
  std::string URL;  // any password masked
  base::Error Err;
  // OutcomeUnknown is set for a write (not a dry run) that failed after its request may
  // have reached the server: it may or may not have been applied. Unset for a write,
  // nothing of it was sent.
  bool OutcomeUnknown = false;

  std::string Error() const;
  // ToError wraps this value as an Error whose cause (Unwrap) is Err.
  base::Error ToError() const;
};

}  // namespace torv::client
