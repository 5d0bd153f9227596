#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "sandbox/errors.h"

namespace torv::sandbox {

// IdempotencyCache keeps the first answer of each Idempotency-Key for 24 hours, keyed by
// token, route and key, together with a digest of the request body. Bounded: the oldest
// entries go first once `capacity` is reached. Not thread-safe: the API serializes access.
class IdempotencyCache {
 public:
  explicit IdempotencyCache(size_t capacity = 10000) : capacity_(capacity) {}

  enum class Outcome { Miss, Replay, Conflict };
  struct Lookup {
    Outcome outcome = Outcome::Miss;
    Reply reply;  // the first answer, for Replay
  };
  Lookup Find(const std::string& key, const std::string& bodyDigest);
  void Remember(const std::string& key, const std::string& bodyDigest, const Reply& reply);

 private:
  struct Stored {
    std::string bodyDigest;
    Reply reply;
    std::chrono::steady_clock::time_point at;
  };
  void expire();
  size_t capacity_;
  std::map<std::string, Stored> byKey_;
  std::deque<std::string> order_;
};

}  // namespace torv::sandbox
