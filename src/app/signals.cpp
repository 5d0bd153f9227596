#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/oserror.h"

namespace torv::app {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start() {
  sigset_t set = stopSignals();
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  w->sigFD_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (w->sigFD_ < 0) return base::Fail("watching signals: " + base::ErrnoText(errno));
  w->stopFD_ = eventfd(0, EFD_CLOEXEC);
  if (w->stopFD_ < 0) return base::Fail("watching signals: " + base::ErrnoText(errno));
  int sigFD = w->sigFD_, stopFD = w->stopFD_;
  SignalWatch* self = w.get();
  w->thread_ = std::jthread([self, sigFD, stopFD] {
    pollfd fds[2] = {{sigFD, POLLIN, 0}, {stopFD, POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(sigFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) self->received();
      }
    }
  });
  return w;
}

void SignalWatch::received() {
  std::function<void()> run;
  {
    std::lock_guard lk(mu_);
    if (!onSignal_) {
      // _exit, not exit: the main thread may be inside any call, and neither the static
      // destructors nor the buffered streams may be touched under it.
      _exit(exitStatus_);
    }
    if (fired_) return;
    fired_ = true;
    run = onSignal_;
  }
  run();
}

void SignalWatch::Arm(std::function<void()> onSignal) {
  std::lock_guard lk(mu_);
  onSignal_ = std::move(onSignal);
  fired_ = false;
}

void SignalWatch::ExitOnSignal(int status) {
  std::lock_guard lk(mu_);
  onSignal_ = nullptr;
  exitStatus_ = status;
}

void SignalWatch::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] auto n = write(stopFD_, &one, sizeof one);
    thread_.join();
  }
  if (sigFD_ >= 0) close(sigFD_);
  if (stopFD_ >= 0) close(stopFD_);
  sigFD_ = stopFD_ = -1;
}

SignalWatch::~SignalWatch() { Stop(); }

}  // namespace torv::app
