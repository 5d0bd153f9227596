#pragma once

// Context: cancellation and deadlines carried across threads, so that a blocked transfer
// or wait ends at once. Depends on nothing of ours but base/error.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace torv::base {

// Canceled is the error of a context whose cancel function ran: "context canceled".
Error Canceled();
// DeadlineExceeded is the error of a context whose deadline passed: "context deadline exceeded".
Error DeadlineExceeded();

namespace internal {
struct ContextState;
}

// Context carries cancellation and a deadline across threads, like Go's context.Context.
// Copies share one state; all operations are thread-safe.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background never ends.
  static Context Background();

  // Err is empty while the context lives, then Canceled() or DeadlineExceeded().
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }

  // Deadline is the earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Wait blocks until the context ends.
  void Wait() const;
  // WaitFor blocks until the context ends or `d` passes; true when it ended.
  bool WaitFor(Clock::duration d) const;

  // Callback is a registration made by OnDone; destroying it (or Stop) unregisters the
  // function and, if the function is running on another thread, waits for it to return.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept;
    Callback& operator=(Callback&&) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void Stop();

   private:
    friend class Context;
    std::shared_ptr<internal::ContextState> state_;
    uint64_t id_ = 0;
  };

  // OnDone runs `f` once when the context ends, on the thread that ends it (or at once, on
  // this thread, when it has already ended). `f` must not block for long.
  [[nodiscard]] Callback OnDone(std::function<void()> f) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<internal::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// CancelFunc ends a derived context with Canceled(); calling it again does nothing.
using CancelFunc = std::function<void()>;

// WithCancel derives a context that ends when `parent` ends or the returned function runs.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithDeadline derives a context that also ends with DeadlineExceeded() at `when`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when);
// WithTimeout is WithDeadline(parent, now + d).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d);

}  // namespace torv::base
