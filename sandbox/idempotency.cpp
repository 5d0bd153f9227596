/*
 * Answers a repeated key with its stored reply, or with Conflict if the body digest differs.
 * byKey_ holds the entries and order_ their order of arrival, which expire() works off from the
 * front.
 */
#include "sandbox/idempotency.h"

namespace torv::sandbox {

namespace {
constexpr auto keep = std::chrono::hours(24);
}

void IdempotencyCache::expire() {
  auto now = std::chrono::steady_clock::now();
  while (!order_.empty()) {
    auto it = byKey_.find(order_.front());
    // order_ runs from oldest to newest, so once the front entry may stay, the ones behind it may
    // too.
    if (it != byKey_.end() && now - it->second.at < keep && byKey_.size() <= capacity_) break;
    if (it != byKey_.end()) byKey_.erase(it);
    order_.pop_front();
  }
}

IdempotencyCache::Lookup IdempotencyCache::Find(const std::string& key, const std::string& bodyDigest) {
  expire();
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return {};
  if (it->second.bodyDigest != bodyDigest) return {Outcome::Conflict, {}};
  return {Outcome::Replay, it->second.reply};
}

void IdempotencyCache::Remember(const std::string& key, const std::string& bodyDigest, const Reply& reply) {
  if (byKey_.contains(key)) return;
  byKey_[key] = {bodyDigest, reply, std::chrono::steady_clock::now()};
  order_.push_back(key);
  expire();
}

}  // namespace torv::sandbox
