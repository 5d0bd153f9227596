#include "app/signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::Start(std::function<void()> onSignal) {
  BlockStopSignals();
  sigset_t set = stopSignals();
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  w->sigFD_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (w->sigFD_ < 0) return base::Fail(std::string("watching signals: ") + std::strerror(errno));
  w->stopFD_ = eventfd(0, EFD_CLOEXEC);
  if (w->stopFD_ < 0) return base::Fail(std::string("watching signals: ") + std::strerror(errno));
  int sigFD = w->sigFD_, stopFD = w->stopFD_;
  w->thread_ = std::jthread([sigFD, stopFD, onSignal = std::move(onSignal)] {
    pollfd fds[2] = {{sigFD, POLLIN, 0}, {stopFD, POLLIN, 0}};
    while (true) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (read(sigFD, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          onSignal();
          // Later signals are taken and ignored: the first one already ends serving.
        }
      }
    }
  });
  return w;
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
