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

}  // namespace torv::tools
