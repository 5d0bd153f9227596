/*
 * Keeps collections and single objects in two sorted maps and derives entity tags from their
 * versions. Storing a value draws a number from one shared counter, and ETagOf turns it into the
 * tag that ETagMatches looks for in a request's list. Because keys are paths, removing an object
 * also clears what both maps hold below it.
 */
#include "sandbox/store.h"

#include <fmt/format.h>

namespace torv::sandbox {

Collection* Store::Find(const std::string& key) {
  auto it = collections_.find(key);
  return it == collections_.end() ? nullptr : &it->second;
}

// An existing collection keeps its items and only gets a new version.
Collection& Store::Create(const std::string& key) {
  Collection& c = collections_[key];
  c.version = Tick();
  return c;
}

Entry* Store::Singleton(const std::string& key) {
  auto it = singletons_.find(key);
  return it == singletons_.end() ? nullptr : &it->second;
}

Entry& Store::PutSingleton(const std::string& key, base::JSON value) {
  Entry& e = singletons_[key];
  e.value = std::move(value);
  e.version = Tick();
  return e;
}

// Whatever lies below the key goes even when the singleton itself is absent; the result speaks
// only for the singleton.
bool Store::RemoveSingleton(const std::string& key) {
  bool removed = singletons_.erase(key) > 0;
  removeBelow(key + "/");
  return removed;
}

Entry& Store::Put(Collection& c, const std::string& id, base::JSON value) {
  Entry& e = c.items[id];
  e.value = std::move(value);
  e.version = Tick();
  c.version = e.version;
  return e;
}

bool Store::Remove(const std::string& collectionKey, const std::string& id) {
  Collection* c = Find(collectionKey);
  if (!c || c->items.erase(id) == 0) return false;
  c->version = Tick();
  // The closing slash protects siblings: removing item 1 must not touch keys below item 10.
  removeBelow(collectionKey + "/" + id + "/");
  return true;
}

void Store::removeBelow(const std::string& prefix) {
  // Keys sharing a prefix are neighbours in a sorted map, so the scan can stop at the first that
  // differs.
  for (auto it = collections_.lower_bound(prefix); it != collections_.end() && it->first.starts_with(prefix);) {
    it = collections_.erase(it);
  }
  for (auto it = singletons_.lower_bound(prefix); it != singletons_.end() && it->first.starts_with(prefix);) {
    it = singletons_.erase(it);
  }
}

// Each mixing step is reversible modulo 2^64, so different versions give different tags.
std::string ETagOf(uint64_t version) {
  uint64_t z = version * 0x9E3779B97F4A7C15ULL + 0x5D41402ABC4B2A76ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return fmt::format("\"{:016x}\"", z ^ (z >> 31));
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class F>
bool eachTag(std::string_view list, F f) {
  while (!list.empty()) {
    // The split ignores quotes, so a tag containing a comma is rejected, while a comma at the very
    // end leaves an empty rest and passes.
    auto comma = list.find(',');
    std::string_view tag = trim(list.substr(0, comma));
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"' ||
        tag.substr(1, tag.size() - 2).find('"') != std::string_view::npos) {
      return false;
    }
    f(tag);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

bool ValidETagList(std::string_view ifMatch) {
  ifMatch = trim(ifMatch);
  // eachTag returns true for an empty list, so emptiness is tested first.
  return ifMatch == "*" || (!ifMatch.empty() && eachTag(ifMatch, [](std::string_view) {}));
}

bool ETagMatches(std::string_view ifMatch, std::string_view current) {
  ifMatch = trim(ifMatch);
  if (ifMatch == "*") return true;
  bool hit = false;
  eachTag(ifMatch, [&](std::string_view tag) { hit = hit || tag == current; });
  return hit;
}

}  // namespace torv::sandbox
