/*
 * Sorts the tools of each plane into named groups and turns a comma separated choice of groups
 * into a checked list. Two constant tables hold the data: sets describes the groups of each plane,
 * members ties each tool to its group. ToolsetOf answers from members while the tool table is
 * being built; ToolsetsOf filters sets by plane, and ToolsetNames and ParseToolsets build on it. A
 * group name must therefore be spelled alike in both tables, or tools would carry a group that
 * ParseToolsets refuses.
 */
#include "tooldef/toolsets.h"

#include <algorithm>
#include <map>

#include "utilz/text.h"

namespace torv::tooldef {

namespace {

// On the Admin plane the groups follow the permission objects of the token's scope, so a
// toolset is either wholly readable or not at all; the rows without a permission object go
// to core, notifications or config. The SuperAdmin plane has no permission objects, so
// its groups follow the areas of the API.
constexpr Toolset sets[] = {
    {"adm", "core", "the token's scope and the server's version; always on"},
    {"adm", "certs", "certificates, signing requests, SSH host keys and automatic (ACME) certificates"},
    {"adm", "config", "site configuration, single sign-on providers, mail test and configuration suggestions"},
    {"adm", "dashboard", "dashboard counters, statistics, system figures and active sessions"},
    {"adm", "ldap", "LDAP directory configurations and their test"},
    {"adm", "notifications", "notifications of the virtual site and the log event catalog"},
    {"adm", "reports", "reports on users, shares, application passwords and file systems"},
    {"adm", "scripts", "event scripts"},
    {"adm", "secrets", "stored secrets (names only, never values)"},
    {"adm", "shield", "intrusion shield: bans, strikes and settings"},
    {"adm", "skellig", "state of the file synchronisation service"},
    {"adm", "users", "user accounts, their SSH keys, passkeys, application passwords and statistics"},
    {"adm", "vfs", "virtual file systems and shares"},
    {"adm", "webhooks", "webhooks and their deliveries"},
    {"sa", "core", "the token's scope and the server's version; always on"},
    {"sa", "certs", "node certificates, signing requests and automatic (ACME) certificates"},
    {"sa", "cluster", "high availability: cluster nodes, health, repair and virtual site placement"},
    {"sa", "config", "global configuration, node settings, mail test and configuration suggestions"},
    {"sa", "notifications", "server notifications and the log event catalog"},
    {"sa", "shield", "server-wide intrusion shield: bans, strikes and settings"},
    {"sa", "updates", "software updates of this node and of the cluster"},
    {"sa", "vsites", "virtual sites: create, change, start, stop, drain and bind to nodes"},
    {"sa", "webhooks", "server webhooks and their deliveries"},
};

// plane, toolset, tool: one row per catalogue row.
constexpr internal::Member members[] = {
    {"adm", "core", "get_server_info"},
    {"adm", "core", "get_token_scope"},
    {"adm", "certs", "add_certificate"},
    {"adm", "certs", "add_ssh_host_key"},
    {"adm", "certs", "check_acme_readiness"},
    {"adm", "certs", "complete_csr"},
    {"adm", "certs", "create_csr"},
    {"adm", "certs", "delete_certificate"},
    {"adm", "certs", "delete_csr"},
    {"adm", "certs", "delete_ssh_host_key"},
    {"adm", "certs", "generate_self_signed_certificate"},
    {"adm", "certs", "generate_ssh_host_key"},
    {"adm", "certs", "get_acme_config"},
    {"adm", "certs", "get_acme_status"},
    {"adm", "certs", "get_certificate"},
    {"adm", "certs", "get_csr"},
    {"adm", "certs", "get_ssh_host_key"},
    {"adm", "certs", "get_ssh_host_public_key"},
    {"adm", "certs", "list_certificates"},
    {"adm", "certs", "list_csrs"},
    {"adm", "certs", "list_ssh_host_keys"},
    {"adm", "certs", "renew_acme_certificates"},
    {"adm", "certs", "replace_acme_config"},
    {"adm", "certs", "test_acme"},
    {"adm", "config", "apply_site_config_mode"},
    {"adm", "config", "create_user_sso_provider"},
    {"adm", "config", "delete_user_sso_provider"},
    {"adm", "config", "get_site_config"},
    {"adm", "config", "get_user_sso_provider"},
    {"adm", "config", "list_user_sso_providers"},
    {"adm", "config", "replace_site_config"},
    {"adm", "config", "replace_user_sso_provider"},
    {"adm", "config", "suggest_cors_config"},
    {"adm", "config", "suggest_security_config"},
    {"adm", "config", "test_smtp_settings"},
    {"adm", "config", "test_user_sso_provider"},
    {"adm", "config", "update_site_config"},
    {"adm", "config", "update_user_sso_provider"},
    {"adm", "dashboard", "get_dashboard_stats"},
    {"adm", "dashboard", "get_global_stats"},
    {"adm", "dashboard", "get_stats_since_start"},
    {"adm", "dashboard", "get_system_properties"},
    {"adm", "dashboard", "list_sessions"},
    {"adm", "dashboard", "terminate_all_sessions"},
    {"adm", "dashboard", "terminate_session"},
    {"adm", "ldap", "create_ldap_config"},
    {"adm", "ldap", "delete_ldap_config"},
    {"adm", "ldap", "get_ldap_config"},
    {"adm", "ldap", "list_ldap_configs"},
    {"adm", "ldap", "replace_ldap_config"},
    {"adm", "ldap", "test_ldap_settings"},
    {"adm", "ldap", "update_ldap_config"},
    {"adm", "notifications", "acknowledge_all_notifications"},
    {"adm", "notifications", "acknowledge_notification"},
    {"adm", "notifications", "get_event_catalog"},
    {"adm", "notifications", "get_notification"},
    {"adm", "notifications", "list_notifications"},
    {"adm", "reports", "report_app_passwords"},
    {"adm", "reports", "report_shares"},
    {"adm", "reports", "report_user_stats"},
    {"adm", "reports", "report_user_vfs"},
    {"adm", "reports", "report_vfs_users"},
    {"adm", "scripts", "create_script"},
    {"adm", "scripts", "delete_script"},
    {"adm", "scripts", "get_script"},
    {"adm", "scripts", "list_scripts"},
    {"adm", "scripts", "replace_script"},
    {"adm", "scripts", "update_script"},
    {"adm", "secrets", "delete_secret"},
    {"adm", "secrets", "list_secret_names"},
    {"adm", "secrets", "store_secret"},
    {"adm", "shield", "add_shield_ban"},
    {"adm", "shield", "clear_shield_bans"},
    {"adm", "shield", "delete_shield_ban"},
    {"adm", "shield", "get_shield_ban"},
    {"adm", "shield", "get_shield_config"},
    {"adm", "shield", "get_shield_status"},
    {"adm", "shield", "get_shield_strikes"},
    {"adm", "shield", "list_shield_bans"},
    {"adm", "shield", "replace_shield_config"},
    {"adm", "shield", "update_shield_ban"},
    {"adm", "shield", "update_shield_config"},
    {"adm", "skellig", "get_skellig_status"},
    {"adm", "users", "add_user_public_key"},
    {"adm", "users", "clone_user"},
    {"adm", "users", "create_user"},
    {"adm", "users", "delete_user"},
    {"adm", "users", "delete_user_public_key"},
    {"adm", "users", "get_user"},
    {"adm", "users", "get_user_public_key"},
    {"adm", "users", "get_user_stats"},
    {"adm", "users", "list_user_app_passwords"},
    {"adm", "users", "list_user_passkeys"},
    {"adm", "users", "list_user_public_keys"},
    {"adm", "users", "list_users"},
    {"adm", "users", "replace_user"},
    {"adm", "users", "revoke_user_app_password"},
    {"adm", "users", "revoke_user_passkey"},
    {"adm", "users", "update_user"},
    {"adm", "vfs", "create_vfs"},
    {"adm", "vfs", "delete_share"},
    {"adm", "vfs", "delete_vfs"},
    {"adm", "vfs", "get_vfs"},
    {"adm", "vfs", "list_shares"},
    {"adm", "vfs", "list_vfs"},
    {"adm", "vfs", "replace_vfs"},
    {"adm", "vfs", "update_vfs"},
    {"adm", "webhooks", "create_webhook"},
    {"adm", "webhooks", "delete_webhook"},
    {"adm", "webhooks", "get_webhook"},
    {"adm", "webhooks", "get_webhook_deliveries"},
    {"adm", "webhooks", "list_webhooks"},
    {"adm", "webhooks", "replace_webhook"},
    {"adm", "webhooks", "test_webhook"},
    {"sa", "core", "get_server_info"},
    {"sa", "core", "get_token_scope"},
    {"sa", "certs", "add_node_certificate"},
    {"sa", "certs", "check_acme_readiness"},
    {"sa", "certs", "complete_node_csr"},
    {"sa", "certs", "create_node_csr"},
    {"sa", "certs", "delete_node_certificate"},
    {"sa", "certs", "delete_node_csr"},
    {"sa", "certs", "generate_node_self_signed_certificate"},
    {"sa", "certs", "get_acme_config"},
    {"sa", "certs", "get_acme_overview"},
    {"sa", "certs", "get_acme_ports"},
    {"sa", "certs", "get_acme_status"},
    {"sa", "certs", "get_node_certificate"},
    {"sa", "certs", "get_node_csr"},
    {"sa", "certs", "list_node_certificates"},
    {"sa", "certs", "list_node_csrs"},
    {"sa", "certs", "renew_acme_certificates"},
    {"sa", "certs", "replace_acme_config"},
    {"sa", "certs", "test_acme"},
    {"sa", "cluster", "add_cluster_node"},
    {"sa", "cluster", "cleanup_legacy_cluster"},
    {"sa", "cluster", "drain_cluster_node"},
    {"sa", "cluster", "get_cluster_node"},
    {"sa", "cluster", "get_cluster_node_identity"},
    {"sa", "cluster", "get_cluster_status"},
    {"sa", "cluster", "get_cluster_vsite_status"},
    {"sa", "cluster", "heal_cluster"},
    {"sa", "cluster", "leave_cluster"},
    {"sa", "cluster", "list_cluster_nodes"},
    {"sa", "cluster", "remove_cluster_node"},
    {"sa", "cluster", "repair_cluster"},
    {"sa", "cluster", "trust_cluster_node_key"},
    {"sa", "cluster", "undrain_cluster_node"},
    {"sa", "config", "get_global_config"},
    {"sa", "config", "get_node"},
    {"sa", "config", "replace_global_config"},
    {"sa", "config", "replace_node"},
    {"sa", "config", "suggest_cors_config"},
    {"sa", "config", "suggest_security_config"},
    {"sa", "config", "test_smtp_settings"},
    {"sa", "config", "update_global_config"},
    {"sa", "config", "update_node"},
    {"sa", "notifications", "acknowledge_all_notifications"},
    {"sa", "notifications", "acknowledge_notification"},
    {"sa", "notifications", "get_event_catalog"},
    {"sa", "notifications", "get_notification"},
    {"sa", "notifications", "list_notifications"},
    {"sa", "shield", "add_shield_ban"},
    {"sa", "shield", "clear_shield_bans"},
    {"sa", "shield", "delete_shield_ban"},
    {"sa", "shield", "get_shield_ban"},
    {"sa", "shield", "get_shield_config"},
    {"sa", "shield", "get_shield_status"},
    {"sa", "shield", "get_shield_strikes"},
    {"sa", "shield", "list_shield_bans"},
    {"sa", "shield", "replace_shield_config"},
    {"sa", "shield", "update_shield_ban"},
    {"sa", "shield", "update_shield_config"},
    {"sa", "updates", "acknowledge_update_outcome"},
    {"sa", "updates", "apply_cluster_update"},
    {"sa", "updates", "apply_update"},
    {"sa", "updates", "cancel_cluster_update"},
    {"sa", "updates", "cancel_update"},
    {"sa", "updates", "check_for_update"},
    {"sa", "updates", "get_update_status"},
    {"sa", "vsites", "create_vsite"},
    {"sa", "vsites", "delete_vsite"},
    {"sa", "vsites", "delete_vsite_node_bindings"},
    {"sa", "vsites", "drain_vsite_on_node"},
    {"sa", "vsites", "get_vsite"},
    {"sa", "vsites", "get_vsite_bindings"},
    {"sa", "vsites", "get_vsite_system_properties"},
    {"sa", "vsites", "list_available_bindings"},
    {"sa", "vsites", "list_vsites"},
    {"sa", "vsites", "replace_vsite"},
    {"sa", "vsites", "set_vsite_node_bindings"},
    {"sa", "vsites", "start_vsite"},
    {"sa", "vsites", "start_vsite_on_node"},
    {"sa", "vsites", "stop_vsite"},
    {"sa", "vsites", "stop_vsite_on_node"},
    {"sa", "vsites", "undrain_vsite_on_node"},
    {"sa", "vsites", "update_vsite"},
    {"sa", "webhooks", "create_webhook"},
    {"sa", "webhooks", "delete_webhook"},
    {"sa", "webhooks", "get_webhook"},
    {"sa", "webhooks", "get_webhook_deliveries"},
    {"sa", "webhooks", "list_vsite_webhooks"},
    {"sa", "webhooks", "list_webhooks"},
    {"sa", "webhooks", "replace_webhook"},
    {"sa", "webhooks", "test_webhook"},
};

}  // namespace

// Copies the groups of one plane in the order of sets, so core comes first on both planes and the
// rest follow by name. "adm" gives 14 entries and "sa" gives 9. The plane is matched exactly; any
// other text gives an empty vector, not an error.
std::vector<Toolset> ToolsetsOf(std::string_view plane) {
  std::vector<Toolset> out;
  for (const auto& s : sets) {
    if (s.Plane == plane) out.push_back(s);
  }
  return out;
}

// Finds a tool's group by plane and name together, since names such as list_webhooks exist on both
// planes. For get_node, "sa" gives "config" while "adm" gives an empty view. It must not call
// Table: fromRow calls it while Table's static is still being initialised, and entering that again
// would be undefined behaviour.
std::string_view ToolsetOf(std::string_view plane, std::string_view name) {
  // Built once: the lookup runs for every row on every tool list change.
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> index = [] {
    // Keys and values are views of the string literals in members, which live as long as the
    // program, so no text is copied and a returned view stays valid.
    std::map<std::pair<std::string_view, std::string_view>, std::string_view> m;
    // emplace keeps the first entry for a key, so if a plane and tool were listed twice, the
    // earlier row would decide the group.
    for (const auto& r : members) m.emplace(std::pair{r.plane, r.tool}, r.toolset);
    return m;
  }();
  auto it = index.find({plane, name});
  // An unlisted tool isn't a failure here, so a tool added to internal::Rows needs an entry in
  // members too, or its Toolset stays empty.
  return it == index.end() ? std::string_view{} : it->second;
}

// Joins the group names of a plane for the messages of ParseToolsets. For "sa" that is "core,
// certs, cluster, config, notifications, shield, updates, vsites, webhooks"; an unknown plane
// gives an empty string.
std::string ToolsetNames(std::string_view plane) {
  std::string out;
  for (const auto& s : ToolsetsOf(plane)) {
    // The separator goes before each name but the first, so the text neither starts nor ends with
    // one.
    if (!out.empty()) out += ", ";
    out += s.Name;
  }
  return out;
}

// Reads a comma separated list of group names for one plane. The result holds each group once, in
// order of first mention; an empty vector on success stands for all groups, so callers must not
// take it for no choice. For "adm", " Users,,vfs,users" gives users and vfs. An unknown name is an
// error, and so is text that names nothing, such as "" or " , ".
base::Result<std::vector<std::string>> ParseToolsets(std::string_view plane, std::string_view text) {
  const auto known = ToolsetsOf(plane);
  std::vector<std::string> out;
  // Remembered instead of returned at once, so that names after it are still checked: "all,nosuch"
  // fails although all was seen first.
  bool all = false;
  // Runs at least once, even for empty text, and ends with the piece that has no comma behind it.
  // "core," takes two passes, the second over an empty piece.
  while (true) {
    auto comma = text.find(',');
    // With no comma left, comma is npos and substr takes the rest of the text. name is a string of
    // its own, so the result doesn't depend on the caller's buffer.
    std::string name = utilz::ToLower(utilz::TrimSpace(text.substr(0, comma)));
    // Tested before the lookup in known, because sets has no group for it and it would be reported
    // as unknown.
    if (name == AllToolsets) {
      all = true;
    } else if (!name.empty()) {
      // known covers one plane, so "cluster" is accepted for "sa" and refused for "adm". The first
      // unknown name ends the parse, and the names gathered so far are dropped.
      if (std::ranges::none_of(known, [&](const Toolset& s) { return s.Name == name; })) {
        return base::Fail(base::Error::New("unknown toolset " + utilz::Quote(name) + "; the toolsets of plane " +
                                           std::string(plane) + " are: " + ToolsetNames(plane) + " (or all)"));
      }
      // The search for a repeat has to come before the move, which leaves name unspecified. It is
      // linear, but out can't grow past the number of groups in the plane, 14 at most.
      if (std::ranges::find(out, name) == out.end()) out.push_back(std::move(name));
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // last piece would be read again without end.
    if (comma == std::string_view::npos) break;
    // Drops the piece and its comma: in "vfs,users" comma is 3, so four characters go and "users"
    // remains.
    text.remove_prefix(comma + 1);
  }
  // Wins over names listed beside it: "users,all" gives the empty vector, not users. It must stand
  // before the next check, since "all" alone leaves out empty and would be refused as naming
  // nothing.
  if (all) return std::vector<std::string>{};
  // Returning the empty vector here would mean all groups, so text that names none has to fail
  // instead.
  if (out.empty()) {
    return base::Fail(base::Error::New("no toolset named; the toolsets of plane " + std::string(plane) +
                                       " are: " + ToolsetNames(plane) + " (or all)"));
  }
  return out;
}

namespace internal {

// Hands out the rows as a copy in table order, the adm rows before the sa rows, 114 and 91 of
// them. Callers may sort or change the vector without touching the table behind ToolsetOf.
std::vector<Member> Members() { return {std::begin(members), std::end(members)}; }

}  // namespace internal

}  // namespace torv::tooldef
