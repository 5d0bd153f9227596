#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace torv::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Err());
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(grandchild.Err(), Canceled()));
  EXPECT_EQ(child.Err().Text(), "context canceled");
  cancelChild();  // again: nothing changes
  cancelParent();
  EXPECT_TRUE(parent.IsDone());
}

TEST(Context, DeadlineEndsWaitersAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto cb = ctx.OnDone([&] { fired = true; });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  // The timer thread wakes waiters before it runs the callbacks, so the callback may
  // still be on its way when Wait returns.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired.load());
  // A child of an ended context is born ended, with the parent's error.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 20ms);
  auto [child, c2] = WithTimeout(parent, 10s);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
}

TEST(Context, StoppedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto cb = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto cb = ctx.OnDone([&] { late = true; });  // already ended: runs at once
  EXPECT_TRUE(late);
}

TEST(Context, CancelFromManyThreads) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> runs{0};
    auto cb = ctx.OnDone([&] { runs++; });
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) ts.emplace_back([c = cancel] { c(); });
    ts.clear();
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace torv::base
