#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace torv::app {

// PathError is the payload of a failed file operation: the operation ("open", "read"), the
// path and the operating system's error number. Its error text reads
// "open <path>: no such file or directory".
struct PathError {
  std::string Op;
  std::string Path;
  int Errno = 0;
};

// MaxTokenFileSize bounds what readTokenFile reads: a token is a few dozen bytes, and a
// path such as /dev/zero must give an error rather than exhaust memory.
inline constexpr size_t MaxTokenFileSize = 1 << 20;

// ReadWholeFile returns the content of the file at `path`, at most `limit` bytes. Errors
// carry a PathError; a longer file gives "read <path>: file too large" (EFBIG).
base::Result<std::string> ReadWholeFile(const std::string& path, size_t limit);

// ReadPrivateFile is ReadWholeFile for a file that holds a secret of its owner: it refuses,
// before reading anything, a file that is not a regular file (a FIFO would wait for a
// writer for ever: the file is opened without waiting and examined first) and one that
// group or others can read or write, with a message saying how to fix it. Errors of the
// open and the read carry a PathError.
base::Result<std::string> ReadPrivateFile(const std::string& path, size_t limit);

// osGetenv is the process environment's value of `name`, empty when unset.
std::string osGetenv(const std::string& name);

}  // namespace torv::app
