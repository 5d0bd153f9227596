#pragma once

// The streaming JSON reader: the canonical text of a JSON text written without building
// a tree, its list form, and the check-only reader. See base/json.h for which JSON path
// serves what. Depends on nothing of ours but base/error.h.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace torv::base {

// MaxCanonicalInput is the longest text the canonicaliser reads; its offsets are 32 bits
// wide, and no text below this size can make an output that outgrows them.
inline constexpr size_t MaxCanonicalInput = size_t(512) << 20;

// AppendCanonicalJSON appends to `out` exactly the text AppendJSON(out, *ParseJSON(text),
// {.escapeHTML = escapeHTML}) appends, without building the value: objects with their keys
// in byte order and only the last of a repeated key, numbers in their shortest form, strings
// escaped as the encoder escapes them. Memory: the output, 8 bytes per member of every
// object still open, and one copy of an object whose members arrive out of order while
// they are put in order. Refuses exactly the texts ParseJSON refuses, and texts longer than
// MaxCanonicalInput; the NUL and nesting errors have ParseJSON's texts, the others say what
// was wrong at which byte. On error `out` holds a partial text.
Error AppendCanonicalJSON(std::string& out, std::string_view text, bool escapeHTML = false);

// CheckJSON reports whether ParseJSON would read `text`, building and writing nothing; the
// errors are AppendCanonicalJSON's. For readers that walk a text only once it is known to be
// well-formed.
Error CheckJSON(std::string_view text);

// CanonicalJSONList reads a JSON array as AppendCanonicalJSON would and hands the canonical
// text of each item to `each`, in order, until `each` returns false; the items after that
// are checked and counted but not written. The text handed over is valid only during the
// call. Gives the number of items. Errors: where AppendCanonicalJSON fails, and when the
// text is not an array.
Result<size_t> CanonicalJSONList(std::string_view text, const std::function<bool(std::string_view)>& each,
                                 bool escapeHTML = false);

}  // namespace torv::base
