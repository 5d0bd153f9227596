#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

namespace torv::base {

Error Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

Error DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace internal {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // Callbacks run outside the lock; `pending` holds those not yet run, `running` the one
  // running now, so that unregistering can skip or wait for them.
  std::set<uint64_t> pending;
  uint64_t running = 0;
  std::thread::id firingThread;
  Context::Callback parentLink;  // keeps this state registered with its parent
  // Set while the timer thread holds an entry for this state; the entry itself is guarded
  // by the timer thread's lock.
  std::atomic<bool> timed{false};
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>>::iterator timer;

  void finish(const Error& e);
};

// untime drops the timer entry of a state that ended before its deadline, so that a
// context cancelled early holds no memory until its deadline would have passed.
void untime(ContextState& s);

void ContextState::finish(const Error& e) {
  std::vector<std::pair<uint64_t, std::function<void()>>> toRun;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = e;
    for (auto& [id, f] : callbacks) {
      pending.insert(id);
      toRun.emplace_back(id, std::move(f));
    }
    callbacks.clear();
    firingThread = std::this_thread::get_id();
  }
  if (timed.load()) untime(*this);
  cv.notify_all();
  for (auto& [id, f] : toRun) {
    {
      std::lock_guard lk(mu);
      if (pending.erase(id) == 0) continue;  // unregistered meanwhile
      running = id;
    }
    f();
    {
      std::lock_guard lk(mu);
      running = 0;
    }
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    firingThread = {};
  }
}

namespace {

// One process-wide timer thread ends contexts whose deadline passed, so that waiting
// code and OnDone callbacks see the deadline without polling.
class Timers {
 public:
  static Timers& get() {
    static Timers t;
    return t;
  }
  void add(Context::Clock::time_point when, const std::shared_ptr<ContextState>& s) {
    {
      std::lock_guard lk(mu_);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { loop(st); });
      // A deadline replaced by an earlier one (WithDeadline on the same state) drops the old.
      if (s->timed.load()) queue_.erase(s->timer);
      s->timer = queue_.emplace(when, s);
      s->timed.store(true);
    }
    cv_.notify_all();
  }
  void remove(ContextState& s) {
    std::lock_guard lk(mu_);
    if (!s.timed.load()) return;
    queue_.erase(s.timer);
    s.timed.store(false);
  }
  ~Timers() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lk, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lk, st, when, [&] { return !queue_.empty() && queue_.begin()->first < when; });
        continue;
      }
      auto s = queue_.begin()->second.lock();
      if (s) s->timed.store(false);
      queue_.erase(queue_.begin());
      if (!s) continue;
      lk.unlock();
      s->finish(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<ContextState>> queue_;
  std::jthread thread_;
};

}  // namespace

void untime(ContextState& s) { Timers::get().remove(s); }

}  // namespace internal

using internal::ContextState;

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  if (!state_->err && state_->deadline && Clock::now() >= *state_->deadline) {
    // The timer thread may lag a little; report the deadline as soon as it has passed.
    return DeadlineExceeded();
  }
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Background never ends: block forever, as the caller asked.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return static_cast<bool>(state_->err); });
}

Context::Callback Context::OnDone(std::function<void()> f) const {
  Callback cb;
  if (!state_) return cb;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->err) {
      cb.state_ = state_;
      cb.id_ = state_->nextID++;
      state_->callbacks.emplace(cb.id_, std::move(f));
      return cb;
    }
  }
  f();
  return cb;
}

Context::Callback::Callback(Callback&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Callback::~Callback() { Stop(); }

void Context::Callback::Stop() {
  if (!state_) return;
  {
    std::unique_lock lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->pending.erase(id_) == 0 && state_->running == id_ &&
        state_->firingThread != std::this_thread::get_id()) {
      state_->cv.wait(lk, [&] { return state_->running != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->deadline = parent.Deadline();
  Context child(s);
  std::weak_ptr<ContextState> weak = s;
  std::weak_ptr<ContextState> weakParent = parent.state_;
  s->parentLink = parent.OnDone([weak, weakParent] {
    auto st = weak.lock();
    if (!st) return;
    Error perr;
    if (auto ps = weakParent.lock()) {
      std::lock_guard lk(ps->mu);
      perr = ps->err;
    }
    st->finish(perr ? perr : Canceled());
  });
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->finish(Canceled());
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point when) {
  auto [child, cancel] = WithCancel(parent);
  auto& st = child.state_;
  bool earlier;
  {
    std::lock_guard lk(st->mu);
    earlier = !st->deadline || when < *st->deadline;
    if (earlier) st->deadline = when;
  }
  if (earlier) {
    if (Context::Clock::now() >= when) {
      st->finish(DeadlineExceeded());
    } else {
      internal::Timers::get().add(when, st);
    }
  }
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration d) {
  return WithDeadline(parent, Context::Clock::now() + d);
}

}  // namespace torv::base
