#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/internal/session.h"

namespace torv::mcp::internal {

// releaseFreedMemory hands the pages of freed blocks back to the system. The parsed form
// of a large message is many small blocks; once freed, the allocator would keep them
// resident for good.
void releaseFreedMemory();

// A message this large is followed by releaseFreedMemory once it is gone.
inline constexpr size_t largeMessage = size_t{1} << 20;

// Pool runs jobs on a fixed set of threads. Taking a job never waits: the jobs waiting are
// bounded by count, and the request bytes of the jobs waiting or running by a budget.
// Thread-safe.
class Pool {
 public:
  // beforeTake, when set, runs on a worker each time it has seen a job waiting and is about
  // to take it; tests hold a worker there.
  Pool(int workers, size_t maxWaiting, size_t maxBytes, std::function<void()> beforeTake = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Submit queues a job, or says why it cannot: a job that arrives while nothing waits or
  // runs is always taken.
  Queued Submit(uint64_t ticket, size_t bytes, Job job);

  // Withdraw removes a job that no worker has taken yet; the job is destroyed unrun.
  bool Withdraw(uint64_t ticket);

  // Stop refuses further jobs, and the workers take no more of those waiting.
  void Stop();

  // Finish refuses further jobs because no more come. The jobs waiting that a free worker
  // takes still run, however late that worker gets to them; each of the others is told
  // that it will not run. Does not wait.
  void Finish();

  // Close finishes the pool (after Stop: tells every job still waiting that it will not
  // run) and waits for the jobs that run or will run to end.
  void Close();

 private:
  struct Entry {
    uint64_t ticket = 0;
    size_t bytes = 0;
    Job job;
  };

  void loop();

  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::deque<Entry> q_;
  const size_t maxWaiting_;
  const size_t maxBytes_;
  std::function<void()> beforeTake_;
  size_t bytes_ = 0;  // of the jobs waiting or running
  size_t running_ = 0;
  bool closed_ = false;  // no more jobs are taken in
  bool halted_ = false;  // and none of those waiting is started
  std::vector<std::thread> threads_;
};

}  // namespace torv::mcp::internal
