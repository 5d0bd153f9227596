/*
 * Gives certain sandbox API routes behaviour of their own, gives example objects plausible values
 * and builds a fixed event catalogue. Special compares the call's method and path template with
 * the routes it knows and hands a match to a helper. The helpers reach their data through the
 * call's store, which seeds a collection on first use when the model has a list route with a
 * schema for it. Changes are made in place on the stored entries, and the collection is touched
 * afterwards. Changed entries also take a fresh store tick as their version, which the ETag
 * headers are made from. Tune and EventCatalog use no store: the first edits the object it is
 * given, the second builds its answer from constant tables.
 */
#include <fmt/format.h>

#include "sandbox/api.h"
#include "sandbox/generate.h"
#include "sandbox/resources.h"

namespace torv::sandbox {

namespace {

// Overwrites a key only when the object already has it. Tune can therefore name every field it
// knows for a schema without adding one that the generated object left out.
void set(JSON& obj, const char* key, JSON value) {
  if (obj.is_object() && obj.contains(key)) obj[key] = std::move(value);
}

// Wraps the index round the list, so any index is valid: index 7 in a list of five gives element
// 2.
template <class T, size_t N>
const T& pick(const T (&list)[N], int index) {
  return list[static_cast<size_t>(index) % N];
}

std::string planeOf(const Call& c) { return c.route.plane; }

// collectionAt is the collection at a path without placeholders, seeded when first touched.
Collection* collectionAt(Call& c, const std::string& concrete) {
  const Route* list = c.model.ListRoute(concrete);
  // Without a list route or its schema there is nothing to seed from, so only a collection already
  // in the store can be found. Callers must test the result for null.
  if (!list || !list->schema) return c.store.Find(c.Key(concrete));
  return &EnsureCollection(c, *list, concrete);
}

// Takes the path twice because the route is looked up by its template while the data is keyed by
// the filled-in path. Two parents under one template thus keep separate collections. The result
// can be null, as with collectionAt.
Collection* collectionOf(Call& c, const std::string& concrete, const std::string& tmpl) {
  const Route* list = c.model.ListRoute(tmpl);
  if (!list || !list->schema) return c.store.Find(c.Key(concrete));
  return &EnsureCollection(c, *list, concrete);
}

// Acknowledges every open notification of the plane and answers with how many it changed. Entries
// already acknowledged are skipped, so they keep their first owner, time and version, and a second
// call in a row reports 0.
Reply ackAll(Call& c) {
  Collection* coll = collectionAt(c, "/" + planeOf(c) + "/notifications");
  int n = 0;
  if (coll) {
    for (auto& [id, e] : coll->items) {
      if (e.value.value("acknowledged", false)) continue;
      e.value["acknowledged"] = true;
      // A call without a token is recorded with an empty owner.
      e.value["acknowledgedBy"] = c.token ? c.token->owner : "";
      e.value["acknowledgedAt"] = FormatTime(Clock::now());
      e.version = c.store.Tick();
      ++n;
    }
    c.store.Touch(*coll);
  }
  return JSONReply(200, {{"acknowledged", n}});
}

Reply ackOne(Call& c) {
  Collection* coll = collectionAt(c, "/" + planeOf(c) + "/notifications");
  // Without a collection the iterator is a value-initialised placeholder. It must not be compared
  // or dereferenced, so the next line tests coll first.
  auto it = coll ? coll->items.find(c.match.params.at("id")) : decltype(coll->items.end()){};
  if (!coll || it == coll->items.end()) return NotFound("Notification", c.match.params.at("id"));
  // Unlike ackAll, this does not look at the old state: acknowledging again replaces the owner and
  // time and gives a new version.
  it->second.value["acknowledged"] = true;
  it->second.value["acknowledgedBy"] = c.token ? c.token->owner : "";
  it->second.value["acknowledgedAt"] = FormatTime(Clock::now());
  it->second.version = c.store.Tick();
  c.store.Touch(*coll);
  // The body and ETag are taken after the tick, so both describe the entry as it is now stored.
  Reply r = JSONReply(200, it->second.value);
  r.Header("ETag", ETagOf(it->second.version));
  return r;
}

// clearCollection empties a collection (DELETE on its path). Permanent bans stay unless the
// request asks for them too.
Reply clearCollection(Call& c) {
  Collection* coll = collectionOf(c, c.Concrete(), c.route.path);
  int removed = 0, kept = 0;
  // Only the exact text "true" counts; any other value, or a different case, keeps the permanent
  // bans.
  bool includePermanent = c.QueryValue("includePermanent") == "true";
  if (coll) {
    for (auto it = coll->items.begin(); it != coll->items.end();) {
      // An entry without the "permanent" field counts as not permanent and is removed.
      if (!includePermanent && it->second.value.value("permanent", false)) {
        ++kept;
        ++it;
        continue;
      }
      // erase invalidates the iterator it is given and returns the next one, so the loop header
      // must not advance it as well.
      it = coll->items.erase(it);
      ++removed;
    }
    c.store.Touch(*coll);
  }
  // The answer takes its keys from the route's response schema, and stays an empty object when
  // there is no schema or it has no properties.
  JSON answer = JSON::object();
  if (c.route.schema) {
    const JSON& s = c.model.Resolve(*c.route.schema);
    if (auto props = s.find("properties"); props != s.end() && props->is_object()) {
      for (auto it = props->begin(); it != props->end(); ++it) {
        // Any property other than the two named here receives the removed count. With 8 entries, 2
        // of them permanent and kept, keptPermanent is 2, failed is 0 and every other property is
        // 6.
        answer[it.key()] = it.key() == "keptPermanent" ? kept : it.key() == "failed" ? 0 : removed;
      }
    }
  }
  return JSONReply(200, answer);
}

// Finds an entry that the caller is about to change. The version is stamped and the collection
// touched before the pointer is returned, so using this for a plain read would change the entry's
// ETag. Null means no such collection or id.
Entry* itemAt(Call& c, const std::string& collection, const std::string& id) {
  Collection* coll = collectionAt(c, collection);
  if (!coll) return nullptr;
  auto it = coll->items.find(id);
  if (it == coll->items.end()) return nullptr;
  it->second.version = c.store.Tick();
  c.store.Touch(*coll);
  return &it->second;
}

JSON task(Call& c, const std::string& kind) {
  // The tick is part of the seed, so the id does not depend on the path and kind alone.
  Rng rng(SeedOf(c.Concrete(), kind, c.store.Tick()));
  return {{"id", rng.Hex(16)}, {"kind", kind}, {"state", "running"}, {"progress", 0},
          {"startedAt", FormatTime(Clock::now())}};
}

Reply vsiteState(Call& c, const std::string& state) {
  Entry* e = itemAt(c, "/sa/vsites", c.match.params.at("id"));
  if (!e) return NotFound("VirtualSite", c.match.params.at("id"));
  e->value["state"] = state;
  e->value["modifiedAt"] = FormatTime(Clock::now());
  return JSONReply(200, {{"accepted", true},
                         {"message", fmt::format("Virtual site {} is {}", c.match.params.at("id"), state)},
                         {"affected", 1}});
}

// Sets the state at once in both cases; accepted only selects the answer. True gives 202 with a
// task description that is not stored here, false gives 200 with the node itself and its ETag.
Reply nodeState(Call& c, const std::string& state, bool accepted) {
  Entry* e = itemAt(c, "/sa/ha/nodes", c.match.params.at("id"));
  if (!e) return NotFound("ClusterNode", c.match.params.at("id"));
  e->value["state"] = state;
  if (accepted) return JSONReply(202, task(c, state == "draining" ? "drain" : "undrain"));
  Reply r = JSONReply(200, e->value);
  r.Header("ETag", ETagOf(e->version));
  return r;
}

}  // namespace

// Returns true once reply is filled. False means no case applied and reply is unchanged, so the
// caller has to answer the call. Paths are compared as templates, with "{id}" standing literally
// in them.
bool Special(Call& c, Reply& reply) {
  const std::string& m = c.route.method;
  std::string p = c.route.path;
  std::string plane = "/" + c.route.plane;
  if (m == "GET" && p == plane + "/automation-tokens/self") {
    // There is no scope to show without a token, so the call is left to the caller.
    if (!c.token) return false;
    reply = JSONReply(200, c.token->Scope());
    return true;
  }
  if (m == "GET" && p == plane + "/events/catalog") {
    reply = JSONReply(200, EventCatalog());
    return true;
  }
  if (m == "PATCH" && p == plane + "/notifications/ack") {
    reply = ackAll(c);
    return true;
  }
  if (m == "PATCH" && p == plane + "/notifications/{id}/ack") {
    reply = ackOne(c);
    return true;
  }
  // Applies to any DELETE whose path also has a list route. Other DELETE calls go on to the cases
  // below, which the drain path relies on.
  if (m == "DELETE" && c.model.ListRoute(p)) {
    reply = clearCollection(c);
    return true;
  }
  if (p == "/sa/vsites/{id}/start" || p == "/sa/vsites/{id}/stop") {
    reply = vsiteState(c, p.ends_with("start") ? "running" : "stopped");
    return true;
  }
  if (p == "/sa/ha/nodes/{id}/drain") {
    // POST drains the node; any other method on this path puts it back online.
    reply = nodeState(c, m == "POST" ? "draining" : "online", m == "POST");
    return true;
  }
  return false;
}

// Values depend on the schema name, index and scope, so neighbouring objects differ in a regular
// way. A schema without a case here leaves the object as it was.
void Tune(std::string_view schema, JSON& obj, int index, std::string_view scope) {
  if (!obj.is_object()) return;
  static const char* const sites[] = {"main", "partners", "staging"};
  static const char* const levels[] = {"info", "warning", "info", "error", "critical"};
  static const char* const secrets[] = {"smtp-password", "s3-access-key", "partner-api-token",
                                        "ldap-bind-password", "pgp-private-key", "webhook-signing"};
  // A scope of "adm:partners" gives the site "partners"; a scope without that prefix gives the
  // default site.
  std::string site = scope.starts_with("adm:") ? std::string(scope.substr(4)) : std::string(DefaultVSite);
  // The User case takes the first letter and the rest apart, so the name must not be empty.
  std::string person = PersonName(index);
  // Index 7 is the one locked user, index 8 the first disabled one, and every third from 0 is in
  // "partners".
  if (schema == "User") {
    set(obj, "username", person);
    set(obj, "displayName", fmt::format("{} Example", char(std::toupper(person[0])) + person.substr(1)));
    set(obj, "email", person + "@example.test");
    set(obj, "enabled", index % 9 != 8);
    set(obj, "group", index % 3 == 0 ? "partners" : "staff");
    set(obj, "locked", index == 7);
  } else if (schema == "VirtualSite") {
    // The bound must match the length of sites. Index 3 is the first made-up name, "site-4".
    std::string name = index < 3 ? sites[index] : fmt::format("site-{}", index + 1);
    set(obj, "id", name);
    set(obj, "name", name);
    set(obj, "enabled", true);
    set(obj, "state", index == 2 ? "stopped" : "running");
  } else if (schema == "ClusterNode") {
    set(obj, "name", fmt::format("node-{}", index + 1));
    set(obj, "address", fmt::format("10.0.0.{}", 11 + index));
    set(obj, "role", index == 0 ? "primary" : "member");
    set(obj, "state", "online");
    set(obj, "trusted", true);
    set(obj, "version", "8.10.0");
  } else if (schema == "Notification") {
    set(obj, "level", pick(levels, index));
    set(obj, "acknowledged", index % 3 == 0);
    set(obj, "vsite", site);
    set(obj, "message", fmt::format("Seeded notification {} of the sandbox", index + 1));
  } else if (schema == "ShieldBan") {
    set(obj, "ipOrNetwork", fmt::format("198.51.100.{}", 20 + index));
    set(obj, "permanent", index % 4 == 0);
    set(obj, "source", index % 4 == 0 ? "manual" : "automatic");
    set(obj, "reason", index % 4 == 0 ? "Blocked by an administrator" : "Too many failed logins");
  } else if (schema == "Session") {
    set(obj, "username", person);
  } else if (schema == "SecretName") {
    set(obj, "name", index < 6 ? std::string(secrets[index]) : fmt::format("secret-{}", index + 1));
  } else if (schema == "Webhook") {
    set(obj, "name", fmt::format("hook-{}", index + 1));
    set(obj, "url", fmt::format("https://hooks.example.test/torvandel/{}", index + 1));
    set(obj, "enabled", true);
    set(obj, "vsite", site);
  } else if (schema == "VirtualFileSystem") {
    set(obj, "name", fmt::format("vfs-{}", index + 1));
  } else if (schema == "Certificate" || schema == "NodeCertificate") {
    set(obj, "name", fmt::format("sftp{}.example.test", index + 1));
    set(obj, "subject", fmt::format("CN=sftp{}.example.test,O=Example Ltd", index + 1));
  } else if (schema == "Script") {
    set(obj, "name", fmt::format("script-{}", index + 1));
    set(obj, "source", "// move finished uploads to the archive\nexport default function run(ctx) { return 0; }\n");
  } else if (schema == "ServerInfo") {
    set(obj, "product", "Torvandel Server");
    set(obj, "version", "8.10.0");
    set(obj, "apiVersion", "v1");
  }
}

JSON EventCatalog() {
  struct Ev {
    int id;
    const char* name;
    const char* block;
    const char* level;
    const char* description;
  };
  static const Ev events[] = {
      {1000, "server.started", "server", "notice", "The server process started"},
      {1001, "server.stopping", "server", "notice", "The server process is shutting down"},
      {1100, "vsite.started", "server", "info", "A virtual site started"},
      {1101, "vsite.stopped", "server", "info", "A virtual site stopped"},
      {2000, "auth.login", "auth", "info", "A user logged in"},
      {2001, "auth.loginFailed", "auth", "warning", "A login failed"},
      {2002, "auth.logout", "auth", "info", "A user logged out"},
      {3000, "transfer.uploadStarted", "transfer", "debug", "An upload started"},
      {3001, "transfer.uploadFinished", "transfer", "info", "An upload finished"},
      {3002, "transfer.downloadFinished", "transfer", "info", "A download finished"},
      {3003, "transfer.failed", "transfer", "error", "A transfer failed"},
      {4000, "shield.strike", "shield", "notice", "A client address got a strike"},
      {4001, "shield.banned", "shield", "warning", "A client address was banned"},
      {5000, "config.changed", "admin", "notice", "An operator changed the configuration"},
      {5001, "user.created", "admin", "info", "A user account was created"},
      {5002, "user.deleted", "admin", "notice", "A user account was deleted"},
      {6000, "cert.expiring", "certs", "warning", "A certificate expires soon"},
      {6001, "cert.renewed", "certs", "info", "A certificate was renewed"},
      {7000, "webhook.deliveryFailed", "webhooks", "error", "A webhook delivery failed"},
      {8000, "cluster.nodeDown", "cluster", "critical", "A cluster node stopped answering"},
  };
  // Each block owns 1000 ids from its start, so server covers 1000 to 1999. A new event needs an
  // id inside the range of the block it names.
  static const std::pair<const char*, int> blocks[] = {{"server", 1000}, {"auth", 2000},  {"transfer", 3000},
                                                       {"shield", 4000}, {"admin", 5000}, {"certs", 6000},
                                                       {"webhooks", 7000}, {"cluster", 8000}};
  JSON out = {{"version", "8.10.0"}, {"blocks", JSON::array()}, {"events", JSON::array()}};
  for (const auto& [name, from] : blocks) {
    out["blocks"].push_back({{"name", name}, {"from", from}, {"to", from + 999}});
  }
  for (const auto& e : events) {
    JSON fields = JSON::array();
    fields.push_back({{"name", "time"}, {"type", "time"}});
    // The view makes this compare text; two const char pointers would be compared by address. Auth
    // events end up with three fields, transfer events with four and the rest with time alone.
    if (std::string_view(e.block) == "auth" || std::string_view(e.block) == "transfer") {
      fields.push_back({{"name", "username"}, {"type", "string"}, {"personal", true}});
      fields.push_back({{"name", "clientIp"}, {"type", "ip"}, {"personal", true}});
    }
    if (std::string_view(e.block) == "transfer") fields.push_back({{"name", "bytes"}, {"type", "integer"}});
    out["events"].push_back({{"id", e.id},
                             {"name", e.name},
                             {"block", e.block},
                             {"level", e.level},
                             {"description", e.description},
                             {"fields", fields},
                             {"sources", std::string_view(e.block) == "cluster" ? JSON::array({"sa", "cluster"})
                                                                               : JSON::array({"sa", "admin"})},
                             {"webhookable", std::string_view(e.level) != "debug"}});
  }
  return out;
}

}  // namespace torv::sandbox
