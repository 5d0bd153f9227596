#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"

namespace torv::app {

// BlockStopSignals blocks interrupt and terminate in the calling thread, and so in every
// thread it starts afterwards: only the SignalWatch receives them. Call it before any thread
// exists.
void BlockStopSignals();

// SignalWatch runs `onSignal` on its own thread for the first interrupt or terminate signal.
// Stop (or destruction) ends the watch and joins the thread.
class SignalWatch {
 public:
  static base::Result<std::unique_ptr<SignalWatch>> Start(std::function<void()> onSignal);
  ~SignalWatch();
  void Stop();

 private:
  SignalWatch() = default;
  int sigFD_ = -1;
  int stopFD_ = -1;
  std::jthread thread_;
};

}  // namespace torv::app
