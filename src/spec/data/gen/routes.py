"""Every operation of the management API.

TOOL_OPS annotates the routes the MCP adapter offers as tools (their method,
path, parameters and flags come from tools.py). OTHER_OPS lists the rest:
operator logins, account and token management, backups and the public
routes, which the adapter never calls.

Columns, separated by " | ":
  TOOL_OPS:  METHOD path | tag | summary | response | body
  OTHER_OPS: METHOD path | name | tag | summary | response | body | refs | access | query

response:  list:S (200, array of S, X-Total-Count), get:S (200, S, ETag),
           obj:S (200, S), create:S (201, Location, X-ObjectID),
           update:S (200, S, ETag), accepted:S (202, S), delete (204),
           none (204), sse (text/event-stream), raw:type (a file)
body:      a schema name, "@name" for an inline schema of INLINE_BODIES,
           a trailing "?" when the body may be left out, "-" for none
refs:      D DryRun, M IfMatch, I IdempotencyKey ("-" for none)
access:    F forbidden for automation tokens, S needs serviceActions, "-"
query:     names of QUERY_PARAMS, comma separated ("-" for none)
"""

from dsl import Str, Int, Ref, Arr, Strs, Obj, Enum

TOOL_OPS = """
GET /adm/acme | ACME | Automatic certificate settings of the virtual site | get:AcmeConfig | -
GET /adm/acme/status | ACME | State of the automatic certificates | obj:AcmeStatus | -
GET /adm/certs/{id} | Certificates and keys | Get a certificate | get:Certificate | -
GET /adm/csr/{id} | Certificates and keys | Get a certificate signing request | get:Csr | -
GET /adm/dashstats | Statistics | Dashboard series | obj:DashboardStats | -
GET /adm/events/catalog | Logging and events | The log event catalogue | obj:EventCatalog | -
GET /adm/stats/global | Statistics | Totals of the virtual site | obj:GlobalStats | -
GET /adm/ldapconfig/{id} | LDAP | Get an LDAP configuration | get:LdapConfig | -
GET /adm/notifications/{id} | Notifications | Get a notification | get:Notification | -
GET /adm/script/{id} | Scripts | Get a script | get:Script | -
GET /adm/info | Server | Server version and build | obj:ServerInfo | -
GET /adm/shield/bans/{id} | Shield | Get a ban | get:ShieldBan | -
GET /adm/shield/config | Shield | Shield configuration of the virtual site | get:ShieldConfig | -
GET /adm/shield/status | Shield | Shield status | obj:ShieldStatus | -
GET /adm/shield/strikes | Shield | Client addresses with strikes | list:ShieldStrike | -
GET /adm/srvconfig | Site configuration | Configuration of the virtual site | get:SiteConfig | -
GET /adm/skellig/status | Statistics | State of the Skellig gateways | obj:SkelligStatus | -
GET /adm/sshhostkeys/{id} | Certificates and keys | Get an SSH host key | get:SSHHostKey | -
GET /adm/sshhostkeys/{id}/public | Certificates and keys | Public half of an SSH host key | obj:SSHHostPublicKey | -
GET /adm/stats/sincestart | Statistics | Totals since the server started | obj:StatsSinceStart | -
GET /adm/systemprops | Statistics | Runtime properties of the node | obj:SystemProperties | -
GET /adm/automation-tokens/self | Automation tokens | Scope of the calling token | obj:TokenScope | -
GET /adm/users/{id} | Users | Get a user | get:User | -
GET /adm/users/{id}/pubkeys/{keyID} | Users | Get an SSH public key of a user | get:UserPublicKey | -
GET /adm/sso/providers/user/{providerID} | SSO | Get a user SSO provider | get:SsoProvider | -
GET /adm/users/{id}/stats | Users | Transfer statistics of a user | obj:UserStats | -
GET /adm/vfs/{id} | Virtual file systems | Get a virtual file system | get:VirtualFileSystem | -
GET /adm/webhooks/{id} | Webhooks | Get a webhook | get:Webhook | -
GET /adm/webhooks/{id}/deliveries | Webhooks | Delivery statistics and recent failures | obj:WebhookDeliveryReport | -
GET /adm/certs | Certificates and keys | List certificates | list:Certificate | -
GET /adm/csr | Certificates and keys | List certificate signing requests | list:Csr | -
GET /adm/ldapconfig | LDAP | List LDAP configurations | list:LdapConfig | -
GET /adm/notifications | Notifications | List notifications | list:Notification | -
GET /adm/script | Scripts | List scripts | list:Script | -
GET /adm/secrets | Secrets | List the names of stored secrets | list:SecretName | -
GET /adm/sessions | Sessions | List active sessions | list:Session | -
GET /adm/shares | Shares | List shares | list:Share | -
GET /adm/shield/bans | Shield | List bans | list:ShieldBan | -
GET /adm/sshhostkeys | Certificates and keys | List SSH host keys | list:SSHHostKey | -
GET /adm/users/{id}/app-passwords | Users | List app passwords of a user | list:AppPassword | -
GET /adm/users/{id}/passkeys | Users | List passkeys of a user | list:Passkey | -
GET /adm/users/{id}/pubkeys | Users | List SSH public keys of a user | list:UserPublicKey | -
GET /adm/sso/providers/user | SSO | List user SSO providers | list:SsoProvider | -
GET /adm/users | Users | List users | list:User | -
GET /adm/vfs | Virtual file systems | List virtual file systems | list:VirtualFileSystem | -
GET /adm/webhooks | Webhooks | List webhooks of the virtual site | list:Webhook | -
GET /adm/reports/app-passwords | Reports | Report of app passwords | list:AppPasswordReportRow | -
GET /adm/reports/shares | Reports | Report of shares | list:ShareReportRow | -
GET /adm/reports/users/stats | Reports | Report of user transfer statistics | list:UserStatsReportRow | -
GET /adm/reports/users/vfs | Reports | Report of users and their virtual file systems | list:UserVfsReportRow | -
GET /adm/reports/vfs/users | Reports | Report of virtual file systems and their users | list:VfsUsersReportRow | -
GET /adm/corshelper | Site configuration | Suggest a CORS configuration | obj:CorsSuggestion | -
GET /adm/securityhelper | Site configuration | Suggest security improvements | obj:SecuritySuggestion | -
PATCH /adm/notifications/ack | Notifications | Mark all notifications as read | obj:NotificationAckResult | -
PATCH /adm/notifications/{id}/ack | Notifications | Mark a notification as read | obj:Notification | -
POST /adm/certs | Certificates and keys | Add a certificate | create:Certificate | CertificateAddRequest
POST /adm/shield/bans | Shield | Add a ban | create:ShieldBan | ShieldBanCreate
POST /adm/sshhostkeys | Certificates and keys | Add an SSH host key | create:SSHHostKey | SSHHostKeyAddRequest
POST /adm/users/{id}/pubkeys | Users | Add an SSH public key to a user | create:UserPublicKey | UserPublicKeyCreate
PATCH /adm/srvconfig/{mode} | Site configuration | Apply a predefined configuration mode | update:ModeApplyResult | -
POST /adm/acme/readiness | ACME | Check draft ACME settings | obj:AcmeReadinessReport | AcmeConfig
POST /adm/users/{id}/clone | Users | Clone a user | create:User | UserCloneRequest
POST /adm/csr/{id} | Certificates and keys | Complete a certificate signing request | create:Certificate | @completeCsr
POST /adm/csr | Certificates and keys | Create a certificate signing request | create:Csr | @createCsr
POST /adm/ldapconfig | LDAP | Create an LDAP configuration | create:LdapConfig | LdapConfig
POST /adm/script | Scripts | Create a script | create:Script | Script
POST /adm/users | Users | Create a user | create:User | User
POST /adm/sso/providers/user | SSO | Create a user SSO provider | create:SsoProvider | SsoProvider
POST /adm/vfs | Virtual file systems | Create a virtual file system | create:VirtualFileSystem | VirtualFileSystem
POST /adm/webhooks | Webhooks | Create a webhook | create:Webhook | Webhook
POST /adm/certs/generator | Certificates and keys | Generate a self-signed certificate | create:Certificate | @generateSelfSigned
POST /adm/sshhostkeys/generator | Certificates and keys | Generate an SSH host key | create:SSHHostKey | SSHHostKeyGenerateRequest
PUT /adm/acme | ACME | Replace the automatic certificate settings | update:AcmeConfig | AcmeConfig
PUT /adm/ldapconfig/{id} | LDAP | Replace an LDAP configuration | update:LdapConfig | LdapConfig
PUT /adm/script/{id} | Scripts | Replace a script | update:Script | Script
PUT /adm/shield/config | Shield | Replace the shield configuration | update:ShieldConfig | ShieldConfig
PUT /adm/srvconfig | Site configuration | Replace the configuration of the virtual site | update:SiteConfig | SiteConfig
PUT /adm/users/{id} | Users | Replace a user | update:User | User
PUT /adm/sso/providers/user/{providerID} | SSO | Replace a user SSO provider | update:SsoProvider | SsoProvider
PUT /adm/vfs/{id} | Virtual file systems | Replace a virtual file system | update:VirtualFileSystem | VirtualFileSystem
PUT /adm/webhooks/{id} | Webhooks | Replace a webhook | update:Webhook | Webhook
POST /adm/secrets | Secrets | Store a secret | create:SecretName | SecretCreateRequest
POST /adm/acme/test | ACME | Test the ACME account and challenge setup | obj:TestResult | -
POST /adm/tests/ldap | LDAP | Test LDAP settings | obj:TestResult | LdapTestRequest
POST /adm/tests/smtp | Site configuration | Test SMTP settings by sending a message | obj:TestResult | SMTPConfig
POST /adm/sso/providers/user/{providerID}/test | SSO | Test a user SSO provider | obj:TestResult | -
POST /adm/webhooks/{id}/test | Webhooks | Send a test delivery | obj:WebhookTestResult | -
PATCH /adm/ldapconfig/{id} | LDAP | Update an LDAP configuration | update:LdapConfig | LdapConfig
PATCH /adm/script/{id} | Scripts | Update a script | update:Script | Script
PATCH /adm/shield/bans/{id} | Shield | Update a ban | update:ShieldBan | ShieldBanUpdate
PATCH /adm/shield/config | Shield | Update the shield configuration | update:ShieldConfig | ShieldConfig
PATCH /adm/srvconfig | Site configuration | Update the configuration of the virtual site | update:SiteConfig | SiteConfig
PATCH /adm/users/{id} | Users | Update a user | update:User | User
PATCH /adm/sso/providers/user/{providerID} | SSO | Update a user SSO provider | update:SsoProvider | SsoProvider
PATCH /adm/vfs/{id} | Virtual file systems | Update a virtual file system | update:VirtualFileSystem | VirtualFileSystem
DELETE /adm/shield/bans | Shield | Remove all bans | obj:ShieldBanClearResult | -
DELETE /adm/certs/{id} | Certificates and keys | Delete a certificate | delete | -
DELETE /adm/csr/{id} | Certificates and keys | Delete a certificate signing request | delete | -
DELETE /adm/ldapconfig/{id} | LDAP | Delete an LDAP configuration | delete | -
DELETE /adm/script/{id} | Scripts | Delete a script | delete | -
DELETE /adm/secrets/{name} | Secrets | Delete a secret | delete | -
DELETE /adm/shares/{id} | Shares | Delete a share | delete | -
DELETE /adm/shield/bans/{id} | Shield | Remove a ban | delete | -
DELETE /adm/sshhostkeys/{id} | Certificates and keys | Delete an SSH host key | delete | -
DELETE /adm/users/{id} | Users | Delete a user | delete | -
DELETE /adm/users/{id}/pubkeys/{keyID} | Users | Delete an SSH public key of a user | delete | -
DELETE /adm/sso/providers/user/{providerID} | SSO | Delete a user SSO provider | delete | -
DELETE /adm/vfs/{id} | Virtual file systems | Delete a virtual file system | delete | -
DELETE /adm/webhooks/{id} | Webhooks | Delete a webhook | delete | -
DELETE /adm/users/{id}/app-passwords/{appPasswordID} | Users | Revoke an app password of a user | delete | -
DELETE /adm/users/{id}/passkeys/{passkeyID} | Users | Revoke a passkey of a user | delete | -
POST /adm/acme/renew | ACME | Renew automatic certificates now | obj:AcmeRenewResult | AcmeRenewRequest?
DELETE /adm/sessions | Sessions | Terminate all sessions | obj:SessionTerminateResult | -
DELETE /adm/sessions/{id} | Sessions | Terminate a session | delete | -
GET /sa/acme | ACME | Server-wide ACME settings | get:AcmeServerConfig | -
GET /sa/acme/overview | ACME | ACME state of every virtual site | obj:AcmeOverview | -
GET /sa/acme/ports | ACME | Reachability of the challenge ports | obj:AcmePorts | -
GET /sa/acme/status | ACME | State of the ACME account and renewals | obj:AcmeStatus | -
GET /sa/ha/nodes/{id} | Cluster | Get a cluster node | get:ClusterNode | -
GET /sa/ha/nodes/{id}/identity | Cluster | Key identity of a cluster node | obj:ClusterNodeIdentity | -
GET /sa/ha/status | Cluster | Cluster status | obj:ClusterStatus | -
GET /sa/ha/vsites/status | Cluster | Run state of the virtual sites per node | obj:ClusterVsiteStatus | -
GET /sa/events/catalog | Logging and events | The log event catalogue | obj:EventCatalog | -
GET /sa/globalconfig | Global configuration | Server-wide configuration | get:GlobalConfig | -
GET /sa/node | Cluster | Configuration of this node | get:NodeConfig | -
GET /sa/nodecerts/{id} | Certificates and keys | Get a node certificate | get:NodeCertificate | -
GET /sa/nodecsr/{id} | Certificates and keys | Get a node certificate signing request | get:NodeCsr | -
GET /sa/notifications/{id} | Notifications | Get a notification | get:Notification | -
GET /sa/info | Server | Server version and build | obj:ServerInfo | -
GET /sa/shield/bans/{id} | Shield | Get a ban | get:ShieldBan | -
GET /sa/shield/config | Shield | Server-wide shield configuration | get:ShieldConfig | -
GET /sa/shield/status | Shield | Shield status | obj:ShieldStatus | -
GET /sa/shield/strikes | Shield | Client addresses with strikes | list:ShieldStrike | -
GET /sa/automation-tokens/self | Automation tokens | Scope of the calling token | obj:TokenScope | -
GET /sa/update/status | Updates | Update status | obj:UpdateStatus | -
GET /sa/vsites/{id} | Virtual sites | Get a virtual site | get:VirtualSite | -
GET /sa/vsites/{id}/bindings | Virtual sites | Bindings of a virtual site per node | obj:VsiteBindingsOverview | -
GET /sa/vsites/{id}/systemprops | Virtual sites | Runtime properties of a virtual site | obj:VsiteSystemProperties | -
GET /sa/webhooks/{id} | Webhooks | Get a server-wide webhook | get:Webhook | -
GET /sa/webhooks/{id}/deliveries | Webhooks | Delivery statistics and recent failures | obj:WebhookDeliveryReport | -
GET /sa/bindinghelper | Virtual sites | Addresses and ports available for bindings | list:AvailableBinding | -
GET /sa/ha/nodes | Cluster | List cluster nodes | list:ClusterNode | -
GET /sa/nodecerts | Certificates and keys | List node certificates | list:NodeCertificate | -
GET /sa/nodecsr | Certificates and keys | List node certificate signing requests | list:NodeCsr | -
GET /sa/notifications | Notifications | List notifications | list:Notification | -
GET /sa/shield/bans | Shield | List bans | list:ShieldBan | -
GET /sa/vsites/{id}/webhooks | Webhooks | List webhooks of a virtual site | list:Webhook | -
GET /sa/vsites | Virtual sites | List virtual sites | list:VirtualSite | -
GET /sa/webhooks | Webhooks | List server-wide webhooks | list:Webhook | -
GET /sa/corshelper | Global configuration | Suggest a CORS configuration | obj:CorsSuggestion | -
GET /sa/securityhelper | Global configuration | Suggest security improvements | obj:SecuritySuggestion | -
PATCH /sa/notifications/ack | Notifications | Mark all notifications as read | obj:NotificationAckResult | -
PATCH /sa/notifications/{id}/ack | Notifications | Mark a notification as read | obj:Notification | -
POST /sa/update/acknowledge | Updates | Acknowledge the outcome of the last update | obj:UpdateOutcome | UpdateAcknowledgeRequest?
POST /sa/nodecerts | Certificates and keys | Add a node certificate | create:NodeCertificate | NodeCertificateAddRequest
POST /sa/shield/bans | Shield | Add a ban | create:ShieldBan | ShieldBanCreate
POST /sa/acme/readiness | ACME | Check draft ACME settings | obj:AcmeReadinessReport | AcmeServerConfig
POST /sa/update/check | Updates | Check for updates | obj:UpdateCheckResult | UpdateCheckRequest?
POST /sa/nodecsr/{id} | Certificates and keys | Complete a node certificate signing request | create:NodeCertificate | @completeNodeCsr
POST /sa/nodecsr | Certificates and keys | Create a node certificate signing request | create:NodeCsr | @createNodeCsr
POST /sa/vsites | Virtual sites | Create a virtual site | create:VirtualSite | VirtualSite
POST /sa/webhooks | Webhooks | Create a server-wide webhook | create:Webhook | Webhook
POST /sa/nodecerts/generator | Certificates and keys | Generate a self-signed node certificate | create:NodeCertificate | @generateNodeSelfSigned
PUT /sa/acme | ACME | Replace the server-wide ACME settings | update:AcmeServerConfig | AcmeServerConfig
PUT /sa/globalconfig | Global configuration | Replace the server-wide configuration | update:GlobalConfig | GlobalConfig
PUT /sa/node | Cluster | Replace the configuration of this node | update:NodeConfig | NodeConfig
PUT /sa/shield/config | Shield | Replace the server-wide shield configuration | update:ShieldConfig | ShieldConfig
PUT /sa/vsites/{id} | Virtual sites | Replace a virtual site | update:VirtualSite | VirtualSite
PUT /sa/webhooks/{id} | Webhooks | Replace a server-wide webhook | update:Webhook | Webhook
PUT /sa/vsites/{id}/bindings/{nodeid} | Virtual sites | Set the bindings of a virtual site on one node | update:VsiteNodeBindings | VsiteNodeBindings
POST /sa/acme/test | ACME | Test the ACME account | obj:TestResult | -
POST /sa/tests/smtp | Global configuration | Test SMTP settings by sending a message | obj:TestResult | SMTPConfig
POST /sa/webhooks/{id}/test | Webhooks | Send a test delivery | obj:WebhookTestResult | -
PATCH /sa/globalconfig | Global configuration | Update the server-wide configuration | update:GlobalConfig | GlobalConfig
PATCH /sa/node | Cluster | Update the configuration of this node | update:NodeConfig | NodeConfig
PATCH /sa/shield/bans/{id} | Shield | Update a ban | update:ShieldBan | ShieldBanUpdate
PATCH /sa/shield/config | Shield | Update the server-wide shield configuration | update:ShieldConfig | ShieldConfig
PATCH /sa/vsites/{id} | Virtual sites | Update a virtual site | update:VirtualSite | VirtualSite
DELETE /sa/shield/bans | Shield | Remove all bans | obj:ShieldBanClearResult | -
DELETE /sa/nodecerts/{id} | Certificates and keys | Delete a node certificate | delete | -
DELETE /sa/nodecsr/{id} | Certificates and keys | Delete a node certificate signing request | delete | -
DELETE /sa/shield/bans/{id} | Shield | Remove a ban | delete | -
DELETE /sa/vsites/{id} | Virtual sites | Delete a virtual site | delete | -
DELETE /sa/vsites/{id}/bindings/{nodeid} | Virtual sites | Remove the node-specific bindings of a virtual site | delete | -
DELETE /sa/webhooks/{id} | Webhooks | Delete a server-wide webhook | delete | -
POST /sa/ha/nodes | Cluster | Add a node to the cluster | create:ClusterNode | ClusterNodeAddRequest
POST /sa/update/cluster/apply | Updates | Apply an update to the cluster, node by node | accepted:TaskStatus | UpdateClusterApplyRequest
POST /sa/update/apply | Updates | Apply an update to this server | accepted:TaskStatus | UpdateApplyRequest
POST /sa/update/cluster/cancel | Updates | Cancel a running cluster update | obj:ActionResult | ClusterUpdateCancelRequest?
POST /sa/update/cancel | Updates | Cancel a running update | obj:ActionResult | UpdateCancelRequest?
POST /sa/ha/cleanup-legacy | Cluster | Remove leftovers of a legacy cluster | obj:ActionResult | -
POST /sa/ha/nodes/{id}/drain | Cluster | Drain a cluster node | accepted:TaskStatus | ClusterDrainRequest
GET /sa/vsites/{id}/n/{nodeid}/drain | Virtual sites | Drain a virtual site on one node | accepted:TaskStatus | -
POST /sa/ha/heal | Cluster | Heal the cluster | obj:ActionResult | -
DELETE /sa/ha/nodes/self | Cluster | Leave the cluster | obj:ActionResult | -
DELETE /sa/ha/nodes/{id} | Cluster | Remove a node from the cluster | delete | -
POST /sa/acme/renew | ACME | Renew automatic certificates of every site now | obj:AcmeRenewResult | AcmeRenewRequest?
POST /sa/ha/repair | Cluster | Repair cluster problems | obj:ClusterRepairResult | ClusterRepairRequest
GET /sa/vsites/{id}/start | Virtual sites | Start a virtual site | obj:ActionResult | -
GET /sa/vsites/{id}/n/{nodeid}/start | Virtual sites | Start a virtual site on one node | obj:ActionResult | -
GET /sa/vsites/{id}/stop | Virtual sites | Stop a virtual site | obj:ActionResult | -
GET /sa/vsites/{id}/n/{nodeid}/stop | Virtual sites | Stop a virtual site on one node | obj:ActionResult | -
POST /sa/ha/nodes/{id}/trust | Cluster | Trust the key of a cluster node | obj:ClusterNode | ClusterNodeTrustRequest
DELETE /sa/ha/nodes/{id}/drain | Cluster | Return a drained node to service | obj:ActionResult | ClusterUndrainRequest
GET /sa/vsites/{id}/n/{nodeid}/undrain | Virtual sites | Return a drained virtual site on one node to service | obj:ActionResult | -
"""

OTHER_OPS = """
GET /openapi.json | getOpenApiDocument | Server | The OpenAPI document of this API | raw:application/json | - | - | - | -
GET /health | getHealth | Server | Liveness of the server | obj:HealthStatus | - | - | - | -
GET /ready | getReadiness | Server | Whether this node serves traffic | obj:ReadinessStatus | - | - | - | -
GET /version | getVersion | Server | Server version | obj:VersionInfo | - | - | - | -
POST /auth/login | login | Authentication | Log an operator in | obj:LoginResponse | LoginRequest | - | F | -
POST /auth/refresh | refreshLogin | Authentication | Renew an operator session | obj:LoginResponse | RefreshRequest | - | F | -
POST /auth/logout | logout | Authentication | End the operator session | none | - | - | F | -
POST /auth/second-factor | verifySecondFactor | Authentication | Answer a second-factor challenge | obj:LoginResponse | SecondFactorVerifyRequest | - | F | -
GET /auth/whoami | getCurrentSession | Authentication | The operator session of the request | obj:CurrentSession | - | - | F | -
GET /auth/sso/providers | listLoginSsoProviders | Authentication | SSO providers offered for operator logins | list:PublicSsoProvider | - | - | - | plane,vsite
POST /auth/password/forgot | requestPasswordReset | Authentication | Request a password-reset e-mail | none | PasswordForgotRequest | - | F | -
POST /auth/password/reset | resetPassword | Authentication | Set a new password with a reset token | none | PasswordResetRequest | - | F | -
GET /setup/status | getSetupStatus | Setup | State of the first-run setup | obj:SetupStatus | - | - | - | -
POST /setup/superadmin | createInitialSuperAdmin | Setup | Create the first SuperAdmin | create:SuperAdminAccount | InitialSuperAdmin | - | F | -
POST /setup/license | installInitialLicense | Setup | Install the licence during setup | obj:LicenseInfo | LicenseUpload | - | F | -
GET /adm/automation-tokens | listAutomationTokens | Automation tokens | List automation tokens of the virtual site | list:AutomationToken | - | - | F | offset,limit,order
POST /adm/automation-tokens | createAutomationToken | Automation tokens | Mint an automation token | create:AutomationTokenCreated | AutomationToken | I | F | -
GET /adm/automation-tokens/{tokenId} | getAutomationToken | Automation tokens | Get an automation token | get:AutomationToken | - | - | F | -
PATCH /adm/automation-tokens/{tokenId} | updateAutomationToken | Automation tokens | Change the name, description or expiry of a token | update:AutomationToken | AutomationToken | - | F | -
DELETE /adm/automation-tokens/{tokenId} | revokeAutomationToken | Automation tokens | Revoke an automation token | delete | - | - | F | -
PUT /adm/users/{id}/password | setUserPassword | Users | Set the password of a user | none | PasswordSetRequest | - | F | -
GET /adm/users/{id}/second-factor | getUserSecondFactor | Users | Second-factor state of a user | obj:UserSecondFactor | - | - | F | -
DELETE /adm/users/{id}/second-factor | resetUserSecondFactor | Users | Remove the second factors of a user | none | - | - | F | -
POST /adm/users/{id}/app-passwords | createUserAppPassword | Users | Create an app password for a user | create:AppPasswordCreated | AppPassword | - | F | -
POST /adm/users/{id}/passkeys/registration | startUserPasskeyRegistration | Users | Start registering a passkey for a user | obj:PasskeyRegistrationOptions | - | - | F | -
GET /adm/profile | getAdminProfile | Operators | The Admin's own account | get:OperatorProfile | - | - | F | -
PUT /adm/profile/password | changeAdminPassword | Operators | Change the Admin's own password | none | PasswordChangeRequest | - | F | -
POST /adm/profile/second-factor | enrollAdminSecondFactor | Operators | Start enrolling a TOTP authenticator | obj:TotpEnrollment | - | - | F | -
DELETE /adm/profile/second-factor | removeAdminSecondFactor | Operators | Remove the Admin's TOTP authenticator | none | - | - | F | -
POST /adm/profile/second-factor/verify | confirmAdminSecondFactor | Operators | Confirm a TOTP enrolment | obj:SecondFactorStatus | TotpVerifyRequest | - | F | -
POST /adm/backup | exportSiteBackup | Backups | Export the virtual site | obj:VsiteExport | ExportRequest | - | F | -
POST /adm/backup/restore | restoreSiteBackup | Backups | Restore the virtual site from an export | obj:RestoreResult | SiteBackupRestoreRequest | D | F | -
GET /adm/secrets/{name}/value | revealSecret | Secrets | Read the value of a secret | obj:SecretValue | - | - | F | -
PUT /adm/secrets/{name} | rotateSecret | Secrets | Set a new value for a secret | update:SecretName | SecretUpdateRequest | DM | - | -
POST /adm/certs/{id}/export | exportCertificate | Certificates and keys | Export a certificate with its private key | obj:CertificateExport | CertificateExportRequest | - | F | -
GET /adm/sshhostkeys/{id}/private | exportSshHostPrivateKey | Certificates and keys | Export the private half of an SSH host key | obj:SSHHostPrivateKey | - | - | F | -
POST /adm/users/import | importUsers | Users | Import users from a file | obj:UserImportResult | UserImportRequest | DI | - | -
GET /adm/users/export | exportUsers | Users | Export users as CSV | raw:text/csv | - | - | - | -
PATCH /adm/shares/{id} | updateShare | Shares | Change a share | update:Share | ShareUpdate | DM | - | -
GET /adm/vfs/{id}/tree | getVfsTree | Virtual file systems | Folder tree of a virtual file system | obj:VfsFolderNode | - | - | - | depth,path
POST /adm/script/{id}/run | runScript | Scripts | Run a script now | accepted:ScriptRun | ScriptRunRequest | I | S | -
GET /adm/script/{id}/runs | listScriptRuns | Scripts | Recent runs of a script | list:ScriptRun | - | - | - | offset,limit,order
GET /adm/logging | getLoggingConfig | Logging and events | Logging of the virtual site | get:LoggingConfig | - | - | - | -
PUT /adm/logging | replaceLoggingConfig | Logging and events | Replace the logging of the virtual site | update:LoggingConfig | LoggingConfig | DM | - | -
GET /adm/logs | searchLogs | Logging and events | Search the log of the virtual site | list:LogEntry | - | - | - | from,to,level,eventId,user,q,limit
GET /adm/events/stream | streamEvents | Logging and events | Live log events | sse | - | - | - | events,minLevel
POST /adm/webhooks/{id}/deliveries/{deliveryId}/redeliver | redeliverWebhookDelivery | Webhooks | Send a delivery again | obj:WebhookDelivery | - | I | - | -
POST /adm/webhooks/{id}/secret | rotateWebhookSecret | Webhooks | Set a new signing secret | obj:WebhookSecret | - | - | F | -
POST /adm/ldapconfig/{id}/sync | syncLdapConfig | LDAP | Synchronise users with the directory now | obj:LdapSyncResult | - | - | S | -
GET /adm/users/{id}/sessions | listUserSessions | Sessions | Active sessions of a user | list:Session | - | - | - | -
GET /sa/automation-tokens | listAutomationTokens | Automation tokens | List automation tokens | list:AutomationToken | - | - | F | offset,limit,order,plane
POST /sa/automation-tokens | createAutomationToken | Automation tokens | Mint an automation token | create:AutomationTokenCreated | AutomationToken | I | F | -
GET /sa/automation-tokens/{tokenId} | getAutomationToken | Automation tokens | Get an automation token | get:AutomationToken | - | - | F | -
PATCH /sa/automation-tokens/{tokenId} | updateAutomationToken | Automation tokens | Change the name, description or expiry of a token | update:AutomationToken | AutomationToken | - | F | -
DELETE /sa/automation-tokens/{tokenId} | revokeAutomationToken | Automation tokens | Revoke an automation token | delete | - | - | F | -
GET /sa/automation-tokens/policy | getTokenPolicy | Automation tokens | Server-wide token policy | get:TokenPolicy | - | - | F | -
PUT /sa/automation-tokens/policy | replaceTokenPolicy | Automation tokens | Replace the token policy | update:TokenPolicy | TokenPolicy | - | F | -
GET /sa/admins | listAdmins | Operators | List Admin accounts | list:AdminAccount | - | - | F | offset,limit,order,vsite
POST /sa/admins | createAdmin | Operators | Create an Admin account | create:AdminAccount | AdminAccount | - | F | -
GET /sa/admins/{adminId} | getAdmin | Operators | Get an Admin account | get:AdminAccount | - | - | F | -
PUT /sa/admins/{adminId} | replaceAdmin | Operators | Replace an Admin account | update:AdminAccount | AdminAccount | - | F | -
DELETE /sa/admins/{adminId} | deleteAdmin | Operators | Delete an Admin account | delete | - | - | F | -
PUT /sa/admins/{adminId}/password | setAdminPassword | Operators | Set the password of an Admin | none | PasswordSetRequest | - | F | -
DELETE /sa/admins/{adminId}/second-factor | resetAdminSecondFactor | Operators | Remove the second factors of an Admin | none | - | - | F | -
GET /sa/superadmins | listSuperAdmins | Operators | List SuperAdmin accounts | list:SuperAdminAccount | - | - | F | -
POST /sa/superadmins | createSuperAdmin | Operators | Create a SuperAdmin account | create:SuperAdminAccount | SuperAdminAccount | - | F | -
DELETE /sa/superadmins/{superAdminId} | deleteSuperAdmin | Operators | Delete a SuperAdmin account | delete | - | - | F | -
PUT /sa/superadmins/{superAdminId}/password | setSuperAdminPassword | Operators | Set the password of a SuperAdmin | none | PasswordSetRequest | - | F | -
DELETE /sa/superadmins/{superAdminId}/second-factor | resetSuperAdminSecondFactor | Operators | Remove the second factors of a SuperAdmin | none | - | - | F | -
GET /sa/profile | getProfile | Operators | The SuperAdmin's own account | get:OperatorProfile | - | - | F | -
PUT /sa/profile/password | changePassword | Operators | Change the SuperAdmin's own password | none | PasswordChangeRequest | - | F | -
POST /sa/profile/second-factor | enrollSecondFactor | Operators | Start enrolling a TOTP authenticator | obj:TotpEnrollment | - | - | F | -
DELETE /sa/profile/second-factor | removeSecondFactor | Operators | Remove the own TOTP authenticator | none | - | - | F | -
POST /sa/profile/second-factor/verify | confirmSecondFactor | Operators | Confirm a TOTP enrolment | obj:SecondFactorStatus | TotpVerifyRequest | - | F | -
GET /sa/backups | listBackups | Backups | List configuration backups | list:Backup | - | - | F | -
POST /sa/backups | createBackup | Backups | Take a configuration backup | create:Backup | BackupCreateRequest | I | F | -
GET /sa/backups/{backupId} | getBackup | Backups | Get a backup | get:Backup | - | - | F | -
DELETE /sa/backups/{backupId} | deleteBackup | Backups | Delete a backup | delete | - | - | F | -
GET /sa/backups/{backupId}/download | downloadBackup | Backups | Download a backup | raw:application/octet-stream | - | - | F | -
POST /sa/backups/{backupId}/restore | restoreBackup | Backups | Restore a backup | obj:RestoreResult | RestoreRequest | D | F | -
GET /sa/backups/schedule | getBackupSchedule | Backups | Automatic backups | get:BackupSchedule | - | - | F | -
PUT /sa/backups/schedule | replaceBackupSchedule | Backups | Replace the automatic backups | update:BackupSchedule | BackupSchedule | - | F | -
GET /sa/license | getLicense | Licence | The installed licence | obj:LicenseInfo | - | - | - | -
PUT /sa/license | installLicense | Licence | Install a licence | obj:LicenseInfo | LicenseUpload | - | F | -
POST /sa/vsites/{id}/export | exportVsite | Virtual sites | Export a virtual site | obj:VsiteExport | ExportRequest | - | F | -
POST /sa/vsites/import | importVsite | Virtual sites | Import a virtual site | create:VirtualSite | VsiteImportRequest | - | F | -
POST /sa/vsites/{id}/clone | cloneVsite | Virtual sites | Clone a virtual site | create:VirtualSite | VsiteCloneRequest | DI | - | -
POST /sa/nodecerts/{id}/export | exportNodeCertificate | Certificates and keys | Export a node certificate with its key | obj:CertificateExport | CertificateExportRequest | - | F | -
POST /sa/diagnostics/bundle | createDiagnosticsBundle | Diagnostics | Collect a support bundle | accepted:DiagnosticsBundle | DiagnosticsRequest | - | F | -
GET /sa/diagnostics/bundle/{bundleId} | getDiagnosticsBundle | Diagnostics | State of a support bundle | obj:DiagnosticsBundle | - | - | F | -
GET /sa/sso/providers/admin | listAdminSsoProviders | SSO | List SSO providers of operator logins | list:SsoProvider | - | - | F | -
POST /sa/sso/providers/admin | createAdminSsoProvider | SSO | Create an SSO provider for operator logins | create:SsoProvider | SsoProvider | - | F | -
GET /sa/sso/providers/admin/{providerID} | getAdminSsoProvider | SSO | Get an SSO provider of operator logins | get:SsoProvider | - | - | F | -
PUT /sa/sso/providers/admin/{providerID} | replaceAdminSsoProvider | SSO | Replace an SSO provider of operator logins | update:SsoProvider | SsoProvider | - | F | -
DELETE /sa/sso/providers/admin/{providerID} | deleteAdminSsoProvider | SSO | Delete an SSO provider of operator logins | delete | - | - | F | -
GET /sa/secrets | listSecretNames | Secrets | List the names of server-wide secrets | list:SecretName | - | - | - | -
POST /sa/secrets | storeSecret | Secrets | Store a server-wide secret | create:SecretName | SecretCreateRequest | DI | - | -
GET /sa/secrets/{name}/value | revealSecret | Secrets | Read the value of a server-wide secret | obj:SecretValue | - | - | F | -
DELETE /sa/secrets/{name} | deleteSecret | Secrets | Delete a server-wide secret | delete | - | - | - | -
POST /sa/ha/join-token | createClusterJoinToken | Cluster | Create a join token for a new node | obj:ClusterJoinToken | - | - | F | -
POST /sa/webhooks/{id}/secret | rotateWebhookSecret | Webhooks | Set a new signing secret | obj:WebhookSecret | - | - | F | -
POST /sa/node/restart | restartNode | Cluster | Restart the server process of this node | accepted:ActionResult | - | - | S | -
POST /sa/vsites/{id}/restart | restartVsite | Virtual sites | Restart a virtual site | obj:ActionResult | - | - | S | -
POST /sa/update/download | downloadUpdate | Updates | Download a release without applying it | accepted:TaskStatus | UpdateDownloadRequest | - | S | -
POST /sa/ha/nodes/{id}/resync | resyncClusterNode | Cluster | Copy the configuration to a node again | obj:ActionResult | - | - | S | -
POST /sa/logs/rotate | rotateLogs | Logging and events | Rotate the log files now | obj:LogRotateResult | - | - | S | -
POST /sa/shield/strikes/reset | resetShieldStrikes | Shield | Forget all strikes | obj:ActionResult | - | - | S | -
GET /sa/logging | getLoggingConfig | Logging and events | Server-wide logging | get:LoggingConfig | - | - | - | -
PUT /sa/logging | replaceLoggingConfig | Logging and events | Replace the server-wide logging | update:LoggingConfig | LoggingConfig | DM | - | -
GET /sa/logs | searchLogs | Logging and events | Search the server log | list:LogEntry | - | - | - | from,to,level,eventId,user,q,vsite,limit
GET /sa/events/stream | streamEvents | Logging and events | Live log events of every virtual site | sse | - | - | - | events,minLevel,vsite
GET /sa/smtp | getSmtpConfig | Global configuration | Server-wide mail server | get:SMTPConfig | - | - | - | -
PUT /sa/smtp | replaceSmtpConfig | Global configuration | Replace the server-wide mail server | update:SMTPConfig | SMTPConfig | DM | - | -
GET /sa/update/history | listUpdateHistory | Updates | Past updates | list:UpdateHistoryEntry | - | - | - | offset,limit,order
GET /sa/update/releases | listUpdateReleases | Updates | Releases that can be installed | list:UpdateRelease | - | - | - | channel
GET /sa/notifications/settings | getNotificationSettings | Notifications | Where notifications are sent | get:NotificationSettings | - | - | - | -
PUT /sa/notifications/settings | replaceNotificationSettings | Notifications | Replace where notifications are sent | update:NotificationSettings | NotificationSettings | - | - | -
GET /sa/vsites/{id}/sessions | listVsiteSessions | Sessions | Active sessions of a virtual site | obj:SessionSummary | - | - | - | -
GET /sa/sessions | listAllSessions | Sessions | Active sessions of every virtual site | list:SessionSummary | - | - | - | -
GET /sa/stats/global | getServerStats | Statistics | Totals of the whole server | obj:GlobalStats | - | - | - | -
POST /sa/webhooks/{id}/deliveries/{deliveryId}/redeliver | redeliverWebhookDelivery | Webhooks | Send a delivery again | obj:WebhookDelivery | - | I | - | -
GET /sa/dashstats | getDashboardStats | Statistics | Dashboard series of the whole server | obj:DashboardStats | - | - | - | only_last,what
"""

# Inline request bodies of the certificate-request routes: their shape
# follows the form of the web console rather than a stored object.
_subject = Ref("CertificateSubject")
_sans = Strs("DNS names and IP addresses the certificate is valid for",
             maxItems=100)
_key = Ref("KeySpec")

INLINE_BODIES = {
    "createCsr": Obj({
        "name": Str("Label", maxLength=128),
        "subject": _subject,
        "subjectAltNames": _sans,
        "keySpec": _key,
    }, "A certificate signing request to create. The key pair is generated "
       "on the server and never leaves it.", ["subject"]),
    "completeCsr": Obj({
        "certificate": Str("The signed certificate in PEM"),
        "chain": Arr(Str(), "Intermediate certificates in PEM, closest to the "
                     "leaf first"),
        "name": Str("Label of the resulting certificate", maxLength=128),
    }, "The certificate issued for the request.", ["certificate"]),
    "generateSelfSigned": Obj({
        "name": Str("Label", maxLength=128),
        "subject": _subject,
        "subjectAltNames": _sans,
        "keySpec": _key,
        "validDays": Int("Validity in days", minimum=1, maximum=3650, default=365),
    }, "A self-signed certificate to generate.", ["subject"]),
    "createNodeCsr": Obj({
        "name": Str("Label", maxLength=128),
        "nodeId": Str("ID of the node; this node when empty"),
        "purpose": Enum(["management", "cluster", "both"], "What it is for",
                        default="management"),
        "subject": _subject,
        "subjectAltNames": _sans,
        "keySpec": _key,
    }, "A certificate signing request for a node's own services.", ["subject"]),
    "completeNodeCsr": Obj({
        "certificate": Str("The signed certificate in PEM"),
        "chain": Arr(Str(), "Intermediate certificates in PEM"),
        "activate": {"type": "boolean", "default": True,
                     "description": "Serve the certificate right away"},
    }, "The certificate issued for the node request.", ["certificate"]),
    "generateNodeSelfSigned": Obj({
        "name": Str("Label", maxLength=128),
        "nodeId": Str("ID of the node; this node when empty"),
        "purpose": Enum(["management", "cluster", "both"], "What it serves",
                        default="management"),
        "subject": _subject,
        "subjectAltNames": _sans,
        "keySpec": _key,
        "validDays": Int("Validity in days", minimum=1, maximum=3650, default=825),
    }, "A self-signed node certificate to generate.", ["subject"]),
}

LEVELS = ["debug", "info", "notice", "warning", "error", "critical"]

# Query parameters by name. offset, limit and order are the same on every
# paged collection; the tools copy them into their input schemas verbatim.
QUERY_PARAMS = {
    "offset": {"schema": {"type": "integer", "minimum": 0, "default": 0}},
    "limit": {"description": "The maximum number of items to return. Default "
                             "is 0 (no limit)",
              "schema": {"type": "integer", "minimum": 0, "default": 0}},
    "order": {"description": "Ordering by id. Default ASC",
              "schema": {"type": "string", "enum": ["ASC", "DESC"]}},
    "sort": {"description": "Field to sort by",
             "schema": {"type": "string",
                        "enum": ["id", "ipOrNetwork", "createdAt", "expiresAt",
                                 "hits"]}},
    "filter": {"description": "Only bans whose address or reason contains this text",
               "schema": {"type": "string", "maxLength": 256}},
    "includePermanent": {"description": "Remove permanent bans as well. Default false",
                         "schema": {"type": "boolean", "default": False}},
    "to@smtp": {"description": "Address the test message is sent to",
                "required": True,
                "schema": {"type": "string", "format": "email"}},
    "from@notifications": {"description": "Only notifications raised at or after this time",
                           "schema": {"type": "string", "format": "date-time"}},
    "to@notifications": {"description": "Only notifications raised before this time",
                         "schema": {"type": "string", "format": "date-time"}},
    "limit@notifications": {"description": "The maximum number of notifications "
                                           "to return, newest first",
                            "schema": {"type": "integer", "minimum": 1,
                                       "maximum": 1000, "default": 100}},
    "only_last": {"description": "Return only the latest sample of each series",
                  "schema": {"type": "boolean", "default": False}},
    "what": {"description": "The statistics to return; all when absent",
             "style": "form", "explode": True,
             "schema": {"type": "array",
                        "items": {"type": "string", "enum": None}}},
    "from": {"description": "Start of the time window",
             "schema": {"type": "string", "format": "date-time"}},
    "to": {"description": "End of the time window",
           "schema": {"type": "string", "format": "date-time"}},
    "level": {"description": "Lowest level",
              "schema": {"type": "string", "enum": LEVELS}},
    "eventId": {"description": "Only these event IDs", "style": "form",
                "explode": False,
                "schema": {"type": "array",
                           "items": {"type": "integer", "minimum": 1000,
                                     "maximum": 99999}}},
    "user": {"description": "Only entries of this user name",
             "schema": {"type": "string"}},
    "q": {"description": "Full-text search in the message",
          "schema": {"type": "string", "maxLength": 256}},
    "vsite": {"description": "Only this virtual site (ID)",
              "schema": {"type": "string"}},
    "plane": {"description": "Only this plane",
              "schema": {"type": "string", "enum": ["sa", "admin"]}},
    "events": {"description": "Only these event IDs; all when absent",
               "style": "form", "explode": False,
               "schema": {"type": "array", "items": {"type": "integer"}}},
    "minLevel": {"description": "Lowest level sent",
                 "schema": {"type": "string", "enum": LEVELS, "default": "info"}},
    "depth": {"description": "Levels of sub-folders to include",
              "schema": {"type": "integer", "minimum": 1, "maximum": 10,
                         "default": 3}},
    "path": {"description": "Folder to start at",
             "schema": {"type": "string", "default": "/"}},
    "channel": {"description": "Release channel; the configured one when absent",
                "schema": {"$ref": "#/components/schemas/UpdateChannel"}},
}

# Descriptions of path parameters, by the path's collection and the name.
PATH_PARAM_DESC = [
    ("/users/{id}", "id", "ID of the user"),
    ("/pubkeys/{keyID}", "keyID", "ID of the SSH public key"),
    ("/app-passwords/{appPasswordID}", "appPasswordID", "ID of the app password"),
    ("/passkeys/{passkeyID}", "passkeyID", "ID of the passkey"),
    ("/vfs/{id}", "id", "ID of the virtual file system"),
    ("/certs/{id}", "id", "ID of the certificate"),
    ("/csr/{id}", "id", "ID of the certificate signing request"),
    ("/ldapconfig/{id}", "id", "ID of the LDAP configuration"),
    ("/notifications/{id}", "id", "ID of the notification"),
    ("/script/{id}", "id", "ID of the script"),
    ("/shield/bans/{id}", "id", "ID of the ban"),
    ("/sshhostkeys/{id}", "id", "ID of the SSH host key"),
    ("/providers/user/{providerID}", "providerID", "ID of the SSO provider"),
    ("/providers/admin/{providerID}", "providerID", "ID of the SSO provider"),
    ("/webhooks/{id}", "id", "ID of the webhook"),
    ("/deliveries/{deliveryId}", "deliveryId", "ID of the delivery"),
    ("/secrets/{name}", "name", "Name of the secret"),
    ("/shares/{id}", "id", "ID of the share"),
    ("/sessions/{id}", "id", "ID of the session"),
    ("/srvconfig/{mode}", "mode",
     "Name of the predefined configuration mode: strict, balanced or compatible"),
    ("/ha/nodes/{id}", "id", "ID of the cluster node"),
    ("/nodecerts/{id}", "id", "ID of the node certificate"),
    ("/nodecsr/{id}", "id", "ID of the node certificate signing request"),
    ("/vsites/{id}", "id", "ID of the virtual site"),
    ("/{nodeid}", "nodeid", "ID of the cluster node"),
    ("/automation-tokens/{tokenId}", "tokenId", "ID of the automation token"),
    ("/admins/{adminId}", "adminId", "ID of the Admin account"),
    ("/superadmins/{superAdminId}", "superAdminId", "ID of the SuperAdmin account"),
    ("/backups/{backupId}", "backupId", "ID of the backup"),
    ("/bundle/{bundleId}", "bundleId", "ID of the support bundle"),
]
