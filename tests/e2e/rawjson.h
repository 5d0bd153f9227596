#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torv::e2e {

// RawMembers splits the JSON object text `obj` into its members, each value as the exact
// bytes that were sent, so a test can compare what a peer wrote rather than a re-encoding.
// Gives an empty list for anything that is not an object.
std::vector<std::pair<std::string, std::string_view>> RawMembers(std::string_view obj);

// RawElements splits the JSON array text `arr` into the exact bytes of its elements.
std::vector<std::string_view> RawElements(std::string_view arr);

// RawMember is the raw value of member `key` of `obj`, or empty.
std::string_view RawMember(std::string_view obj, std::string_view key);

}  // namespace torv::e2e
