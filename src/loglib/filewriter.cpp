#include "loglib/filewriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/oserror.h"
#include "loglib/jsonline.h"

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

std::string logFileName(const std::string& link, std::chrono::system_clock::time_point t, bool local) {
  std::string stem, ext;
  splitLink(link, stem, ext);
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  std::string s = stem + '.';
  internal::appendDateTime(s, tm, 'T', '-');
  return s + ext;
}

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
    if (name == linkBase || name == errorName || !name.starts_with(prefix)) continue;
    if (!name.ends_with(ext) && !name.ends_with(extGz)) continue;
    struct stat st {};
    if (::lstat((dir + '/' + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  ::closedir(d);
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
  if (::mkdir(dir.c_str(), mode & 0777) != 0 && errno != EEXIST) {
    return base::Error::New(errnoText("mkdir", dir, errno));
  }
  return {};
}

// worker runs the link and clean-up jobs of one file writer, one after the other. The
// thread holds the state, so jobs never reach back into the writer.
struct rotatingFileWriter::worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool busy = false;
  bool stop = false;

  void run() {
    std::unique_lock l(m);
    for (;;) {
      cv.wait(l, [&] { return stop || !jobs.empty(); });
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

base::Result<size_t> rotatingFileWriter::Write(std::string_view b) {
  std::lock_guard l(mu_);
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
  return fd_ < 0 ? openNewLocked() : base::Error{};
}

void rotatingFileWriter::setHeader(headerFunc h) {
  std::lock_guard l(mu_);
  s_.header = std::move(h);
}

int rotatingFileWriter::closeLocked() {
  int err = 0;
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) err = errno;
  fd_ = -1;
  return err;
}

base::Error rotatingFileWriter::openNewLocked() {
  const auto now = s_.clock ? s_.clock() : std::chrono::system_clock::now();
  const std::string path = logFileName(s_.link, now, s_.localTime);
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, s_.mode & 0777);
  if (fd < 0 && errno == ENOENT && s_.createDirs) {
    if (auto err = mkdirAll(dirOf(path), 0755)) return err;
    fd = ::open(path.c_str(), flags, s_.mode & 0777);
  }
  if (fd < 0) return base::Error::New(errnoText("open", path, errno));
  fd_ = fd;
  path_ = path;
  size_ = 0;
  if (s_.header) {
    const std::string h = s_.header(path);
    size_t done = 0;
    while (done < h.size()) {
      const ssize_t n = ::write(fd_, h.data() + done, h.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      done += static_cast<size_t>(n);
    }
    size_ = static_cast<int64_t>(done);
  }
  afterOpen(path);
  return {};
}

void rotatingFileWriter::afterOpen(const std::string& path) {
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
    for (size_t i = 0; i + keep < files.size(); ++i) ::unlink((dir + '/' + files[i].name).c_str());
  };
  {
    std::lock_guard l(worker_->m);
    worker_->jobs.push_back(std::move(job));
  }
  worker_->cv.notify_all();
  if (!thread_.joinable()) thread_ = std::thread([w = worker_] { w->run(); });
}

void rotatingFileWriter::waitIdle() {
  std::unique_lock l(worker_->m);
  worker_->cv.wait(l, [&] { return worker_->jobs.empty() && !worker_->busy; });
}

std::string rotatingFileWriter::currentPath() {
  std::lock_guard l(mu_);
  return fd_ >= 0 ? path_ : std::string();
}

}  // namespace torv::loglib
