#pragma once

// Checking signed log chains written by loglib's rotating files: every line's code, the
// start-of-chain (SOA) line of every file and the links from one file to the next. Needs
// nothing but the directory and the key.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::loglib {

// ChainBreak is the first place where a chain stops proving itself: the file (base name),
// the line within it (1-based, as read after decompression) and what was found there.
struct ChainBreak {
  std::string File;
  uint64_t Line = 0;
  std::string Reason;
};

// ChainReport is what the verifier found for one chain id.
struct ChainReport {
  std::string ChainID;  // empty for lines and files that belong to no chain
  std::vector<std::string> Files;  // base names, in segment order
  uint64_t FirstSeq = 0;  // > 0 when older files were removed by retention
  uint64_t Lines = 0;     // SOA lines included
  std::string FirstTime, LastTime;  // the "time" values of the first and last line read
  bool Intact = true;
  ChainBreak Break;  // set when !Intact
};

// VerifyLimits bound what one verification reads.
struct VerifyLimits {
  size_t maxLine = size_t{8} << 20;  // a longer line is a break
  size_t maxFiles = 100000;          // more candidate files: an error
  size_t maxSegments = 1000000;      // more SOA lines in all: the rest of the file is a break
};

// VerifyChains reads every "*.jsonl" and "*.jsonl.gz" regular file of `dir` (an archive is
// skipped when its uncompressed twin is still there) and checks them with `key`. Chains are
// reported in the order of their first file's name. A chain may begin with a later segment
// than 0 (retention removes the oldest files); any other gap, a duplicate segment, a wrong
// code, a line outside a chain, an overlong line or a damaged archive is a break. Removing
// whole files from the end of a chain cannot be seen from the files alone.
// Errors: the directory cannot be listed, or holds too many files.
base::Result<std::vector<ChainReport>> VerifyChains(const std::string& dir, std::string_view key,
                                                    VerifyLimits limits = {});

// FirstBroken is the report whose break comes first in reading order (file name, then
// line), or nullptr when every chain is intact.
const ChainReport* FirstBroken(const std::vector<ChainReport>& reports);

}  // namespace torv::loglib
