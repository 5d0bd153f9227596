/*
 * Applies retention limits to a directory of rotated log files and gzips those that stay. clean
 * copies the settings, reads the start of each listed file into a retentionEntry, sorts the
 * entries oldest first, unlinks what exceeds a limit and passes the remaining rotated files to
 * queueArchive. runArchives compresses them one at a time on a thread that the first queued path
 * starts and the destructor stops. mu_ guards the settings, queueMu_ the queue and its flags;
 * queueMu_ is released during compression, so queueing does not wait for it.
 */
#include "loglib/internal/cleaner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>

namespace torv::loglib {
namespace {

// A first line longer than this is cut off, so chain fields beyond the limit are not seen and the
// file counts as unsigned.
constexpr size_t firstLineLimit = 65536;

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool endsWithGz(std::string_view name) {
  if (name.size() < 3) return false;
  const auto tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

// readPlain reads up to `limit` bytes.
std::string readPlain(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// readGzip inflates up to `limit` bytes; false when the gzip header does not read.
bool readGzip(int fd, size_t limit, std::string& out) {
  unsigned char header[10];
  size_t got = 0;
  while (got < sizeof header) {
    const ssize_t n = ::read(fd, header + got, sizeof header - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  if (header[0] != 0x1f || header[1] != 0x8b || header[2] != 8) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return false;
  out.assign(limit, '\0');
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(limit);
  unsigned char in[16384];
  int rc = Z_OK;
  // Ends at the limit, at the end of the file or when inflate reports something other than Z_OK.
  // Text decoded up to then is kept, so a damaged body still yields true.
  while (zs.avail_out > 0 && rc == Z_OK) {
    const ssize_t n = ::read(fd, in, sizeof in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    zs.next_in = in;
    zs.avail_in = static_cast<uInt>(n);
    while (zs.avail_in > 0 && zs.avail_out > 0 && rc == Z_OK) rc = inflate(&zs, Z_NO_FLUSH);
  }
  out.resize(limit - zs.avail_out);
  inflateEnd(&zs);
  return true;
}

bool parseDigits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// parseTime reads "YYYY-MM-DD hh:mm:ss" and, with `millis`, ".mmm" after it, in UTC or
// local time; the text must end there.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view s, bool millis, bool local) {
  const size_t len = millis ? 23 : 19;
  int y, mo, d, h, mi, sec, ms = 0;
  if (s.size() != len || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':') return {};
  if (!parseDigits(s, 0, 4, y) || !parseDigits(s, 5, 2, mo) || !parseDigits(s, 8, 2, d) ||
      !parseDigits(s, 11, 2, h) || !parseDigits(s, 14, 2, mi) || !parseDigits(s, 17, 2, sec)) {
    return {};
  }
  if (millis && (s[19] != '.' || !parseDigits(s, 20, 3, ms))) return {};
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return {};
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  const std::time_t t = local ? std::mktime(&tm) : timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
}

// inUse reports whether a file writer holds the file open (the current file of another
// process sharing the directory): such a file is neither removed nor compressed.
bool inUse(const std::string& path) {
  // A shared lock is refused with EWOULDBLOCK while another open of the file holds an exclusive
  // flock; a granted lock goes away when the descriptor closes. A file that cannot be opened
  // counts as not in use.
  fdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  return f.fd >= 0 && ::flock(f.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool isProtected(const retentionEntry& e, const std::string& current, const std::string& newest,
                 const std::optional<std::pair<std::string, uint64_t>>& pos) {
  if (e.name == current || e.name == newest || e.empty) return true;
  return pos && e.isSigned && e.chainID == pos->first && e.seq == pos->second;
}

}  // namespace

// Searches the raw text without parsing JSON: a space after the colon hides the field, and the
// value ends at the first quote, even an escaped one. A missing or unterminated field gives an
// empty string.
std::string rawField(std::string_view line, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const auto at = line.find(pattern);
  if (at == std::string_view::npos) return {};
  const auto from = at + pattern.size();
  const auto end = line.find('"', from);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(from, end - from));
}

// Rewrites the first timestamp found anywhere in the name: app.2026-11-04T15-27-59.jsonl gives
// 2026-11-04 15:27:59. Digits are not range-checked here; parseTime does that.
std::string nameTime(std::string_view name) {
  // YYYY-MM-DDTHH-MM-SS: digits everywhere but at these positions.
  static constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd";
  for (size_t i = 0; i + shape.size() <= name.size(); ++i) {
    bool match = true;
    for (size_t k = 0; k < shape.size() && match; ++k) {
      const char c = name[i + k];
      match = shape[k] == 'd' ? (c >= '0' && c <= '9') : c == shape[k];
    }
    if (!match) continue;
    const auto m = name.substr(i, shape.size());
    return std::string(m.substr(0, 10)) + ' ' + std::string(m.substr(11, 2)) + ':' + std::string(m.substr(14, 2)) +
           ':' + std::string(m.substr(17, 2));
  }
  return {};
}

// The time in a signed first line has milliseconds and takes precedence; when it does not parse,
// the whole seconds in the file name are used instead.
std::optional<std::chrono::system_clock::time_point> retentionEntry::began(bool local) const {
  if (isSigned && !start.empty()) {
    if (auto t = parseTime(start, true, local)) return t;
  }
  const std::string nt = nameTime(name);
  if (!nt.empty()) return parseTime(nt, false, local);
  return {};
}

// Classifies a file by its first line. One that cannot be opened is returned with just name and
// size, so it stays removable, whereas one without content or with a bad gzip header is marked
// empty and thereby protected.
retentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size) {
  retentionEntry e;
  e.name = name;
  e.size = size;
  fdCloser f{::open((dir + '/' + name).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return e;
  std::string head;
  if (endsWithGz(name)) {
    if (!readGzip(f.fd, firstLineLimit, head)) {
      e.empty = true;
      return e;
    }
  } else {
    head = readPlain(f.fd, firstLineLimit);
  }
  if (head.empty()) {
    e.empty = true;
    return e;
  }
  const std::string_view line = std::string_view(head).substr(0, head.find('\n'));
  if (line.find("\"chain_init\":\"1\"") == std::string_view::npos || rawField(line, "chain_v").empty()) return e;
  const std::string id = rawField(line, "chain_id");
  const std::string seqText = rawField(line, "chain_seq");
  uint64_t seq = 0;
  const auto r = std::from_chars(seqText.data(), seqText.data() + seqText.size(), seq);
  if (id.empty() || seqText.empty() || r.ec != std::errc() || r.ptr != seqText.data() + seqText.size()) return e;
  e.isSigned = true;
  e.chainID = id;
  e.seq = seq;
  e.start = rawField(line, "time");
  return e;
}

// Compares sizes without inflating: a gzip trailer ends with the uncompressed length modulo 2^32,
// little-endian. An archive of 3 bytes therefore also matches a size of 3 + 2^32.
bool archiveHolds(const std::string& gz, int64_t size) {
  fdCloser f{::open(gz.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || st.st_size < 20) return false;
  unsigned char magic[2];
  if (::pread(f.fd, magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return false;
  unsigned char tail[8];
  if (::pread(f.fd, tail, 8, st.st_size - 8) != 8) return false;
  const uint32_t isize = static_cast<uint32_t>(tail[4]) | static_cast<uint32_t>(tail[5]) << 8 |
                         static_cast<uint32_t>(tail[6]) << 16 | static_cast<uint32_t>(tail[7]) << 24;
  return isize == static_cast<uint32_t>(static_cast<uint64_t>(size) & 0xFFFFFFFFu);
}

// Writes to a temporary name, renames it into place and unlinks the original last, so an
// interruption leaves the original or a complete archive. When a matching archive exists already,
// as after a stop between rename and unlink, just the original is removed.
void archiveRotatedFile(const std::string& path, const std::atomic<bool>* cancel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const std::string gz = path + ".gz";
  if (!archiveHolds(gz, static_cast<int64_t>(st.st_size))) {
    fdCloser src{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (src.fd < 0) return;
    struct stat sst {};
    const mode_t bits = ::fstat(src.fd, &sst) == 0 ? (sst.st_mode & 0777) : 0644;
    const std::string tmp = gz + ".tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
    if (out < 0) return;
    // The creation mode passes through the umask; the archive keeps the original's bits.
    bool ok = ::fchmod(out, bits) == 0;
    gzFile z = gzdopen(out, "wb9");
    if (!z) {
      ::close(out);
      ::unlink(tmp.c_str());
      return;
    }
    char buf[65536];
    while (ok) {
      // Checked once per chunk of up to 64 KiB, so the destructor need not wait for the rest of a
      // large file.
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        ok = false;
        break;
      }
      const ssize_t n = ::read(src.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      ok = gzwrite(z, buf, static_cast<unsigned>(n)) == static_cast<int>(n);
    }
    // gzclose finishes the stream and closes the descriptor.
    ok = gzclose(z) == Z_OK && ok;
    if (!ok || ::rename(tmp.c_str(), gz.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  ::unlink(path.c_str());
}

void fileCleaner::update(retentionSettings s) {
  std::lock_guard l(mu_);
  s_ = std::move(s);
}

fileCleaner::~fileCleaner() {
  {
    // Setting the flag under the lock keeps runArchives from missing the wake-up between testing
    // its condition and sleeping. The scope ends before join because that thread needs the lock to
    // leave.
    std::lock_guard l(queueMu_);
    stop_ = true;
  }
  cancel_.store(true);
  queueCv_.notify_all();
  if (!archiver_.joinable()) return;
  // The task holds no reference to the cleaner, so the last one is never dropped on it;
  // detaching is only a guard against joining oneself.
  if (archiver_.get_id() == std::this_thread::get_id()) {
    archiver_.detach();
  } else {
    archiver_.join();
  }
}

void fileCleaner::archive(const std::vector<std::string>& paths) {
  std::lock_guard l(archiveMu_);
  for (const auto& p : paths) archiveRotatedFile(p, &cancel_);
}

void fileCleaner::queueArchive(std::vector<std::string> paths) {
  {
    std::lock_guard l(queueMu_);
    if (stop_) return;
    for (auto& p : paths) {
      // queued_ keeps a path until its compression ends, so a later clean that lists the same file
      // does not add it twice. insert copies the string before it is moved.
      if (queued_.insert(p).second) pending_.push_back(std::move(p));
    }
    if (!archiver_.joinable()) archiver_ = std::thread([this] { runArchives(); });
  }
  queueCv_.notify_all();
}

// Holds queueMu_ except while compressing; busy_ covers that gap, when the path has left pending_
// but is not done.
void fileCleaner::runArchives() {
  std::unique_lock l(queueMu_);
  for (;;) {
    queueCv_.wait(l, [&] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    std::string path = std::move(pending_.front());
    pending_.pop_front();
    busy_ = true;
    l.unlock();
    archive({path});
    l.lock();
    // Forgotten even when archiving failed, so a later clean can queue the file again.
    queued_.erase(path);
    busy_ = false;
    queueCv_.notify_all();
  }
  busy_ = false;
  queueCv_.notify_all();
}

// Also returns when the cleaner is stopping, in which case pending paths may remain.
void fileCleaner::waitIdle() {
  std::unique_lock l(queueMu_);
  queueCv_.wait(l, [&] { return stop_ || (pending_.empty() && !busy_); });
}

void fileCleaner::clean(const std::string& link, int, const std::vector<logFileInfo>& files) {
  retentionSettings s;
  {
    std::lock_guard l(mu_);
    s = s_;
  }
  const auto startedAt = s.clock ? s.clock() : std::chrono::system_clock::now();

  std::string current;
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink adds no terminator, so the length comes from n. Without a link, current stays empty
  // and matches no file.
  if (n > 0) {
    const std::string t(target, static_cast<size_t>(n));
    const auto slash = t.find_last_of('/');
    current = slash == std::string::npos ? t : t.substr(slash + 1);
  }
  std::optional<std::pair<std::string, uint64_t>> pos;
  if (auto signer = s.signer.lock()) pos = signer->position();

  std::vector<retentionEntry> entries;
  std::string newest;
  int64_t total = 0;
  for (const auto& f : files) {
    entries.push_back(readRetentionEntry(s.logDir, f.name, f.size));
    newest = std::max(newest, f.name);
    total += f.size;
  }
  std::map<std::string, std::string> chainStart;
  for (const auto& e : entries) {
    if (!e.isSigned) continue;
    auto [it, fresh] = chainStart.try_emplace(e.chainID, e.start);
    if (!fresh && e.start < it->second) it->second = e.start;
  }
  // The files of a chain share one key, its earliest start plus its id, which keeps them adjacent
  // and ordered by sequence even if their names disagree. Unsigned files use the time in the name,
  // in the same layout; a name without a time sorts first.
  const auto sortKey = [&](const retentionEntry& e) {
    if (e.isSigned) return chainStart[e.chainID] + '\0' + e.chainID;
    return nameTime(e.name) + '\0' + e.name;
  };
  std::vector<std::pair<std::string, retentionEntry>> sorted;
  for (auto& e : entries) sorted.emplace_back(sortKey(e), std::move(e));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.seq != b.second.seq) return a.second.seq < b.second.seq;
    return a.second.name < b.second.name;
  });

  // One file beyond maxFilesToKeep is allowed: five files with a limit of 2 give 5 - 2 - 1 = 2 to
  // remove.
  int64_t excess = static_cast<int64_t>(sorted.size()) - s.maxFilesToKeep - 1;
  std::vector<bool> removed(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& e = sorted[i].second;
    if (isProtected(e, current, newest, pos)) continue;
    // Protected files count towards the totals though they are skipped, so a limit can stay
    // exceeded: files of 3, 3 and 9 bytes with a limit of 4 end at the 9-byte current one.
    bool remove = excess > 0 || (s.maxTotalBytes > 0 && total > s.maxTotalBytes);
    if (!remove && s.maxAge.count() > 0 && i + 1 < sorted.size()) {
      // Age runs from the start of the next file in order, not from the file's own. At 12:00 with
      // one hour allowed, a file begun at 08:00 goes when its successor began at 10:00.
      const auto next = sorted[i + 1].second.began(s.useLocalTime);
      remove = next && startedAt - *next > s.maxAge;
    }
    if (!remove || inUse(s.logDir + '/' + e.name)) continue;
    // A file that is gone already counts as removed. After another failure the counters stay as
    // they are, so the next file in order is tried instead.
    if (::unlink((s.logDir + '/' + e.name).c_str()) == 0 || errno == ENOENT) {
      removed[i] = true;
      --excess;
      total -= e.size;
    }
  }

  if (!s.gzipOnRotation) return;
  std::vector<std::string> paths;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const auto& e = sorted[i].second;
    if (removed[i] || isProtected(e, current, newest, pos) || endsWithGz(e.name)) continue;
    if (inUse(s.logDir + '/' + e.name)) continue;
    paths.push_back(s.logDir + '/' + e.name);
  }
  // Compression takes seconds for a large file; the file writer's task (which its close
  // waits for) only queues it.
  if (!paths.empty()) queueArchive(std::move(paths));
}

}  // namespace torv::loglib
