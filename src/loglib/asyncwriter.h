#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "loglib/internal/writers.h"

namespace torv::loglib {

// ErrAsyncWriterClosed is the error of a write to a closed AsyncWriter.
const base::Error& ErrAsyncWriterClosed();
// ErrAsyncWriterFull is the error of a refused write when DiscardOnFull finds no room.
const base::Error& ErrAsyncWriterFull();

namespace internal {
struct asyncState;
struct signal;
}

// AsyncWriter puts a queue and a writer task of its own in front of an entry writer: a
// write only copies the line into the queue. Flushing and closing are watched for
// progress, so a destination that stops accepting lines can be abandoned without hanging
// the caller. The task starts on first use. All operations are thread-safe.
//
// Ownership: the writer task and the close tasks hold the shared state. When a destination
// hangs in a write that cannot be interrupted, destroying the AsyncWriter leaves those tasks
// behind (detached) still blocked; the state and the inner writer stay alive until they end.
class AsyncWriter final : public EntryWriter, public Closer {
 public:
  // `inner` is the destination's chain; `channelSize` the queue capacity in lines (0: a
  // sender waits until the writer task takes its line); with `discardOnFull` a line that
  // finds the queue full is refused at once.
  AsyncWriter(std::shared_ptr<EntryWriter> inner, size_t channelSize, bool discardOnFull = false);
  // Destroying a started writer that was never closed retires it with a 3-second period.
  ~AsyncWriter() override;
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // Inner is the destination's chain.
  const std::shared_ptr<EntryWriter>& Inner() const;

  // WriteEntry queues a copy of the line; ErrAsyncWriterClosed after Close,
  // ErrAsyncWriterFull with DiscardOnFull and no room.
  base::Result<size_t> WriteEntry(Severity level, std::string_view line) override;
  // Write queues the bytes at level info.
  base::Result<size_t> Write(std::string_view bytes) { return WriteEntry(SeverityInfo, bytes); }
  // Close stops new lines, waits until the task has handled every queued one and closes
  // the inner writer when it is closable. Every call returns the same result: the close
  // error, else the last write error.
  base::Error Close() override;
  // Flush waits until every line queued before it has been handled, without time limit.
  base::Error Flush();

  // flushUnlessStalled is Flush that gives up (false) when no item is handled for a whole
  // period. True when the lines were handled or the writer is closed.
  bool flushUnlessStalled(std::chrono::nanoseconds period);
  // closeWatched closes, abandoning the destination (when `flushed` is false at once, else
  // after one period without progress) and returning after one more period without
  // progress. It returns the number of lines dropped so far.
  uint64_t closeWatched(std::chrono::nanoseconds period, bool flushed);
  // retire is closeWatched(period, flushUnlessStalled(period)).
  uint64_t retire(std::chrono::nanoseconds period);
  // abandon makes the task drop every further line and interrupts the inner writer.
  void abandon();

  // Counters: items handled (lines and flush markers) and lines dropped after abandon.
  uint64_t consumed() const;
  uint64_t dropped() const;

 private:
  void start();
  struct closer {
    std::jthread thread;
    std::shared_ptr<internal::signal> finished;
  };
  std::shared_ptr<internal::asyncState> st_;
  std::once_flag startOnce_;
  std::mutex threadsMu_;
  std::jthread task_;
  std::vector<closer> closers_;
};

}  // namespace torv::loglib
