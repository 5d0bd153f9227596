#pragma once

// The user's approval for a client of the stateless era (2026-07-28), which takes no
// requests from the adapter: the first call of a confirmed write answers input_required
// with the question and a signed requestState; the client's retry brings the answer, and
// the write goes out once, as the token step would send it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace torv::tools {

// AskKey is the key of the question in inputRequests and of its answer in inputResponses.
inline constexpr std::string_view AskKey = "confirm";

// stateTool is the name a requestState is signed for, which also binds it to the token
// (its id in the scope): never a tool's own name, so a requestState is no confirm token
// for the tool and a confirm token no requestState.
std::string stateTool(std::string_view tool, std::string_view tokenID);

// ConsumedStates remembers the requestStates that led to a write, so that none writes
// twice in this process. Thread-safe.
class ConsumedStates {
 public:
  virtual ~ConsumedStates() = default;
  // Consume records `state` (its canonical form) as used; false when it was used already,
  // or when the record is full of states still alive.
  virtual bool Consume(std::string_view state) = 0;
};

// NewConsumedStates keeps each used state for `keep` (at least the life of a state) by the
// clock `now`, and at most `max` at once.
std::shared_ptr<ConsumedStates> NewConsumedStates(std::function<std::chrono::steady_clock::time_point()> now,
                                                  std::chrono::seconds keep, size_t max);

// ProcessConsumedStates is the process's record: the steady clock, eleven minutes (a
// state lives ten), 100000 states.
std::shared_ptr<ConsumedStates> ProcessConsumedStates();

}  // namespace torv::tools
