/*
 * Turns the compact rows of internal::Rows into the ToolDef table on first use, then hands out the
 * whole table or a copy of one plane's rows. fromRow expands a row: it splits the query list,
 * takes parameter names from the path, turns flag letters into bools, and lets describe and
 * ToolsetOf work out the rest. Nothing is sorted here, so the table has the order of Rows.
 */
#include "tooldef/tooldef.h"

#include <algorithm>

#include "tooldef/internal/rows.h"
#include "tooldef/toolsets.h"

namespace torv::tooldef {

namespace {

// Begins with a space because describe appends it straight after the lead.
constexpr std::string_view twoStepDryRun =
    " Two step: a call without confirm returns a preview (a server side dry run, nothing "
    "persisted) and a confirmToken; the same call with confirm applies it.";
constexpr std::string_view twoStep =
    " Two step: a call without confirm returns a preview and a confirmToken; the same call with "
    "confirm applies it.";
constexpr std::string_view serviceAction = " Service action: needs the serviceActions scope of the token.";
constexpr std::string_view paged = " Paged: use limit and offset on large collections.";

// An empty list gives no entries and a trailing comma adds none: "offset, limit," gives offset and
// limit.
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
    while (s.starts_with(' ')) s.remove_prefix(1);
  }
  return out;
}

// In "/adm/users/{id}/app-passwords" the braces sit at 11 and 14, so substr(12, 2) yields id.
std::vector<std::string> braceNames(std::string_view path) {
  std::vector<std::string> out;
  for (auto open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    auto close = path.find('}', open);
    if (close == std::string_view::npos) break;
    out.emplace_back(path.substr(open + 1, close - open - 1));
  }
  return out;
}

std::string describe(const ToolDef& def, std::string_view lead) {
  std::string d;
  if (def.Kind == "destructive") d += "Destructive. ";
  d += lead;
  if (def.Confirm) d += def.DryRun ? twoStepDryRun : twoStep;
  if (def.Kind == "service") d += serviceAction;
  // list_notifications pages by limit alone (newest first), but the advice still applies.
  if (def.Kind == "read" && std::ranges::find(def.QueryParams, "limit") != def.QueryParams.end()) d += paged;
  return d;
}

ToolDef fromRow(const internal::Row& r) {
  ToolDef def;
  def.Name = r.name;
  def.Kind = r.kind;
  def.Plane = r.plane;
  def.Perm = r.perm;
  def.OperationID = r.operationID;
  def.Method = r.method;
  def.Path = r.path;
  def.PathParams = braceNames(r.path);
  def.QueryParams = splitList(r.query);
  def.HasBody = r.flags.contains('B');
  def.DryRun = r.flags.contains('D');
  def.IfMatch = r.flags.contains('M');
  def.Idempotency = r.flags.contains('I');
  def.Confirm = r.flags.contains('C');
  def.GetPath = r.getPath;
  def.Schema = def.Plane + "_" + def.Name + ".json";
  // Must stay below the lines that fill Kind, QueryParams, DryRun and Confirm, since describe
  // reads them.
  def.Description = describe(def, r.lead);
  def.Toolset = ToolsetOf(r.plane, r.name);
  return def;
}

}  // namespace

// Filled on the first call and constant afterwards, so references into it stay valid.
const std::vector<ToolDef>& Table() {
  static const std::vector<ToolDef> table = [] {
    std::vector<ToolDef> t;
    for (const auto& r : internal::Rows()) t.push_back(fromRow(r));
    return t;
  }();
  return table;
}

std::vector<ToolDef> ForPlane(std::string_view plane) {
  std::vector<ToolDef> out;
  for (const auto& def : Table()) {
    if (def.Plane == plane) out.push_back(def);
  }
  return out;
}

}  // namespace torv::tooldef
