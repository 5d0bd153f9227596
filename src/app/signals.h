#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace torv::app {

// BlockStopSignals blocks interrupt and terminate in the calling thread, and so in every
// thread it starts afterwards: only the SignalWatch receives them. Call it before any thread
// exists.
void BlockStopSignals();

// UnblockStopSignals undoes BlockStopSignals in the calling thread, for a process that has
// no watch: the signals then end it by their default action.
void UnblockStopSignals();

// SignalWatch receives interrupt and terminate on a thread of its own (they must be blocked
// in every thread: BlockStopSignals first). It starts in the exit mode: a stop signal ends
// the process at once with the exit status set (0 at the start), whatever the other threads
// are doing, so that no step of the start-up (a token file that is a FIFO, a slow disk) can
// hold the process against a stop. Arm switches to the cancel mode, in which the first stop
// signal runs `onSignal` once and later ones are ignored; ExitOnSignal switches back. Stop
// (or destruction) ends the watch and joins the thread; signals arriving after that stay
// pending. Arm and ExitOnSignal are thread-safe.
class SignalWatch {
 public:
  static base::Result<std::unique_ptr<SignalWatch>> Start();
  ~SignalWatch();

  // Arm makes the first stop signal from now on run `onSignal` on the watch's thread.
  void Arm(std::function<void()> onSignal);
  // ExitOnSignal makes a stop signal from now on end the process at once with `status`.
  void ExitOnSignal(int status);
  void Stop();

 private:
  SignalWatch() = default;
  void received();

  int sigFD_ = -1;
  int stopFD_ = -1;
  std::mutex mu_;
  std::function<void()> onSignal_;  // empty: exit mode
  int exitStatus_ = 0;
  bool fired_ = false;  // onSignal_ ran
  std::jthread thread_;
};

}  // namespace torv::app
