/*
 * Writes log lines into timestamped files beside a fixed link path and replaces the current file
 * once it passes a size limit or on request. Write and Rotate work under mu_ and go through
 * openNewLocked, which has createLocked pick and open a name, writes the optional header and
 * queues a background job. That job, run on the worker's thread, repoints the link at the new file
 * and removes old ones, so slow directory work doesn't hold up writers. In exclusive mode a file
 * is used only if this writer created it, in a directory that passes the ownership and permission
 * check.
 */
#include "loglib/internal/filewriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "base/oserror.h"
#include "base/text.h"
#include "loglib/internal/jsonline.h"

namespace torv::loglib {
namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + base::ErrnoText(err);
}

std::string dirOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// The extension keeps its dot, so stem + ext always gives back the link. A dot in a directory name
// doesn't count: "logs.d/app" has the stem "logs.d/app" and an empty extension.
void splitLink(const std::string& link, std::string& stem, std::string& ext) {
  const auto sep = link.find_last_of("/\\");
  const auto dot = link.find_last_of('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) {
    stem = link;
    ext.clear();
    return;
  }
  stem = link.substr(0, dot);
  ext = link.substr(dot);
}

// For "a/app.jsonl" at 15:27:59 on 2026-11-04, n = 0 gives "a/app.2026-11-04T15-27-59.jsonl" and n
// = 2 gives "a/app.2026-11-04T15-27-59_0002.jsonl". The zero padding makes names of one second
// sort in the order of n, and '.' sorts before '_', which puts the plain name first.
std::string logFileName(const std::string& link, std::chrono::system_clock::time_point t, bool local, int n) {
  std::string stem, ext;
  splitLink(link, stem, ext);
  const std::tm tm = base::CivilTime(std::chrono::system_clock::to_time_t(t), local);
  std::string s = stem + '.';
  internal::appendDateTime(s, tm, 'T', '-');
  if (n > 0) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%04d", n);
    s += suffix;
  }
  return s + ext;
}

// Returns bare names, oldest first, which the clean-up relies on when it deletes from the front. A
// directory that can't be opened gives an empty list.
std::vector<logFileInfo> matchingLogFiles(const std::string& link) {
  std::string stem, ext;
  splitLink(link, stem, ext);
  const std::string dir = dirOf(link);
  const std::string linkBase = baseOf(link);
  const std::string errorName = baseOf(stem) + ".error" + ext;
  const std::string prefix = baseOf(stem) + '.';
  const std::string extGz = ext + ".gz";
  std::vector<logFileInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The link and the ".error" file share the prefix of the rotated files, so they have to be
    // excluded by name.
    if (name == linkBase || name == errorName || !name.starts_with(prefix)) continue;
    if (!name.ends_with(ext) && !name.ends_with(extGz)) continue;
    struct stat st {};
    // lstat doesn't follow symlinks, so a link with a matching name is skipped, as is a file that
    // vanished since readdir returned it.
    if (::lstat((dir + '/' + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  ::closedir(d);
  // File times are compared in whole seconds, so files of a burst often tie; the name then
  // decides.
  std::stable_sort(out.begin(), out.end(), [](const logFileInfo& a, const logFileInfo& b) {
    return a.mtimeSec != b.mtimeSec ? a.mtimeSec < b.mtimeSec : a.name < b.name;
  });
  return out;
}

base::Error mkdirAll(const std::string& dir, uint32_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::New(errnoText("mkdir", dir, ENOTDIR));
  }
  const auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode)) return err;
  }
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(dir.c_str(), mode & 0777) != 0 && errno != EEXIST) {
    return base::Error::New(errnoText("mkdir", dir, errno));
  }
  return {};
}

base::Error checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Error::New(errnoText("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return base::Error::New(errnoText("stat", dir, ENOTDIR));
  if (st.st_uid != ::geteuid()) {
    return base::Error::New("the directory " + dir + " belongs to user " + std::to_string(st.st_uid) +
                            ", not to the user running this program (" + std::to_string(::geteuid()) +
                            "): use a directory of that user's own");
  }
  // 022 covers the write bits of group and others: 0755 passes, while 0770 leaves 020 and is
  // refused.
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return base::Error::New("the directory " + dir + " can be written by group or others (mode " + mode +
                            "): make it private with chmod 700 " + dir);
  }
  return {};
}

// worker runs the link and clean-up jobs of one file writer, one after the other. The
// thread holds the state, so jobs never reach back into the writer.
struct rotatingFileWriter::worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  // A job is taken off the queue before it runs, so an empty queue alone doesn't mean idle;
  // waitIdle checks this flag too.
  bool busy = false;
  bool stop = false;

  void run() {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return stop || !jobs.empty(); });
      // Reached with an empty queue only after stop is set, so jobs already queued still run
      // before the thread ends.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      l.unlock();
      job();
      l.lock();
      busy = false;
      cv.notify_all();
    }
  }
};

rotatingFileWriter::rotatingFileWriter(fileWriterSettings s) : s_(std::move(s)), worker_(std::make_shared<worker>()) {
  if (s_.mode == 0) s_.mode = 0644;
}

// Waits for the queued jobs, clean-up included, before it returns, except when it runs on the
// worker thread itself. A thread can't join itself, so it is detached there, and its own
// shared_ptr keeps the worker state alive.
rotatingFileWriter::~rotatingFileWriter() {
  {
    std::lock_guard l(mu_);
    closeLocked();
  }
  {
    std::lock_guard l(worker_->m);
    worker_->stop = true;
  }
  worker_->cv.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

// A closed writer opens a new file here, so Close doesn't end its use. With maxSize 20, a 3-byte
// header and two 11-byte lines make 14 and then 25 bytes, and the second line triggers the
// rotation. A failed write can leave part of b in the file, and size_ counts that part.
base::Result<size_t> rotatingFileWriter::Write(std::string_view b) {
  std::lock_guard l(mu_);
  if (removedLocked()) closeLocked();
  if (fd_ < 0) {
    if (auto err = openNewLocked()) return base::Fail(err);
  }
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size_ += static_cast<int64_t>(done);
      return base::Fail(errnoText("write", path_, err));
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  if (s_.maxSize > 0 && size_ > s_.maxSize) {
    // The line that crossed the limit stays the last of its file; a failed open is
    // retried by the next write.
    closeLocked();
    (void)openNewLocked();
  }
  return done;
}

base::Error rotatingFileWriter::Rotate() {
  std::lock_guard l(mu_);
  closeLocked();
  return openNewLocked();
}

base::Error rotatingFileWriter::Close() {
  std::lock_guard l(mu_);
  if (const int err = closeLocked()) return base::Error::New(errnoText("close", path_, err));
  return {};
}

base::Error rotatingFileWriter::openIfClosed() {
  std::lock_guard l(mu_);
  if (removedLocked()) closeLocked();
  return fd_ < 0 ? openNewLocked() : base::Error{};
}

void rotatingFileWriter::setHeader(headerFunc h) {
  std::lock_guard l(mu_);
  s_.header = std::move(h);
}

int rotatingFileWriter::closeLocked() {
  int err = 0;
  // After EINTR the descriptor is not closed again, since its number may already belong to a file
  // another thread opened.
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  fd_ = -1;
  return err;
}

// An open descriptor stays writable after its file is deleted, so lines would vanish unnoticed; a
// link count of zero reveals this. The callback runs with mu_ held.
bool rotatingFileWriter::removedLocked() {
  if (!s_.exclusive || fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_nlink > 0) return false;
  if (s_.removed) s_.removed(path_);
  return true;
}

base::Result<int> rotatingFileWriter::createLocked(std::chrono::system_clock::time_point now, std::string& path) {
  const std::string first = logFileName(s_.link, now, s_.localTime);
  if (!s_.exclusive) {
    path = first;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, s_.mode & 0777);
    if (fd < 0) return base::Fail(errnoText("open", path, errno));
    return fd;
  }
  // A directory deleted and made again by someone else must not receive the files.
  if (auto err = checkPrivateDir(dirOf(first))) return base::Fail(err);
  constexpr int kMaxNames = 10000;
  // Within the same second the search continues after the last number taken, so a name freed by
  // the clean-up isn't reused and name order stays creation order.
  for (int n = first == lastFirst_ ? lastTaken_ + 1 : 0; n < kMaxNames; ++n) {
    path = logFileName(s_.link, now, s_.localTime, n);
    // O_EXCL makes the open fail if the name exists in any form, even as a dangling symlink, and
    // the loop moves on to the next number.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, s_.mode & 0777);
    if (fd >= 0) {
      lastFirst_ = first;
      lastTaken_ = n;
      // The lock tells the clean-up of another process sharing the directory that the
      // file is in use; it ends with the close.
      (void)::flock(fd, LOCK_EX | LOCK_NB);
      return fd;
    }
    if (errno != EEXIST) return base::Fail(errnoText("open", path, errno));
  }
  return base::Fail(errnoText("open", first, EEXIST) + " (and the next " + std::to_string(kMaxNames - 1) +
                    " names)");
}

base::Error rotatingFileWriter::openNewLocked() {
  const auto now = s_.clock ? s_.clock() : std::chrono::system_clock::now();
  const std::string dir = dirOf(s_.link);
  std::string path;
  auto fd = createLocked(now, path);
  // Directories are made only after a first attempt failed and the directory proves missing. The
  // second createLocked call repeats the privacy check on the new directory.
  if (!fd && s_.createDirs && ::access(dir.c_str(), F_OK) != 0 && errno == ENOENT) {
    if (auto err = mkdirAll(dir, s_.dirMode)) return err;
    fd = createLocked(now, path);
  }
  if (!fd) return fd.error();
  fd_ = *fd;
  path_ = path;
  size_ = 0;
  if (s_.header) {
    const std::string h = s_.header(path);
    size_t done = 0;
    while (done < h.size()) {
      const ssize_t n = ::write(fd_, h.data() + done, h.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A header that can't be written in full doesn't fail the open; size_ counts the bytes that
      // got through.
      if (n < 0) break;
      done += static_cast<size_t>(n);
    }
    size_ = static_cast<int64_t>(done);
  }
  afterOpen(path);
  return {};
}

void rotatingFileWriter::afterOpen(const std::string& path) {
  // The job captures copies, so it needs neither mu_ nor the writer. The link target is a bare
  // file name, resolved relative to the link's own directory.
  auto job = [link = s_.link, target = baseOf(path), cleaner = s_.cleaner, backups = s_.backups] {
    ::unlink(link.c_str());
    (void)::symlink(target.c_str(), link.c_str());
    const auto files = matchingLogFiles(link);
    if (cleaner) {
      cleaner(link, backups, files);
      return;
    }
    // Without a cleaner only the newest backups+1 files stay.
    const std::string dir = dirOf(link);
    const size_t keep = static_cast<size_t>(std::max(backups, 0)) + 1;
    // With backups = 2, keep is 3, so of five files indexes 0 and 1 are deleted. Adding keep to i
    // avoids the unsigned wrap that files.size() - keep would give for a short list.
    for (size_t i = 0; i + keep < files.size(); ++i) ::unlink((dir + '/' + files[i].name).c_str());
  };
  {
    std::lock_guard l(worker_->m);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->cv.notify_all();
  // The thread starts with the first opened file, so a writer that opens none has no thread.
  if (!thread_.joinable()) thread_ = std::thread([w = worker_] { w->run(); });
}

// Must not be called from within a job, which would wait for its own end.
void rotatingFileWriter::waitIdle() {
  std::unique_lock l(worker_->m);
  worker_->cv.wait(l, [&] { return worker_->jobs.empty() && !worker_->busy; });
}

std::string rotatingFileWriter::currentPath() {
  std::lock_guard l(mu_);
  return fd_ >= 0 ? path_ : std::string();
}

}  // namespace torv::loglib
