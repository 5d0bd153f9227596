#include "mcp/internal/pool.h"

#include <atomic>
#include <semaphore>

#include <gtest/gtest.h>

namespace torv::mcp::internal {
namespace {

// At the end of input a job waiting for a worker that is free runs, even when that worker
// has not yet taken it; a job that only a busy worker could take is told it will not run.
TEST(Pool, EndOfInputRunsTheJobsThatFreeWorkersTake) {
  std::binary_semaphore atTake{0}, go{0}, started{0}, release{0};
  std::atomic<bool> hold{true};
  Pool pool(2, 10, size_t{1} << 20, [&] {
    if (!hold.load()) return;
    atTake.release();
    go.acquire();
  });
  enum { none, ran, refused };
  std::atomic<int> a{none}, b{none}, c{none};
  auto job = [](std::atomic<int>& out, std::binary_semaphore* wait = nullptr, std::binary_semaphore* begun = nullptr) {
    return [&out, wait, begun](bool run) {
      if (run && begun) begun->release();
      if (run && wait) wait->acquire();
      out.store(run ? ran : refused);
    };
  };
  ASSERT_EQ(pool.Submit(1, 10, job(a, &release, &started)), Queued::yes);
  atTake.acquire();
  go.release();
  started.acquire();  // one worker runs A until released
  ASSERT_EQ(pool.Submit(2, 10, job(b)), Queued::yes);
  atTake.acquire();  // the other has seen B and is about to take it
  ASSERT_EQ(pool.Submit(3, 10, job(c)), Queued::yes);
  pool.Finish();
  EXPECT_EQ(c.load(), refused);
  EXPECT_EQ(b.load(), none);
  EXPECT_EQ(pool.Submit(4, 10, job(c)), Queued::stopping);
  hold.store(false);
  go.release();
  release.release();
  pool.Close();
  EXPECT_EQ(a.load(), ran);
  EXPECT_EQ(b.load(), ran);
}

}  // namespace
}  // namespace torv::mcp::internal
