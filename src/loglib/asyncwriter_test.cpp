#include "loglib/asyncwriter.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "loglib/writers_testing.h"

namespace torv::loglib {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto period = 50ms;
// A bound for what must not wait on a blocked writer: it would wait until the test opens the
// gate (never, within the assertion), so a loaded machine gets room without hiding that.
constexpr auto atOnce = 2s;

std::shared_ptr<testing::recorder> blockingRecorder(bool interruptible, int blockFrom = 1) {
  auto rec = std::make_shared<testing::recorder>();
  rec->g = std::make_shared<testing::gate>();
  rec->interruptible = interruptible;
  rec->blockFrom = blockFrom;
  return rec;
}

TEST(AsyncWriter, HandOffReturnsOnlyOnceTheLineIsTaken) {
  auto rec = blockingRecorder(false);
  AsyncWriter w(rec, 0);
  ASSERT_TRUE(w.Write("one\n"));  // taken: the task now blocks inside the inner write
  rec->g->waitForBlocked(1);
  std::atomic<bool> returned{false};
  std::thread second([&] {
    EXPECT_TRUE(w.Write("two\n"));
    returned = true;
  });
  std::this_thread::sleep_for(period);
  EXPECT_FALSE(returned) << "a hand-off write returned before the task took its line";
  rec->g->open();
  second.join();
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(rec->lines(), (std::vector<std::string>{"one\n", "two\n"}));
  EXPECT_EQ(rec->closes, 1);
}

TEST(AsyncWriter, CloseWritesEverythingHandedOverAndIsFinal) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}}) {
    SCOPED_TRACE(cap);
    auto rec = std::make_shared<testing::recorder>();
    rec->writeErr = base::Error::New("disk full");
    AsyncWriter w(rec, cap);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.Write(std::to_string(t) + ":" + std::to_string(i) + "\n"));
      });
    }
    for (auto& s : senders) s.join();
    const base::Error first = w.Close();
    EXPECT_EQ(first.Text(), "disk full");  // the last write error, the inner close being clean
    EXPECT_TRUE(first.SameAs(w.Close()));
    EXPECT_EQ(rec->lines().size(), 200u);
    EXPECT_EQ(w.consumed(), 200u);
    EXPECT_EQ(rec->closes, 1);
    auto late = w.Write("late\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "loglib: async writer is closed");
  }
}

TEST(AsyncWriter, CloseErrorWinsAndUnusedWriterCloses) {
  auto rec = std::make_shared<testing::recorder>();
  rec->closeErr = base::Error::New("close failed");
  AsyncWriter w(rec, 0);
  EXPECT_EQ(w.Close().Text(), "close failed");
  EXPECT_EQ(rec->closes, 1);
  EXPECT_TRUE(w.flushUnlessStalled(period));  // closed: nothing to wait for
}

TEST(AsyncWriter, DiscardOnFullRefusesAtOnce) {
  for (size_t cap : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(cap);
    auto rec = blockingRecorder(false);
    AsyncWriter w(rec, cap, true);
    // The first line may be refused while the task is still starting up.
    while (!w.Write("busy\n")) std::this_thread::yield();
    rec->g->waitForBlocked(1);
    for (size_t i = 0; i < cap; ++i) ASSERT_TRUE(w.Write("queued\n"));
    const auto t0 = Clock::now();
    auto r = w.Write("refused\n");
    EXPECT_LT(Clock::now() - t0, atOnce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "async writer is full");
    EXPECT_EQ(w.dropped(), 0u);
    rec->g->open();
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(rec->lines().size(), 1 + cap);
  }
}

TEST(AsyncWriter, StalledWriterIsAbandonedAndItsQueueCounted) {
  auto rec = blockingRecorder(true);
  AsyncWriter w(rec, 8);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write("line\n"));
  rec->g->waitForBlocked(1);
  const auto t0 = Clock::now();
  EXPECT_FALSE(w.flushUnlessStalled(period));
  EXPECT_GE(Clock::now() - t0, period);
  EXPECT_EQ(w.closeWatched(period, false), 3u);  // the blocked line fails, the other three drop
  EXPECT_GE(rec->interrupts, 1);
  EXPECT_TRUE(rec->lines().empty());
  EXPECT_EQ(w.Close().Text(), "interrupted");
}

TEST(AsyncWriter, UninterruptibleHangEndsTheWaitAfterTwoPeriods) {
  auto rec = blockingRecorder(false);
  {
    AsyncWriter w(rec, 8);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write("line\n"));
    rec->g->waitForBlocked(1);
    const auto t0 = Clock::now();
    EXPECT_EQ(w.retire(period), 0u);
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 2 * period);  // flush gives up after one period, the close after one more
    EXPECT_LT(took, 2 * period + atOnce);
    rec->g->open();
    EXPECT_FALSE(w.Close());  // the hung close completes once the write returns
    EXPECT_EQ(w.dropped(), 2u);
    EXPECT_EQ(w.Write("after\n").error().Text(), "loglib: async writer is closed");
  }
  EXPECT_EQ(rec->lines().size(), 1u);
}

TEST(AsyncWriter, SlowButProgressingWriterIsWaitedFor) {
  auto rec = std::make_shared<testing::recorder>();
  rec->delay = 10ms;
  AsyncWriter w(rec, 64);
  // ~400 ms of work, over two periods; each line leaves the writer 140 ms to spare, so a
  // busy machine that delays one wake-up does not look like a stall.
  constexpr auto slowPeriod = 150ms;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(w.Write("line\n"));
  EXPECT_TRUE(w.flushUnlessStalled(slowPeriod));
  EXPECT_EQ(rec->lines().size(), 40u);
  EXPECT_EQ(w.closeWatched(slowPeriod, true), 0u);
}

}  // namespace
}  // namespace torv::loglib
