#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sandbox/model.h"

namespace torv::sandbox {

// Rng is a small deterministic generator (splitmix64): the same seed gives the same
// seeded data on every start, which keeps demos and bug reports reproducible.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Below returns a number in [0, n); 0 for n == 0.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  std::string Hex(size_t digits);

 private:
  uint64_t state_;
};

// SeedOf mixes texts into a seed.
uint64_t SeedOf(std::string_view a, std::string_view b = {}, uint64_t n = 0);

// Generate builds a plausible instance of `schema`: every property the schema lists except
// write-only ones (deeper levels only the required ones), values chosen by format, enum,
// range, pattern and the property's name (ids, user names, e-mail addresses, hosts, ports,
// paths, times, fingerprints ...). `index` numbers the item within its collection and
// shapes names ("alice", "vfs-3"). Deterministic for a given seed.
JSON Generate(const Model& model, const JSON& schema, uint64_t seed, int index);

// PersonName is the index-th seeded user name ("alice", "bob" ... then "alice2").
std::string PersonName(int index);

}  // namespace torv::sandbox
