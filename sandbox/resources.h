#pragma once

#include <map>
#include <string>

#include "sandbox/errors.h"
#include "sandbox/model.h"
#include "sandbox/router.h"
#include "sandbox/store.h"
#include "sandbox/tokens.h"

namespace torv::sandbox {

// Call is one admitted request on its way to the objects.
struct Call {
  const Model& model;
  Store& store;
  const Route& route;
  const Match& match;
  const Token* token;  // nullptr on public routes
  std::string scope;   // store scope: "sa", or "adm:" + the token's virtual site
  std::multimap<std::string, std::string> query;
  base::JSON body;     // null when the request had none
  bool dryRun = false;
  std::string ifMatch;  // empty when absent

  std::string Concrete() const { return FillPath(route.segments, match.params); }
  std::string Key(std::string_view concretePath) const { return scope + "|" + std::string(concretePath); }
  std::string QueryValue(const std::string& name) const;
};

// Serve carries out an admitted call on the in-memory objects: lists with paging, single
// objects with ETags, creations, replacements, partial updates, deletions, actions and dry
// runs, seeding collections and objects the first time they are touched.
Reply Serve(Call& call);

// EnsureCollection returns the collection at `concrete` (an instance of `listRoute`'s path),
// seeding it the first time it is touched.
Collection& EnsureCollection(Call& call, const Route& listRoute, const std::string& concrete);

// SeedCount is how many items a collection starts with, by its path template.
int SeedCount(std::string_view collectionTemplate);

// Special answers the routes whose answer is not a stored object (the token scope, the event
// catalogue ...) and the actions that change state beyond their own object. Returns true when
// it produced `reply`.
bool Special(Call& call, Reply& reply);

// EventCatalog is the log event catalogue the sandbox reports.
base::JSON EventCatalog();

// Tune adjusts a freshly generated object of `schemaName` so that it reads like a real one
// (user names, certificate subjects, virtual site states ...).
void Tune(std::string_view schemaName, base::JSON& obj, int index, std::string_view scope);

}  // namespace torv::sandbox
