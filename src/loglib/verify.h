#pragma once

// Checking signed log chains written by loglib's rotating files: every line's code, the
// start-of-chain (SOA) line of every file and the links from one file to the next. Needs
// nothing but the directory and the key.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace torv::loglib {

// ChainBreak is a place where a chain stops proving itself: the file (base name), the line
// within it (1-based, as read after decompression) and what was found there.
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
  // Breaks are the places where the chain stops proving itself, in chain order, at most
  // VerifyLimits::maxBreaks of them; BreaksNotShown counts the others.
  std::vector<ChainBreak> Breaks;
  uint64_t BreaksNotShown = 0;
  // StartFails is set when the chain's first line read fails its code. When that holds for
  // every chain, the key is more likely wrong than every chain edited.
  bool StartFails = false;
  // Closed is set when the chain's last line is one VerifyOptions::closingLine recognises:
  // without it, the chain was cut short at its end, or its writer is still running (or
  // was killed).
  bool Closed = false;
};

// Verification is what VerifyChains found in a directory.
struct Verification {
  // Chains are reported in the order of their first file's name; lines and files that
  // belong to no chain come as reports with an empty ChainID.
  std::vector<ChainReport> Chains;
  // EmptyFiles hold no line at all, so they belong to no chain. A file opened at a rotation
  // stays empty until the next line is written.
  std::vector<std::string> EmptyFiles;
};

// VerifyLimits bound what one verification reads and reports.
struct VerifyLimits {
  size_t maxLine = size_t{8} << 20;  // a longer line is a break
  size_t maxFiles = 100000;          // more candidate files: an error
  size_t maxSegments = 1000000;      // more SOA lines in all: the rest of the file is a break
  size_t maxBreaks = 20;             // breaks kept per chain; the others are only counted
};

// VerifyOptions configure VerifyChains.
struct VerifyOptions {
  VerifyLimits limits;
  // closingLine recognises the line a writer ends its chain with (it is given the whole
  // line). Empty: no chain is reported closed.
  std::function<bool(std::string_view line)> closingLine;
};

// VerifyChains reads every "*.jsonl" and "*.jsonl.gz" regular file of `dir` (an archive is
// skipped when its uncompressed twin is still there) and checks them with `key`. A chain
// may begin with a later segment than 0 (retention removes the oldest files); any other
// gap, a duplicate segment, a wrong code, a line outside a chain, an overlong line or a
// damaged archive is a break. Every break is reported, not only the first: the codes are
// followed as written, so one changed line breaks only itself. Whole files removed from the
// end of a chain, or a chain cut at its end, leave no break: only the missing closing line
// (ChainReport::Closed) shows it.
// Errors: the directory cannot be listed, or holds too many files.
base::Result<Verification> VerifyChains(const std::string& dir, std::string_view key, const VerifyOptions& opts = {});

// FirstBroken is the report whose first break comes first in reading order (file name,
// then line), or nullptr when every chain is intact.
const ChainReport* FirstBroken(const std::vector<ChainReport>& reports);

}  // namespace torv::loglib
