#pragma once

// Reading the raw text of members and elements out of a JSON text that a reader has
// already accepted, without parsing it again: for a framing layer that echoes a member as
// the client wrote it (a request id's own digits) or hands an element on. See base/json.h
// for which JSON path serves what. Depends on nothing of ours but base/json.h.

#include <optional>
#include <string_view>
#include <vector>

namespace torv::base {

// RawMember is the text of the member `key` of the JSON object text `obj` (the last one
// when the key repeats), or nothing. `obj` must already have been accepted by ParseJSON.
std::optional<std::string_view> RawMember(std::string_view obj, std::string_view key);

// RawElements is the texts of the elements of the JSON array text `arr`, which must already
// have been accepted by ParseJSON.
std::vector<std::string_view> RawElements(std::string_view arr);

// BlankJSON reports whether `s` holds only JSON white space.
bool BlankJSON(std::string_view s);

}  // namespace torv::base
