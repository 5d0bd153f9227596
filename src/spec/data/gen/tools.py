"""The tool catalogue rows, as the MCP adapter offers them.

One line per tool: plane, kind, tool name, permission ("-" for none),
method, path, query parameters (comma separated, "-" for none), flags
(B body, D dry run, M If-Match, I Idempotency-Key, C confirm; "-" for none)
and the path read before a conditional write ("=" for the same path).
Every row must be an operation of the generated document; build.py checks
the routes, the parameters and the bodies against these rows.
"""

ROWS_TEXT = """
adm  read         get_acme_config                        CertsAndKeys  GET     /adm/acme                                        -                                    -     -
adm  read         get_acme_status                        CertsAndKeys  GET     /adm/acme/status                                 -                                    -     -
adm  read         get_certificate                        CertsAndKeys  GET     /adm/certs/{id}                                  -                                    -     -
adm  read         get_csr                                CertsAndKeys  GET     /adm/csr/{id}                                    -                                    -     -
adm  read         get_dashboard_stats                    Dashboard     GET     /adm/dashstats                                   only_last,what                       -     -
adm  read         get_event_catalog                      -             GET     /adm/events/catalog                              -                                    -     -
adm  read         get_global_stats                       Dashboard     GET     /adm/stats/global                                -                                    -     -
adm  read         get_ldap_config                        LDAP          GET     /adm/ldapconfig/{id}                             -                                    -     -
adm  read         get_notification                       -             GET     /adm/notifications/{id}                          -                                    -     -
adm  read         get_script                             Scripts       GET     /adm/script/{id}                                 -                                    -     -
adm  read         get_server_info                        -             GET     /adm/info                                        -                                    -     -
adm  read         get_shield_ban                         Shield        GET     /adm/shield/bans/{id}                            -                                    -     -
adm  read         get_shield_config                      Shield        GET     /adm/shield/config                               -                                    -     -
adm  read         get_shield_status                      Shield        GET     /adm/shield/status                               -                                    -     -
adm  read         get_shield_strikes                     Shield        GET     /adm/shield/strikes                              -                                    -     -
adm  read         get_site_config                        SrvConfig     GET     /adm/srvconfig                                   -                                    -     -
adm  read         get_skellig_status                     Skellig       GET     /adm/skellig/status                              -                                    -     -
adm  read         get_ssh_host_key                       CertsAndKeys  GET     /adm/sshhostkeys/{id}                            -                                    -     -
adm  read         get_ssh_host_public_key                CertsAndKeys  GET     /adm/sshhostkeys/{id}/public                     -                                    -     -
adm  read         get_stats_since_start                  Dashboard     GET     /adm/stats/sincestart                            -                                    -     -
adm  read         get_system_properties                  Dashboard     GET     /adm/systemprops                                 -                                    -     -
adm  read         get_token_scope                        -             GET     /adm/automation-tokens/self                      -                                    -     -
adm  read         get_user                               Users         GET     /adm/users/{id}                                  -                                    -     -
adm  read         get_user_public_key                    Users         GET     /adm/users/{id}/pubkeys/{keyID}                  -                                    -     -
adm  read         get_user_sso_provider                  SrvConfig     GET     /adm/sso/providers/user/{providerID}             -                                    -     -
adm  read         get_user_stats                         Users         GET     /adm/users/{id}/stats                            -                                    -     -
adm  read         get_vfs                                VFS           GET     /adm/vfs/{id}                                    -                                    -     -
adm  read         get_webhook                            Webhooks      GET     /adm/webhooks/{id}                               -                                    -     -
adm  read         get_webhook_deliveries                 Webhooks      GET     /adm/webhooks/{id}/deliveries                    -                                    -     -
adm  read         list_certificates                      CertsAndKeys  GET     /adm/certs                                       -                                    -     -
adm  read         list_csrs                              CertsAndKeys  GET     /adm/csr                                         -                                    -     -
adm  read         list_ldap_configs                      LDAP          GET     /adm/ldapconfig                                  offset,limit,order                   -     -
adm  read         list_notifications                     -             GET     /adm/notifications                               from,to,limit                        -     -
adm  read         list_scripts                           Scripts       GET     /adm/script                                      offset,limit,order                   -     -
adm  read         list_secret_names                      Secrets       GET     /adm/secrets                                     -                                    -     -
adm  read         list_sessions                          Dashboard     GET     /adm/sessions                                    offset,limit,order                   -     -
adm  read         list_shares                            VFS           GET     /adm/shares                                      offset,limit,order                   -     -
adm  read         list_shield_bans                       Shield        GET     /adm/shield/bans                                 offset,limit,order,sort,filter       -     -
adm  read         list_ssh_host_keys                     CertsAndKeys  GET     /adm/sshhostkeys                                 -                                    -     -
adm  read         list_user_app_passwords                Users         GET     /adm/users/{id}/app-passwords                    -                                    -     -
adm  read         list_user_passkeys                     Users         GET     /adm/users/{id}/passkeys                         -                                    -     -
adm  read         list_user_public_keys                  Users         GET     /adm/users/{id}/pubkeys                          -                                    -     -
adm  read         list_user_sso_providers                SrvConfig     GET     /adm/sso/providers/user                          -                                    -     -
adm  read         list_users                             Users         GET     /adm/users                                       offset,limit,order                   -     -
adm  read         list_vfs                               VFS           GET     /adm/vfs                                         offset,limit,order                   -     -
adm  read         list_webhooks                          Webhooks      GET     /adm/webhooks                                    -                                    -     -
adm  read         report_app_passwords                   Reports       GET     /adm/reports/app-passwords                       offset,limit,order                   -     -
adm  read         report_shares                          Reports       GET     /adm/reports/shares                              offset,limit,order                   -     -
adm  read         report_user_stats                      Reports       GET     /adm/reports/users/stats                         offset,limit,order                   -     -
adm  read         report_user_vfs                        Reports       GET     /adm/reports/users/vfs                           offset,limit,order                   -     -
adm  read         report_vfs_users                       Reports       GET     /adm/reports/vfs/users                           offset,limit,order                   -     -
adm  read         suggest_cors_config                    -             GET     /adm/corshelper                                  -                                    -     -
adm  read         suggest_security_config                -             GET     /adm/securityhelper                              -                                    -     -
adm  write        acknowledge_all_notifications          -             PATCH   /adm/notifications/ack                           -                                    -     /adm/notifications
adm  write        acknowledge_notification               -             PATCH   /adm/notifications/{id}/ack                      -                                    -     /adm/notifications/{id}
adm  write        add_certificate                        CertsAndKeys  POST    /adm/certs                                       -                                    BDIC  -
adm  write        add_shield_ban                         Shield        POST    /adm/shield/bans                                 -                                    BC    -
adm  write        add_ssh_host_key                       CertsAndKeys  POST    /adm/sshhostkeys                                 -                                    BC    -
adm  write        add_user_public_key                    Users         POST    /adm/users/{id}/pubkeys                          -                                    BC    -
adm  write        apply_site_config_mode                 SrvConfig     PATCH   /adm/srvconfig/{mode}                            -                                    DMC   /adm/srvconfig
adm  write        check_acme_readiness                   CertsAndKeys  POST    /adm/acme/readiness                              -                                    B     -
adm  write        clone_user                             Users         POST    /adm/users/{id}/clone                            -                                    BIC   -
adm  write        complete_csr                           CertsAndKeys  POST    /adm/csr/{id}                                    -                                    BC    -
adm  write        create_csr                             CertsAndKeys  POST    /adm/csr                                         -                                    BC    -
adm  write        create_ldap_config                     LDAP          POST    /adm/ldapconfig                                  -                                    BDIC  -
adm  write        create_script                          Scripts       POST    /adm/script                                      -                                    BDIC  -
adm  write        create_user                            Users         POST    /adm/users                                       -                                    BDIC  -
adm  write        create_user_sso_provider               SrvConfig     POST    /adm/sso/providers/user                          -                                    BDIC  -
adm  write        create_vfs                             VFS           POST    /adm/vfs                                         -                                    BDIC  -
adm  write        create_webhook                         Webhooks      POST    /adm/webhooks                                    -                                    BDIC  -
adm  write        generate_self_signed_certificate       CertsAndKeys  POST    /adm/certs/generator                             -                                    BC    -
adm  write        generate_ssh_host_key                  CertsAndKeys  POST    /adm/sshhostkeys/generator                       -                                    BC    -
adm  write        replace_acme_config                    CertsAndKeys  PUT     /adm/acme                                        -                                    BC    =
adm  write        replace_ldap_config                    LDAP          PUT     /adm/ldapconfig/{id}                             -                                    BDMC  =
adm  write        replace_script                         Scripts       PUT     /adm/script/{id}                                 -                                    BDMC  =
adm  write        replace_shield_config                  Shield        PUT     /adm/shield/config                               -                                    BDMC  =
adm  write        replace_site_config                    SrvConfig     PUT     /adm/srvconfig                                   -                                    BDMC  =
adm  write        replace_user                           Users         PUT     /adm/users/{id}                                  -                                    BDMC  =
adm  write        replace_user_sso_provider              SrvConfig     PUT     /adm/sso/providers/user/{providerID}             -                                    BDMC  =
adm  write        replace_vfs                            VFS           PUT     /adm/vfs/{id}                                    -                                    BDMC  =
adm  write        replace_webhook                        Webhooks      PUT     /adm/webhooks/{id}                               -                                    BDMC  =
adm  write        store_secret                           Secrets       POST    /adm/secrets                                     -                                    BDIC  -
adm  write        test_acme                              CertsAndKeys  POST    /adm/acme/test                                   -                                    -     -
adm  write        test_ldap_settings                     LDAP          POST    /adm/tests/ldap                                  -                                    B     -
adm  write        test_smtp_settings                     SrvConfig     POST    /adm/tests/smtp                                  to                                   B     -
adm  write        test_user_sso_provider                 SrvConfig     POST    /adm/sso/providers/user/{providerID}/test        -                                    -     -
adm  write        test_webhook                           Webhooks      POST    /adm/webhooks/{id}/test                          -                                    -     -
adm  write        update_ldap_config                     LDAP          PATCH   /adm/ldapconfig/{id}                             -                                    BDMC  =
adm  write        update_script                          Scripts       PATCH   /adm/script/{id}                                 -                                    BDMC  =
adm  write        update_shield_ban                      Shield        PATCH   /adm/shield/bans/{id}                            -                                    BC    =
adm  write        update_shield_config                   Shield        PATCH   /adm/shield/config                               -                                    BDMC  =
adm  write        update_site_config                     SrvConfig     PATCH   /adm/srvconfig                                   -                                    BDMC  =
adm  write        update_user                            Users         PATCH   /adm/users/{id}                                  -                                    BDMC  =
adm  write        update_user_sso_provider               SrvConfig     PATCH   /adm/sso/providers/user/{providerID}             -                                    BDMC  =
adm  write        update_vfs                             VFS           PATCH   /adm/vfs/{id}                                    -                                    BDMC  =
adm  destructive  clear_shield_bans                      Shield        DELETE  /adm/shield/bans                                 includePermanent                     C     =
adm  destructive  delete_certificate                     CertsAndKeys  DELETE  /adm/certs/{id}                                  -                                    C     =
adm  destructive  delete_csr                             CertsAndKeys  DELETE  /adm/csr/{id}                                    -                                    C     =
adm  destructive  delete_ldap_config                     LDAP          DELETE  /adm/ldapconfig/{id}                             -                                    DMC   =
adm  destructive  delete_script                          Scripts       DELETE  /adm/script/{id}                                 -                                    DMC   =
adm  destructive  delete_secret                          Secrets       DELETE  /adm/secrets/{name}                              -                                    DC    /adm/secrets
adm  destructive  delete_share                           VFS           DELETE  /adm/shares/{id}                                 -                                    C     /adm/shares
adm  destructive  delete_shield_ban                      Shield        DELETE  /adm/shield/bans/{id}                            -                                    C     =
adm  destructive  delete_ssh_host_key                    CertsAndKeys  DELETE  /adm/sshhostkeys/{id}                            -                                    C     =
adm  destructive  delete_user                            Users         DELETE  /adm/users/{id}                                  -                                    DMC   =
adm  destructive  delete_user_public_key                 Users         DELETE  /adm/users/{id}/pubkeys/{keyID}                  -                                    C     =
adm  destructive  delete_user_sso_provider               SrvConfig     DELETE  /adm/sso/providers/user/{providerID}             -                                    DMC   =
adm  destructive  delete_vfs                             VFS           DELETE  /adm/vfs/{id}                                    -                                    DMC   =
adm  destructive  delete_webhook                         Webhooks      DELETE  /adm/webhooks/{id}                               -                                    DMC   =
adm  destructive  revoke_user_app_password               Users         DELETE  /adm/users/{id}/app-passwords/{appPasswordID}    -                                    C     /adm/users/{id}/app-passwords
adm  destructive  revoke_user_passkey                    Users         DELETE  /adm/users/{id}/passkeys/{passkeyID}             -                                    C     /adm/users/{id}/passkeys
adm  service      renew_acme_certificates                CertsAndKeys  POST    /adm/acme/renew                                  -                                    BC    -
adm  service      terminate_all_sessions                 Dashboard     DELETE  /adm/sessions                                    -                                    C     =
adm  service      terminate_session                      Dashboard     DELETE  /adm/sessions/{id}                               -                                    C     /adm/sessions
sa   read         get_acme_config                        -             GET     /sa/acme                                         -                                    -     -
sa   read         get_acme_overview                      -             GET     /sa/acme/overview                                -                                    -     -
sa   read         get_acme_ports                         -             GET     /sa/acme/ports                                   -                                    -     -
sa   read         get_acme_status                        -             GET     /sa/acme/status                                  -                                    -     -
sa   read         get_cluster_node                       -             GET     /sa/ha/nodes/{id}                                -                                    -     -
sa   read         get_cluster_node_identity              -             GET     /sa/ha/nodes/{id}/identity                       -                                    -     -
sa   read         get_cluster_status                     -             GET     /sa/ha/status                                    -                                    -     -
sa   read         get_cluster_vsite_status               -             GET     /sa/ha/vsites/status                             -                                    -     -
sa   read         get_event_catalog                      -             GET     /sa/events/catalog                               -                                    -     -
sa   read         get_global_config                      -             GET     /sa/globalconfig                                 -                                    -     -
sa   read         get_node                               -             GET     /sa/node                                         -                                    -     -
sa   read         get_node_certificate                   -             GET     /sa/nodecerts/{id}                               -                                    -     -
sa   read         get_node_csr                           -             GET     /sa/nodecsr/{id}                                 -                                    -     -
sa   read         get_notification                       -             GET     /sa/notifications/{id}                           -                                    -     -
sa   read         get_server_info                        -             GET     /sa/info                                         -                                    -     -
sa   read         get_shield_ban                         -             GET     /sa/shield/bans/{id}                             -                                    -     -
sa   read         get_shield_config                      -             GET     /sa/shield/config                                -                                    -     -
sa   read         get_shield_status                      -             GET     /sa/shield/status                                -                                    -     -
sa   read         get_shield_strikes                     -             GET     /sa/shield/strikes                               -                                    -     -
sa   read         get_token_scope                        -             GET     /sa/automation-tokens/self                       -                                    -     -
sa   read         get_update_status                      -             GET     /sa/update/status                                -                                    -     -
sa   read         get_vsite                              -             GET     /sa/vsites/{id}                                  -                                    -     -
sa   read         get_vsite_bindings                     -             GET     /sa/vsites/{id}/bindings                         -                                    -     -
sa   read         get_vsite_system_properties            -             GET     /sa/vsites/{id}/systemprops                      -                                    -     -
sa   read         get_webhook                            -             GET     /sa/webhooks/{id}                                -                                    -     -
sa   read         get_webhook_deliveries                 -             GET     /sa/webhooks/{id}/deliveries                     -                                    -     -
sa   read         list_available_bindings                -             GET     /sa/bindinghelper                                -                                    -     -
sa   read         list_cluster_nodes                     -             GET     /sa/ha/nodes                                     -                                    -     -
sa   read         list_node_certificates                 -             GET     /sa/nodecerts                                    -                                    -     -
sa   read         list_node_csrs                         -             GET     /sa/nodecsr                                      -                                    -     -
sa   read         list_notifications                     -             GET     /sa/notifications                                from,to,limit                        -     -
sa   read         list_shield_bans                       -             GET     /sa/shield/bans                                  offset,limit,order,sort,filter       -     -
sa   read         list_vsite_webhooks                    -             GET     /sa/vsites/{id}/webhooks                         -                                    -     -
sa   read         list_vsites                            -             GET     /sa/vsites                                       offset,limit,order                   -     -
sa   read         list_webhooks                          -             GET     /sa/webhooks                                     -                                    -     -
sa   read         suggest_cors_config                    -             GET     /sa/corshelper                                   -                                    -     -
sa   read         suggest_security_config                -             GET     /sa/securityhelper                               -                                    -     -
sa   write        acknowledge_all_notifications          -             PATCH   /sa/notifications/ack                            -                                    -     /sa/notifications
sa   write        acknowledge_notification               -             PATCH   /sa/notifications/{id}/ack                       -                                    -     /sa/notifications/{id}
sa   write        acknowledge_update_outcome             -             POST    /sa/update/acknowledge                           -                                    BC    -
sa   write        add_node_certificate                   -             POST    /sa/nodecerts                                    -                                    BDIC  -
sa   write        add_shield_ban                         -             POST    /sa/shield/bans                                  -                                    BC    -
sa   write        check_acme_readiness                   -             POST    /sa/acme/readiness                               -                                    B     -
sa   write        check_for_update                       -             POST    /sa/update/check                                 -                                    B     -
sa   write        complete_node_csr                      -             POST    /sa/nodecsr/{id}                                 -                                    BC    -
sa   write        create_node_csr                        -             POST    /sa/nodecsr                                      -                                    BC    -
sa   write        create_vsite                           -             POST    /sa/vsites                                       -                                    BDIC  -
sa   write        create_webhook                         -             POST    /sa/webhooks                                     -                                    BDIC  -
sa   write        generate_node_self_signed_certificate  -             POST    /sa/nodecerts/generator                          -                                    BC    -
sa   write        replace_acme_config                    -             PUT     /sa/acme                                         -                                    BC    =
sa   write        replace_global_config                  -             PUT     /sa/globalconfig                                 -                                    BDMC  =
sa   write        replace_node                           -             PUT     /sa/node                                         -                                    BC    =
sa   write        replace_shield_config                  -             PUT     /sa/shield/config                                -                                    BDMC  =
sa   write        replace_vsite                          -             PUT     /sa/vsites/{id}                                  -                                    BDMC  =
sa   write        replace_webhook                        -             PUT     /sa/webhooks/{id}                                -                                    BDMC  =
sa   write        set_vsite_node_bindings                -             PUT     /sa/vsites/{id}/bindings/{nodeid}                -                                    BC    /sa/vsites/{id}/bindings
sa   write        test_acme                              -             POST    /sa/acme/test                                    -                                    -     -
sa   write        test_smtp_settings                     -             POST    /sa/tests/smtp                                   to                                   B     -
sa   write        test_webhook                           -             POST    /sa/webhooks/{id}/test                           -                                    -     -
sa   write        update_global_config                   -             PATCH   /sa/globalconfig                                 -                                    BDMC  =
sa   write        update_node                            -             PATCH   /sa/node                                         -                                    BC    =
sa   write        update_shield_ban                      -             PATCH   /sa/shield/bans/{id}                             -                                    BC    =
sa   write        update_shield_config                   -             PATCH   /sa/shield/config                                -                                    BDMC  =
sa   write        update_vsite                           -             PATCH   /sa/vsites/{id}                                  -                                    BDMC  =
sa   destructive  clear_shield_bans                      -             DELETE  /sa/shield/bans                                  includePermanent                     C     =
sa   destructive  delete_node_certificate                -             DELETE  /sa/nodecerts/{id}                               -                                    C     =
sa   destructive  delete_node_csr                        -             DELETE  /sa/nodecsr/{id}                                 -                                    C     =
sa   destructive  delete_shield_ban                      -             DELETE  /sa/shield/bans/{id}                             -                                    C     =
sa   destructive  delete_vsite                           -             DELETE  /sa/vsites/{id}                                  -                                    DMC   =
sa   destructive  delete_vsite_node_bindings             -             DELETE  /sa/vsites/{id}/bindings/{nodeid}                -                                    C     /sa/vsites/{id}/bindings
sa   destructive  delete_webhook                         -             DELETE  /sa/webhooks/{id}                                -                                    DMC   =
sa   service      add_cluster_node                       -             POST    /sa/ha/nodes                                     -                                    BC    -
sa   service      apply_cluster_update                   -             POST    /sa/update/cluster/apply                         -                                    BC    -
sa   service      apply_update                           -             POST    /sa/update/apply                                 -                                    BC    -
sa   service      cancel_cluster_update                  -             POST    /sa/update/cluster/cancel                        -                                    BC    -
sa   service      cancel_update                          -             POST    /sa/update/cancel                                -                                    BC    -
sa   service      cleanup_legacy_cluster                 -             POST    /sa/ha/cleanup-legacy                            -                                    C     -
sa   service      drain_cluster_node                     -             POST    /sa/ha/nodes/{id}/drain                          -                                    BC    -
sa   service      drain_vsite_on_node                    -             GET     /sa/vsites/{id}/n/{nodeid}/drain                 -                                    C     -
sa   service      heal_cluster                           -             POST    /sa/ha/heal                                      -                                    C     -
sa   service      leave_cluster                          -             DELETE  /sa/ha/nodes/self                                -                                    C     /sa/ha/nodes
sa   service      remove_cluster_node                    -             DELETE  /sa/ha/nodes/{id}                                -                                    C     =
sa   service      renew_acme_certificates                -             POST    /sa/acme/renew                                   -                                    BC    -
sa   service      repair_cluster                         -             POST    /sa/ha/repair                                    -                                    BC    -
sa   service      start_vsite                            -             GET     /sa/vsites/{id}/start                            -                                    C     -
sa   service      start_vsite_on_node                    -             GET     /sa/vsites/{id}/n/{nodeid}/start                 -                                    C     -
sa   service      stop_vsite                             -             GET     /sa/vsites/{id}/stop                             -                                    C     -
sa   service      stop_vsite_on_node                     -             GET     /sa/vsites/{id}/n/{nodeid}/stop                  -                                    C     -
sa   service      trust_cluster_node_key                 -             POST    /sa/ha/nodes/{id}/trust                          -                                    BC    -
sa   service      undrain_cluster_node                   -             DELETE  /sa/ha/nodes/{id}/drain                          -                                    BC    /sa/ha/nodes/{id}
sa   service      undrain_vsite_on_node                  -             GET     /sa/vsites/{id}/n/{nodeid}/undrain               -                                    C     -
"""


class Row:
    __slots__ = ("plane", "kind", "name", "perm", "method", "path", "query",
                 "flags", "get_path")

    def __init__(self, line):
        f = line.split()
        if len(f) != 9:
            raise ValueError("bad tool row: %r" % line)
        self.plane, self.kind, self.name = f[0], f[1], f[2]
        self.perm = "" if f[3] == "-" else f[3]
        self.method, self.path = f[4], f[5]
        self.query = [] if f[6] == "-" else f[6].split(",")
        self.flags = "" if f[7] == "-" else f[7]
        gp = "" if f[8] == "-" else f[8]
        self.get_path = self.path if gp == "=" else gp

    def has(self, flag):
        return flag in self.flags

    @property
    def route(self):
        return (self.method, self.path)


ROWS = [Row(l) for l in ROWS_TEXT.splitlines() if l.strip()]
