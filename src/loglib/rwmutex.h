#pragma once

#include <condition_variable>
#include <mutex>

namespace torv::loglib::internal {

// rwMutex is a reader/writer lock that lets a waiting writer in before new readers. The
// standard shared_mutex may prefer readers, so a steady stream of loggers could keep a
// reconfiguration, or the close of an async writer, waiting indefinitely. Readers must not
// take it recursively. Satisfies SharedMutex for std::shared_lock and std::unique_lock.
class rwMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++writersWaiting_;
    writerCv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writersWaiting_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writer_ = false;
    }
    writerCv_.notify_one();
    readerCv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    readerCv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool wakeWriter;
    {
      std::lock_guard l(m_);
      wakeWriter = --readers_ == 0 && writersWaiting_ > 0;
    }
    if (wakeWriter) writerCv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable readerCv_;
  std::condition_variable writerCv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};

}  // namespace torv::loglib::internal
