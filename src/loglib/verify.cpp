#include "loglib/verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include "base/oserror.h"
#include "base/text.h"
#include "loglib/internal/signingwriter.h"

namespace torv::loglib {
namespace {

const std::string zeroMAC(32, '\0');

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// takeQuoted reads `prefix`, then text up to the next double quote, at `pos`; advances
// past that quote. The values the signer writes unquoted-escaped hold no quote.
bool takeQuoted(std::string_view line, size_t& pos, std::string_view prefix, std::string_view& value) {
  if (line.substr(pos, prefix.size()) != prefix) return false;
  const size_t start = pos + prefix.size();
  const size_t end = line.find('"', start);
  if (end == std::string_view::npos) return false;
  value = line.substr(start, end - start);
  pos = end + 1;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// rawFromHex decodes 64 lower-case hex digits into 32 bytes; false for anything else.
bool rawFromHex(std::string_view hex, std::string& out) {
  if (hex.size() != 64) return false;
  out.resize(32);
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// signedLine splits a line into the signed body (everything before `,"mac":"`) and the
// code it carries; false when the line does not end in a well-formed "mac" field.
bool signedLine(std::string_view line, std::string_view& body, std::string& mac) {
  static constexpr std::string_view kMac = ",\"mac\":\"";
  if (!endsWith(line, "\"}") || line.size() < kMac.size() + 64 + 2) return false;
  const size_t at = line.size() - 2 - 64 - kMac.size();
  if (line.substr(at, kMac.size()) != kMac) return false;
  body = line.substr(0, at);
  return rawFromHex(line.substr(at + kMac.size(), 64), mac);
}

// soaFields are the fields of a start-of-chain line.
struct soaFields {
  std::string_view time, chainID, prevMAC;
  uint64_t seq = 0;
};

// parseSOA recognises the exact shape the signing writer gives an SOA line, field by field,
// so that a logged value that happens to contain "chain_init" is not taken for one.
bool parseSOA(std::string_view line, soaFields& f) {
  size_t pos = 0;
  std::string_view service, version, seq;
  if (!takeQuoted(line, pos, "{\"time\":\"", f.time)) return false;
  if (!takeQuoted(line, pos, ",\"level\":\"info\",\"service\":\"", service)) return false;
  if (!takeQuoted(line, pos, ",\"chain_init\":\"1\",\"chain_v\":\"", version)) return false;
  if (!takeQuoted(line, pos, ",\"chain_id\":\"", f.chainID) || f.chainID.empty()) return false;
  if (!takeQuoted(line, pos, ",\"chain_seq\":\"", seq) || seq.empty() || seq.size() > 19) return false;
  f.seq = 0;
  for (char c : seq) {
    if (c < '0' || c > '9') return false;
    f.seq = f.seq * 10 + static_cast<uint64_t>(c - '0');
  }
  takeQuoted(line, pos, ",\"prev_mac\":\"", f.prevMAC);
  return line.substr(pos, 8) == ",\"mac\":\"";
}

std::string_view timeOf(std::string_view line) {
  size_t pos = 0;
  std::string_view t;
  if (!takeQuoted(line, pos, "{\"time\":\"", t)) return {};
  return t;
}

// segment is one SOA line and the lines signed after it in the same file.
struct segment {
  std::string chainID;
  uint64_t seq = 0;
  std::string prevMAC;  // hex, as the SOA line carries it
  std::string file;
  uint64_t soaLine = 0;
  std::string lastMAC;  // raw, of the last line read
  std::string lastLineHex;
  uint64_t lines = 0;
  std::string firstTime, lastTime;
  bool startFails = false;  // the SOA line fails its code
  bool lastClosing = false;  // the last line read is a closing line
  // Damaged lines must not grow the lists without bound: a chain shows no more than
  // maxBreaks, so a segment keeps no more either, and all segments together keep no more
  // than the budget they share. The others are only counted.
  std::vector<ChainBreak> breaks;
  uint64_t breaksNotKept = 0;
  size_t maxBreaks = 0;
  size_t* budget = nullptr;

  void breakAt(uint64_t line, std::string reason) {
    if (breaks.size() < maxBreaks && *budget > 0) {
      --*budget;
      breaks.push_back({file, line, std::move(reason)});
    } else {
      ++breaksNotKept;
    }
  }
};

// kBreaksKept bound the breaks kept in all, whatever the number of segments.
constexpr size_t kBreaksKept = 100000;

// lineReader yields the lines of a plain or gzip file (zlib reads plain files as they
// are), holding at most maxLine bytes of one line.
class lineReader {
 public:
  lineReader(int fd, size_t maxLine) : maxLine_(maxLine) {
    z_ = fd >= 0 ? gzdopen(fd, "rb") : nullptr;
    if (!z_ && fd >= 0) ::close(fd);
  }
  ~lineReader() {
    if (z_) gzclose(z_);
  }
  lineReader(const lineReader&) = delete;
  lineReader& operator=(const lineReader&) = delete;

  bool opened() const { return z_ != nullptr; }
  enum class status { line, tooLong, end, failed };
  // next gives the next line without its line feed. A last line without a line feed is a
  // line too.
  status next(std::string& line) {
    line.clear();
    bool overlong = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          if (overlong) return status::tooLong;
          return line.empty() ? status::end : status::line;
        }
        const int n = gzread(z_, buf_, sizeof buf_);
        if (n < 0) return status::failed;
        if (n == 0) {
          // gzread gives 0 at the end and also when the stream stops early.
          int code = Z_OK;
          gzerror(z_, &code);
          if (code != Z_OK) return status::failed;
          eof_ = true;
          continue;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
      if (!overlong && line.size() + take <= maxLine_) {
        line.append(start, take);
      } else {
        overlong = true;
        line.clear();
      }
      pos_ += take;
      if (nl) {
        ++pos_;
        return overlong ? status::tooLong : status::line;
      }
    }
  }
  std::string errorText() {
    int code = Z_OK;
    const char* msg = z_ ? gzerror(z_, &code) : "cannot open";
    if (code == Z_BUF_ERROR) return "the archive ends early";
    return msg ? msg : "read error";
  }

 private:
  gzFile z_ = nullptr;
  size_t maxLine_;
  char buf_[65536];
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// scanFile checks every line of one file on its own, appending its segments; lines
// before the first SOA line make an orphan segment with an empty chain id. Gives false for
// a file that holds no line.
bool scanFile(const std::string& dir, const std::string& name, std::string_view key, const VerifyOptions& opts,
              size_t& budget, std::deque<segment>& out) {
  const VerifyLimits& limits = opts.limits;
  const size_t maxLine = limits.maxLine;
  const int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  const int openErr = errno;
  lineReader r(fd, maxLine);
  segment* cur = nullptr;
  auto orphan = [&](uint64_t lineNo, std::string reason) {
    out.push_back(segment{});
    cur = &out.back();
    cur->file = name;
    cur->maxBreaks = limits.maxBreaks;
    cur->budget = &budget;
    cur->breakAt(lineNo, std::move(reason));
  };
  if (!r.opened()) {
    orphan(0, "cannot open the file: " + base::ErrnoText(fd < 0 ? openErr : ENOMEM));
    return true;
  }
  std::string line, mac;
  uint64_t lineNo = 0;
  for (;;) {
    const auto st = r.next(line);
    if (st == lineReader::status::end) return lineNo > 0;
    ++lineNo;
    if (st == lineReader::status::failed) {
      const std::string why = "the archive is damaged: " + r.errorText();
      cur ? cur->breakAt(lineNo, why) : orphan(lineNo, why);
      if (cur) cur->lastClosing = false;
      return true;
    }
    if (st == lineReader::status::tooLong) {
      const std::string why = "the line is longer than " + std::to_string(maxLine) + " bytes";
      cur ? cur->breakAt(lineNo, why) : orphan(lineNo, why);
      if (cur) {
        ++cur->lines;
        cur->lastClosing = false;
      }
      continue;
    }
    std::string_view body;
    const bool hasMAC = signedLine(line, body, mac);
    soaFields soa;
    if (hasMAC && parseSOA(line, soa)) {
      // Each segment is kept until the chains are put together: a file of nothing but
      // SOA lines must not grow that without bound.
      if (out.size() >= limits.maxSegments) {
        const std::string why = "more than " + std::to_string(limits.maxSegments) + " chain start lines";
        cur ? cur->breakAt(lineNo, why) : orphan(lineNo, why);
        return true;
      }
      out.push_back(segment{});
      cur = &out.back();
      cur->maxBreaks = limits.maxBreaks;
      cur->budget = &budget;
      cur->chainID = std::string(soa.chainID);
      cur->seq = soa.seq;
      cur->prevMAC = std::string(soa.prevMAC);
      cur->file = name;
      cur->soaLine = lineNo;
      cur->lines = 1;
      cur->firstTime = cur->lastTime = std::string(soa.time);
      if (computeMAC(key, body, zeroMAC) != mac) {
        cur->startFails = true;
        cur->breakAt(lineNo, "the chain start line does not match its code");
      }
      cur->lastMAC = mac;
      continue;
    }
    if (!cur) {
      orphan(lineNo, "the line is not part of a chain");
      continue;
    }
    if (cur->chainID.empty()) continue;  // the rest of a file that began outside a chain
    ++cur->lines;
    if (auto t = timeOf(line); !t.empty()) cur->lastTime = std::string(t);
    cur->lastClosing = hasMAC && opts.closingLine && opts.closingLine(line);
    if (!hasMAC) {
      cur->breakAt(lineNo, "the line carries no code");
      continue;
    }
    if (computeMAC(key, body, cur->lastMAC) != mac) {
      cur->breakAt(lineNo, "the line does not match its code: changed, or a line before it was removed, added or moved");
    }
    // Following the codes as written lets a single changed line break only itself.
    cur->lastMAC = mac;
  }
}

base::Result<std::vector<std::string>> listFiles(const std::string& dir, size_t maxFiles) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Fail("cannot read the directory " + dir + ": " + base::ErrnoText(errno));
  std::set<std::string> names;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (!endsWith(name, ".jsonl") && !endsWith(name, ".jsonl.gz")) continue;
    struct stat st{};
    if (::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (names.size() >= maxFiles) {
      return base::Fail("the directory " + dir + " holds more than " + std::to_string(maxFiles) + " log files");
    }
    names.insert(name);
  }
  std::vector<std::string> out;
  for (const auto& n : names) {
    // An archive whose original is still there is the leftover of an interrupted archiving
    // run; the original is the one read.
    if (endsWith(n, ".gz") && names.contains(n.substr(0, n.size() - 3))) continue;
    out.push_back(n);
  }
  // Names hold the start time, so name order is time order, and an archive sorts with the
  // files of its own second.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    auto stem = [](const std::string& s) { return endsWith(s, ".gz") ? std::string_view(s).substr(0, s.size() - 3) : std::string_view(s); };
    return stem(a) != stem(b) ? stem(a) < stem(b) : a < b;
  });
  return out;
}

// chainReport puts the segments of one chain, in file order, together.
ChainReport chainReport(const std::string& id, std::vector<const segment*>& v, size_t maxBreaks) {
  std::stable_sort(v.begin(), v.end(), [](const segment* a, const segment* b) { return a->seq < b->seq; });
  ChainReport r;
  r.ChainID = id;
  r.FirstSeq = v.front()->seq;
  r.FirstTime = v.front()->firstTime;
  r.LastTime = v.back()->lastTime;
  r.StartFails = v.front()->startFails;
  r.Closed = v.back()->lastClosing;
  auto breakAt = [&](const ChainBreak& b) {
    r.Intact = false;
    if (r.Breaks.size() < maxBreaks) {
      r.Breaks.push_back(b);
    } else {
      ++r.BreaksNotShown;
    }
  };
  for (size_t i = 0; i < v.size(); ++i) {
    const segment& s = *v[i];
    r.Lines += s.lines;
    if (r.Files.empty() || r.Files.back() != s.file) r.Files.push_back(s.file);
    if (i > 0) {
      const segment& p = *v[i - 1];
      if (s.seq == p.seq) {
        breakAt({s.file, s.soaLine, "file " + std::to_string(s.seq) + " of the chain appears a second time"});
      } else if (s.seq != p.seq + 1) {
        breakAt({s.file, s.soaLine,
                 "file " + std::to_string(p.seq + 1) + (s.seq > p.seq + 2 ? " to " + std::to_string(s.seq - 1) : "") +
                     " of the chain is missing before this one"});
      } else if (s.prevMAC != base::HexEncode(p.lastMAC)) {
        breakAt({s.file, s.soaLine, "the file does not follow on from the last line of " + p.file});
      }
    }
    for (const auto& b : s.breaks) breakAt(b);
    if (s.breaksNotKept > 0) {
      r.Intact = false;
      r.BreaksNotShown += s.breaksNotKept;
    }
  }
  return r;
}

}  // namespace

base::Result<Verification> VerifyChains(const std::string& dir, std::string_view key, const VerifyOptions& opts) {
  auto files = listFiles(dir, opts.limits.maxFiles);
  if (!files) return base::Fail(files.error());
  Verification out;
  std::deque<segment> segs;  // stable addresses: scanFile keeps a pointer to the last
  size_t budget = kBreaksKept;
  for (const auto& name : *files) {
    if (!scanFile(dir, name, key, opts, budget, segs)) out.EmptyFiles.push_back(name);
  }

  std::vector<ChainReport>& reports = out.Chains;
  std::map<std::string, std::vector<const segment*>> byChain;
  std::vector<std::string> order;
  for (const auto& s : segs) {
    if (s.chainID.empty()) {
      ChainReport orphan;
      orphan.Files = {s.file};
      orphan.Intact = false;
      orphan.Breaks = s.breaks;
      orphan.BreaksNotShown = s.breaksNotKept;
      reports.push_back(std::move(orphan));
      continue;
    }
    auto& v = byChain[s.chainID];
    if (v.empty()) order.push_back(s.chainID);
    v.push_back(&s);
  }
  for (const auto& id : order) reports.push_back(chainReport(id, byChain[id], opts.limits.maxBreaks));
  // Orphans first in name order, then chains by their first file: the report reads from
  // the oldest file on.
  std::stable_sort(reports.begin(), reports.end(), [](const ChainReport& a, const ChainReport& b) {
    return a.Files.front() < b.Files.front();
  });
  return out;
}

const ChainReport* FirstBroken(const std::vector<ChainReport>& reports) {
  const ChainReport* first = nullptr;
  for (const auto& r : reports) {
    if (r.Intact || r.Breaks.empty()) continue;
    const ChainBreak& b = r.Breaks.front();
    const ChainBreak& f = first ? first->Breaks.front() : b;
    if (!first || std::tie(b.File, b.Line) < std::tie(f.File, f.Line)) first = &r;
  }
  return first;
}

}  // namespace torv::loglib
