#include "tools/drift.h"

#include <algorithm>
#include <cctype>

#include "spec/load.h"
#include "spec/routes.h"

namespace torv::tools {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

}  // namespace

std::vector<std::string> Drift::MissingList() const {
  std::vector<std::string> out;
  out.reserve(Missing.size());
  for (const auto& [name, route] : Missing) out.push_back(name + " (" + route + ")");
  // Ordered by the whole text, not by name alone: the two differ for names holding bytes
  // below the blank.
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<Drift, std::vector<tooldef::ToolDef>> CheckDrift(const base::Context& ctx, const client::Client& client,
                                                           std::vector<tooldef::ToolDef> defs) {
  Drift drift;
  // The route is public; the token stays out of a request that needs none.
  client::RequestOptions opts;
  opts.Anonymous = true;
  auto res = client.Do(ctx, "GET", "/openapi.json", std::move(opts));
  if (res.err || !res.response) return {std::move(drift), std::move(defs)};
  auto served = spec::ScanRoutes(res.response->Body);
  if (!served) return {std::move(drift), std::move(defs)};

  drift.Published = true;
  drift.ServerVersion = std::move(served->Version);
  std::vector<tooldef::ToolDef> kept;
  kept.reserve(defs.size());
  for (auto& def : defs) {
    if (served->Has(upper(def.Method), def.Path)) {
      kept.push_back(std::move(def));
    } else {
      drift.Missing[def.Name] = def.Method + " " + def.Path;
    }
  }
  for (const auto& [method, path] : served->Operations) {
    const bool planed = path.starts_with("/sa/") || path.starts_with("/adm/");
    if (planed && !spec::PinnedHasRoute(method, path)) ++drift.Unknown;
  }
  return {std::move(drift), std::move(kept)};
}

}  // namespace torv::tools
