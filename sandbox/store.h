#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"

namespace torv::sandbox {

// Entry is one stored object with the version its ETag is made from.
struct Entry {
  base::JSON value;
  uint64_t version = 0;
};

// Collection is the items of one concrete collection path, by item key.
struct Collection {
  std::map<std::string, Entry> items;
  uint64_t version = 0;
  int nextIndex = 0;  // numbers the items the sandbox creates, for their seeded names
};

// Store holds the objects of the simulated server, keyed by "scope|concrete path" where the
// scope separates the virtual sites of the Admin plane. Every change takes a new version
// from one counter, so an ETag never repeats. Not thread-safe: the API serializes access.
class Store {
 public:
  Collection* Find(const std::string& key);
  Collection& Create(const std::string& key);
  Entry* Singleton(const std::string& key);
  Entry& PutSingleton(const std::string& key, base::JSON value);
  bool RemoveSingleton(const std::string& key);
  // Put stores an item and bumps the versions of the item and its collection.
  Entry& Put(Collection& c, const std::string& id, base::JSON value);
  // Remove deletes an item, everything below it ("key/id/..."), and bumps the collection.
  bool Remove(const std::string& collectionKey, const std::string& id);
  // Touch bumps a collection's version after its items changed in place.
  void Touch(Collection& c) { c.version = Tick(); }
  uint64_t Tick() { return ++clock_; }

 private:
  void removeBelow(const std::string& prefix);
  std::map<std::string, Collection> collections_;
  std::map<std::string, Entry> singletons_;
  uint64_t clock_ = 0;
};

// ETagOf is the entity tag of a version: a quoted 16-digit hexadecimal text.
std::string ETagOf(uint64_t version);

// ETagMatches applies an If-Match header value (a list of tags, or "*") to the current tag.
bool ETagMatches(std::string_view ifMatch, std::string_view current);

// ValidETagList reports whether an If-Match value is "*" or a list of quoted tags.
bool ValidETagList(std::string_view ifMatch);

}  // namespace torv::sandbox
