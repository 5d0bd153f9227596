"""The object models of the management API (components.schemas).

The document keeps the order of definition. Some names are older than the
naming convention (SAListItem, SMTPConfig, SSHHostKey) and stay as they are,
because clients and saved configurations refer to them.
"""

from dsl import (Str, Enum, Id, Time, RoTime, Int, Long, Num, Bool, Ref, Arr,
                 Strs, Map, Obj)

M = {}


def model(name, desc, props, req=None, **kw):
    if name in M:
        raise SystemExit("model %s defined twice" % name)
    M[name] = Obj(props, desc, req, **kw)


def enum_model(name, desc, values, **kw):
    if name in M:
        raise SystemExit("model %s defined twice" % name)
    d = {"type": "string", "description": desc, "enum": list(values)}
    d.update(kw)
    M[name] = d


PERMISSIONS = ["Dashboard", "Shield", "VFS", "LDAP", "Events", "Scripts",
               "Logging", "Users", "Reports", "Skellig", "SrvConfig",
               "CertsAndKeys", "Secrets", "Webhooks"]

STAT_NAMES = ["activeSessions", "logins", "failedLogins", "uploads",
              "downloads", "bytesIn", "bytesOut", "transfersFailed",
              "bans", "strikes", "cpuLoad", "memoryUsed", "diskFree",
              "webhookDeliveries", "webhookFailures", "scriptRuns"]

PROTOCOLS = ["sftp", "scp", "ftp", "ftps", "ftps-implicit", "https",
             "webdav", "as2"]

# ---------------------------------------------------------------------------
# Errors, dry runs, generic results

model("ErrorResponse",
      "The body of every refusal (status 400 and above). messageCode and "
      "errors[].code are stable reason codes; message and humanReadable are "
      "English fallbacks meant for people.",
      {
          "message": Str("Human-readable summary of the refusal",
                         ex="The object does not exist"),
          "messageCode": Str("Stable reason code of the refusal",
                             ex="webrest.object.notFound"),
          "messageParams": Map({}, "Parameters of the reason code, by name",
                               ex={"type": "User", "id": "42"}),
          "errors": Arr("FieldErrorItem",
                        "Field-level validation errors, in the order the "
                        "validator found them"),
          "requestId": Str("ID of the request, as written to the server log",
                           ex="7f3a9c21-05d2-4b8e-a1c4-3d0e2b9f6a11"),
      }, ["message"])

model("FieldErrorItem",
      "One validation failure of one field of the submitted object.",
      {
          "code": Str("Stable reason code of the failure", ex="model.required"),
          "params": Map({}, "Parameters of the reason code, by name",
                        ex={"field": "username"}),
          "data": Str("Path of the field the failure is about, dotted, with "
                      "array indexes in brackets", ex="vfs.mounts[0].path"),
          "humanReadable": Str("English text of the failure",
                               ex="username is required"),
      })

model("DryRunResult",
      "The verdict of a dry run (dryRun=true): the request was validated and "
      "checked against the current state, nothing was persisted.",
      {
          "valid": Bool("Whether the write would have been accepted"),
          "reasons": Arr("DryRunReason",
                         "Why the write would be refused; empty when valid"),
          "errors": Arr("FieldErrorItem",
                        "Field-level validation errors of the submitted body"),
          "warnings": Arr("DryRunReason",
                          "Things that would be accepted but deserve a look, "
                          "such as a certificate close to expiry"),
          "changes": Arr("ChangeEntry",
                         "The fields the write would change, with old and "
                         "new values; secrets are masked"),
          "wouldCreate": Str("Type of the object a create would add", ex="User"),
      }, ["valid"])

model("DryRunReason", "One reason in a dry-run verdict.",
      {
          "code": Str("Stable reason code", ex="webrest.object.conflict"),
          "message": Str("English text of the reason"),
          "params": Map({}, "Parameters of the reason code"),
          "field": Str("Field the reason is about, when there is one"),
      }, ["code"])

model("ChangeEntry", "One field a write changes.",
      {
          "field": Str("Dotted path of the field", ex="quota.maxBytes"),
          "from": {"description": "Value before the write; masked for secrets"},
          "to": {"description": "Value after the write; masked for secrets"},
      }, ["field"])

model("ActionResult",
      "Outcome of an action on the running service.",
      {
          "accepted": Bool("The action was accepted"),
          "taskId": Str("ID of the background task that carries the action out, "
                        "when it runs asynchronously", nullable=True),
          "message": Str("English summary of what happened"),
          "affected": Int("Number of objects the action touched", min=0),
          "finishedAt": Time("When the action finished; absent while it runs",
                             nullable=True),
      }, ["accepted"])

model("TaskStatus", "State of a background task started by an action.",
      {
          "id": Id("ID of the task"),
          "kind": Str("What the task does", ex="vsite.drain"),
          "state": Enum(["queued", "running", "succeeded", "failed",
                         "cancelled"], "Current state"),
          "progress": Int("Progress in percent", min=0, max=100),
          "startedAt": RoTime("When the task started"),
          "finishedAt": RoTime("When the task ended", nullable=True),
          "error": Ref("ErrorResponse", "Why the task failed, when it failed"),
      }, ["id", "state"])

model("TestResult",
      "Outcome of a connectivity or configuration test. A test never changes "
      "the stored configuration.",
      {
          "success": Bool("Whether every step passed"),
          "message": Str("English summary of the outcome"),
          "messageCode": Str("Stable reason code of a failure",
                             ex="webrest.test.connectFailed"),
          "durationMs": Long("Duration of the whole test in milliseconds", min=0),
          "steps": Arr("TestStep", "The steps of the test, in the order they ran"),
      }, ["success"])

model("TestStep", "One step of a test.",
      {
          "name": Str("What the step checked", ex="TLS handshake"),
          "success": Bool("Whether the step passed"),
          "detail": Str("What the step saw, for example the server greeting"),
          "durationMs": Long("Duration of the step in milliseconds", min=0),
      }, ["name", "success"])

model("ObjectRef", "A reference to another object of the configuration.",
      {
          "type": Str("Type of the object", ex="VirtualFileSystem"),
          "id": Str("ID of the object"),
          "name": Str("Display name of the object at the time of the answer"),
      }, ["type", "id"])

model("TimeWindow", "A time window, both ends included.",
      {
          "from": Time("Start of the window"),
          "to": Time("End of the window"),
      })

model("KeyValue", "A name and a text value.",
      {"key": Str("Name", maxLen=256), "value": Str("Value", maxLen=4096)},
      ["key"])

model("SAListItem", None,
      {
          "ipOrNetwork": Str(),
          "notes": Str(),
      })

model("Fingerprints", "Fingerprints of a public key or certificate.",
      {
          "sha256": Str("SHA-256 fingerprint, base64 without padding as "
                        "OpenSSH prints it, or colon-separated hex for "
                        "certificates", ex="SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8"),
          "sha1": Str("SHA-1 fingerprint, colon-separated hex; only for "
                      "clients that still show it"),
          "md5": Str("MD5 fingerprint, colon-separated hex; legacy", nullable=True),
      })

# ---------------------------------------------------------------------------
# Server information, health, licence

model("ServerInfo", "Version and build of the server and the node that answered.",
      {
          "product": Str("Product name", ex="Torvandel Server"),
          "version": Str("Server version", ex="8.10.0"),
          "build": Str("Build identifier", ex="8.10.0-2391-g4f2c9e1"),
          "buildDate": Time("When the build was made"),
          "apiVersion": Str("Version of the management API", ex="v1"),
          "nodeId": Str("ID of the cluster node that answered"),
          "nodeName": Str("Name of that node"),
          "os": Str("Operating system of the node", ex="Linux 6.1.0-18-amd64"),
          "arch": Str("CPU architecture", enum=["amd64", "arm64"]),
          "startedAt": Time("When the server process started"),
          "uptimeSeconds": Long("Seconds since the process started", min=0),
          "licensed": Bool("Whether a valid licence is installed"),
          "fips": Bool("Whether the cryptographic module runs in FIPS mode"),
          "features": Strs("Licensed features", ex=["cluster", "as2", "ldap"]),
      }, ["product", "version"])

model("VersionInfo", "Minimal version information, served without credentials.",
      {
          "product": Str("Product name", ex="Torvandel Server"),
          "version": Str("Server version", ex="8.10.0"),
          "apiVersion": Str("Version of the management API", ex="v1"),
      }, ["version"])

model("HealthStatus", "Liveness of the server process.",
      {
          "status": Enum(["ok", "degraded", "failing"], "Overall state"),
          "checks": Arr("HealthCheck", "The individual checks"),
          "checkedAt": Time("When the checks ran"),
      }, ["status"])

model("HealthCheck", "One health check.",
      {
          "name": Str("Name of the check", ex="configStore"),
          "status": Enum(["ok", "degraded", "failing"], "State of the check"),
          "detail": Str("What the check saw"),
      }, ["name", "status"])

model("ReadinessStatus", "Whether this node accepts traffic.",
      {
          "ready": Bool("Whether the node serves its virtual sites"),
          "reasons": Strs("Why the node is not ready, when it is not",
                          ex=["cluster.joining"]),
      }, ["ready"])

model("LicenseInfo", "The installed licence.",
      {
          "licenseId": Str("ID of the licence", ro=True),
          "licensee": Str("Organisation the licence is issued to"),
          "edition": Enum(["community", "professional", "enterprise"],
                          "Edition of the server the licence enables"),
          "issuedAt": Time("When the licence was issued"),
          "expiresAt": Time("When the licence expires; absent for perpetual "
                            "licences", nullable=True),
          "maintenanceUntil": Time("End of the maintenance period; updates "
                                   "released after it cannot be applied"),
          "maxVsites": Int("Virtual sites the licence allows; 0 means no limit", min=0),
          "maxNodes": Int("Cluster nodes the licence allows", min=1),
          "maxConcurrentSessions": Int("Concurrent sessions the licence "
                                       "allows; 0 means no limit", min=0),
          "features": Arr("LicenseFeature", "Features and their state"),
          "valid": Bool("Whether the licence is valid for this installation"),
          "problems": Strs("Reason codes of licence problems, when invalid"),
      })

model("LicenseFeature", "A licensed feature.",
      {
          "name": Str("Name of the feature", ex="cluster"),
          "enabled": Bool("Whether the licence enables it"),
          "limit": Int("Limit of the feature, when it has one", nullable=True),
      }, ["name", "enabled"])

model("LicenseUpload", "A licence file to install.",
      {
          "license": Str("The licence file as issued, base64 encoded",
                         fmt="byte", maxLen=65536),
      }, ["license"])

model("SystemProperties",
      "Runtime properties of the node that serves the virtual site.",
      {
          "hostname": Str("Host name of the node"),
          "os": Str("Operating system and kernel"),
          "cpuCount": Int("Logical CPUs", min=1),
          "memoryTotalBytes": Long("Physical memory", min=0),
          "memoryUsedBytes": Long("Memory in use by the server process", min=0),
          "loadAverage": Arr(Num(), "Load average over 1, 5 and 15 minutes",
                             minI=3, maxI=3),
          "timeZone": Str("Time zone of the node", ex="Europe/Oslo"),
          "clockSkewMs": Long("Difference to the cluster's reference clock, "
                              "in milliseconds"),
          "disks": Arr("DiskUsage", "File systems the server writes to"),
          "properties": Map({"type": "string"},
                            "Further properties as name and value"),
      })

model("DiskUsage", "Usage of one file system.",
      {
          "mountPoint": Str("Where the file system is mounted", ex="/var/lib/torvandel"),
          "purpose": Enum(["data", "logs", "config", "temp"],
                          "What the server keeps there"),
          "totalBytes": Long("Size", min=0),
          "freeBytes": Long("Free space", min=0),
          "freeInodes": Long("Free inodes, where the file system has them", min=0),
      }, ["mountPoint"])

# ---------------------------------------------------------------------------
# Login, setup, operator accounts

model("LoginRequest", "Credentials of an operator (SuperAdmin or Admin).",
      {
          "username": Str("Login name", minLen=1, maxLen=128),
          "password": Str("Password", fmt="password", minLen=1, maxLen=1024, wo=True),
          "plane": Enum(["sa", "admin"], "The plane to log in to"),
          "vsite": Str("Virtual site of an Admin login"),
      }, ["username", "password", "plane"])

model("LoginResponse", "A session token for the management API.",
      {
          "token": Str("JWT to send as a bearer token"),
          "expiresAt": Time("When the token expires"),
          "refreshToken": Str("Token for POST /auth/refresh", nullable=True),
          "secondFactorRequired": Bool("The login needs a second factor before "
                                       "the token is usable"),
          "challenge": Ref("SecondFactorChallenge"),
      })

model("RefreshRequest", "A refresh token.",
      {"refreshToken": Str("The refresh token of the login", minLen=1)},
      ["refreshToken"])

model("SecondFactorChallenge", "A pending second-factor check of a login.",
      {
          "challengeId": Str("ID of the challenge"),
          "methods": Arr(Enum(["totp", "passkey", "email"]),
                         "Second factors the account can use"),
          "expiresAt": Time("When the challenge expires"),
          "passkeyOptions": Map({}, "WebAuthn request options, when a passkey "
                                "can be used"),
      }, ["challengeId", "methods"])

model("SecondFactorVerifyRequest", "Answer to a second-factor challenge.",
      {
          "challengeId": Str("ID of the challenge"),
          "method": Enum(["totp", "passkey", "email"], "The factor used"),
          "code": Str("One-time code of a TOTP or e-mail factor",
                      pattern="^[0-9]{6,8}$"),
          "assertion": Map({}, "WebAuthn assertion of a passkey factor"),
      }, ["challengeId", "method"])

model("PasswordForgotRequest", "Request of a password-reset e-mail.",
      {
          "username": Str("Login name", maxLen=128),
          "plane": Enum(["sa", "admin"], "The plane of the account"),
          "vsite": Str("Virtual site of an Admin account"),
      }, ["username"])

model("PasswordResetRequest", "A new password with the token from the reset e-mail.",
      {
          "resetToken": Str("Token from the e-mail"),
          "newPassword": Str("The new password", fmt="password", minLen=8,
                             maxLen=1024, wo=True),
      }, ["resetToken", "newPassword"])

model("PasswordChangeRequest", "Change of an operator's own password.",
      {
          "currentPassword": Str("Current password", fmt="password", wo=True),
          "newPassword": Str("New password", fmt="password", minLen=8,
                             maxLen=1024, wo=True),
      }, ["currentPassword", "newPassword"])

model("PasswordSetRequest", "A password set by an administrator.",
      {
          "password": Str("The new password", fmt="password", minLen=1,
                          maxLen=1024, wo=True),
          "mustChange": Bool("The holder must change it at the next login",
                             default=True),
          "notify": Bool("Send the holder an e-mail about the change", default=False),
      }, ["password"])

model("CurrentSession", "The operator session the request runs in.",
      {
          "username": Str("Login name"),
          "plane": Enum(["sa", "admin"], "The plane of the session"),
          "vsite": Str("Virtual site of an Admin session"),
          "permissions": Arr(Ref("Permission"), "Configuration objects the "
                             "operator may change"),
          "readOnly": Bool("The operator may only read"),
          "issuedAt": Time("When the session token was issued"),
          "expiresAt": Time("When it expires"),
          "secondFactor": Bool("The login used a second factor"),
      })

model("PublicSsoProvider", "An SSO provider offered on the login page.",
      {
          "id": Id("ID of the provider"),
          "displayName": Str("Name on the login button"),
          "kind": Enum(["oidc", "saml"], "Protocol of the provider"),
          "loginUrl": Str("Where the login starts", fmt="uri"),
          "iconUrl": Str("Icon of the button", fmt="uri", nullable=True),
      }, ["id", "displayName", "kind"])

model("SetupStatus", "State of the first-run setup.",
      {
          "completed": Bool("The setup is done; the setup routes refuse requests"),
          "steps": Arr("SetupStep", "Steps of the setup"),
          "version": Str("Server version", ex="8.10.0"),
      }, ["completed"])

model("SetupStep", "A step of the first-run setup.",
      {
          "name": Enum(["superadmin", "license", "network"], "The step"),
          "done": Bool("Whether it is done"),
      }, ["name", "done"])

model("InitialSuperAdmin", "The first SuperAdmin account, created by the setup.",
      {
          "username": Str("Login name", pattern="^[a-zA-Z0-9._-]{3,64}$"),
          "password": Str("Password", fmt="password", minLen=12, maxLen=1024, wo=True),
          "email": Str("Address for notifications and password resets", fmt="email"),
          "setupKey": Str("The one-time setup key printed in the installation log",
                          minLen=32, maxLen=64),
      }, ["username", "password", "setupKey"])

enum_model("Permission",
           "A configuration object of a virtual site that an operator or "
           "token may view or edit.", PERMISSIONS)

model("OperatorProfile", "The logged-in operator's own account.",
      {
          "username": Str("Login name", ro=True),
          "displayName": Str("Display name", maxLen=128),
          "email": Str("E-mail address", fmt="email"),
          "language": Str("Language of the web console", ex="en", pattern="^[a-z]{2}(-[A-Z]{2})?$"),
          "timeZone": Str("Time zone for dates in the web console", ex="Europe/Oslo"),
          "secondFactor": Ref("SecondFactorStatus"),
          "lastLoginAt": RoTime("Previous login"),
          "passwordChangedAt": RoTime("When the password was last changed"),
      })

model("SecondFactorStatus", "The second factors of an account.",
      {
          "enabled": Bool("A second factor is required at login"),
          "totp": Bool("A TOTP authenticator is enrolled"),
          "passkeys": Int("Number of registered passkeys", min=0),
          "enrolledAt": RoTime("When the first factor was enrolled", nullable=True),
          "recoveryCodesLeft": Int("Unused recovery codes", min=0),
      })

model("TotpEnrollment", "A started TOTP enrolment.",
      {
          "enrollmentId": Str("ID of the enrolment, for the confirmation"),
          "secret": Str("Shared secret, base32; shown once", ro=True),
          "otpauthUri": Str("otpauth:// URI for authenticator apps", fmt="uri", ro=True),
          "digits": Int("Digits of a code", min=6, max=8, default=6),
          "periodSeconds": Int("Validity of a code", min=15, max=120, default=30),
          "recoveryCodes": Strs("One-time recovery codes; shown once", ro=True),
      }, ["enrollmentId", "secret"])

model("TotpVerifyRequest", "Confirmation of a TOTP enrolment.",
      {
          "enrollmentId": Str("ID of the enrolment"),
          "code": Str("Current code of the authenticator", pattern="^[0-9]{6,8}$"),
      }, ["enrollmentId", "code"])

model("AdminAccount",
      "An Admin operator account. An Admin manages one virtual site, limited "
      "to the configuration objects in its permissions.",
      {
          "id": Id("ID of the account"),
          "username": Str("Login name", pattern="^[a-zA-Z0-9._@-]{2,128}$"),
          "displayName": Str("Display name", maxLen=128),
          "email": Str("E-mail address", fmt="email"),
          "vsite": Str("ID of the virtual site the account administers"),
          "enabled": Bool("The account can log in", default=True),
          "readOnly": Bool("The account may only view", default=False),
          "view": Arr(Ref("Permission"), "Objects the account may view", uniq=True),
          "edit": Arr(Ref("Permission"), "Objects the account may change", uniq=True),
          "serviceActions": Bool("The account may start and stop services "
                                 "and terminate sessions", default=False),
          "allowedNetworks": Arr("SAListItem", "Networks the account may log "
                                 "in from; empty allows any"),
          "secondFactor": Ref("SecondFactorStatus"),
          "password": Str("Initial password; only on create", fmt="password", wo=True),
          "createdAt": RoTime("When the account was created"),
          "lastLoginAt": RoTime("Last successful login", nullable=True),
      }, ["username", "vsite"])

model("SuperAdminAccount", "A SuperAdmin operator account.",
      {
          "id": Id("ID of the account"),
          "username": Str("Login name", pattern="^[a-zA-Z0-9._@-]{2,128}$"),
          "displayName": Str("Display name", maxLen=128),
          "email": Str("E-mail address", fmt="email"),
          "enabled": Bool("The account can log in", default=True),
          "secondFactor": Ref("SecondFactorStatus"),
          "password": Str("Initial password; only on create", fmt="password", wo=True),
          "createdAt": RoTime("When the account was created"),
          "lastLoginAt": RoTime("Last successful login", nullable=True),
      }, ["username"])

# ---------------------------------------------------------------------------
# Automation tokens

model("TokenScope",
      "The effective scope of the automation token that made the request, "
      "already narrowed to what its owner may do now.",
      {
          "tokenId": Str("ID of the token", ex="tok_5K2mQ8vR"),
          "name": Str("Display name of the token", ex="mcp-prod"),
          "plane": Enum(["sa", "admin"], "The plane that minted the token"),
          "vsite": Str("Virtual site of an Admin token; empty for SuperAdmin tokens"),
          "owner": Str("The operator account the token is bound to"),
          "readOnly": Bool("The token may not write"),
          "view": Arr(Ref("Permission"), "Objects the token may read now; "
                      "empty for SuperAdmin tokens"),
          "edit": Arr(Ref("Permission"), "Objects the token may write now; "
                      "empty when read only"),
          "serviceActions": Bool("The token may call routes that change the "
                                 "running service"),
          "expiresAt": Time("When the token expires"),
      }, ["tokenId", "plane", "owner", "readOnly", "serviceActions", "expiresAt"])

model("AutomationToken", "An automation token (the secret itself is never shown again).",
      {
          "id": Id("ID of the token"),
          "name": Str("Display name", minLen=1, maxLen=64),
          "description": Str("What the token is for", maxLen=512),
          "owner": Str("Operator account the token is bound to", ro=True),
          "plane": Enum(["sa", "admin"], "Plane of the token", ro=True),
          "vsite": Str("Virtual site of an Admin token", ro=True),
          "readOnly": Bool("The token may not write", default=True),
          "view": Arr(Ref("Permission"), "Objects the token may read", uniq=True),
          "edit": Arr(Ref("Permission"), "Objects the token may write", uniq=True),
          "serviceActions": Bool("The token may call service routes", default=False),
          "allowedNetworks": Arr("SAListItem", "Networks the token may be used "
                                 "from; empty allows any"),
          "prefix": Str("First characters of the secret, to recognise it", ro=True,
                        ex="tvat_5K2m"),
          "createdAt": RoTime("When the token was minted"),
          "expiresAt": Time("When the token expires"),
          "lastUsedAt": RoTime("Last request with the token", nullable=True),
          "lastUsedFrom": Str("Address of that request", ro=True, nullable=True),
          "revoked": Bool("The token was revoked", ro=True),
      }, ["name", "expiresAt"])

model("AutomationTokenCreated", "A newly minted token with its secret, shown once.",
      {
          "token": Ref("AutomationToken"),
          "secret": Str("The bearer secret; store it now, it cannot be shown again",
                        ro=True),
      }, ["token", "secret"])

model("TokenPolicy", "Server-wide rules for automation tokens.",
      {
          "enabled": Bool("Automation tokens can be minted and used", default=True),
          "maxLifetimeDays": Int("Longest validity a token can get", min=1,
                                 max=3650, default=90),
          "allowServiceActions": Bool("Tokens may be given the serviceActions scope",
                                      default=False),
          "allowAdminTokens": Bool("Admins may mint tokens for their virtual site",
                                   default=True),
          "requiredNetworks": Arr("SAListItem", "Networks every token is "
                                  "restricted to, in addition to its own list"),
          "idleRevokeDays": Int("Revoke tokens unused for this many days; 0 never",
                                min=0, max=3650, default=0),
      })

# ---------------------------------------------------------------------------
# Users

model("User",
      "A user account of a virtual site: who may log in, how, and what they see.",
      {
          "id": Id("ID of the user", ex="u-1042"),
          "username": Str("Login name, unique within the virtual site",
                          pattern="^[a-zA-Z0-9._@+-]{1,128}$", ex="acme-upload"),
          "displayName": Str("Display name", maxLen=256, ex="ACME Corp upload"),
          "email": Str("E-mail address for notifications and share invitations",
                       fmt="email", nullable=True),
          "enabled": Bool("The account can log in", default=True),
          "locked": Bool("The account is locked after failed logins", ro=True),
          "description": Str("Notes for administrators", maxLen=2048),
          "group": Str("Name of the user group the account belongs to", maxLen=128),
          "vfs": Ref("UserVfsMount", "The virtual file system and home folder of the user"),
          "quota": Ref("UserQuota"),
          "limits": Ref("UserLimits"),
          "authentication": Ref("UserAuthentication"),
          "protocols": Ref("UserProtocols"),
          "notifications": Ref("UserNotifications"),
          "allowedNetworks": Arr("SAListItem", "Networks the user may log in "
                                 "from; empty allows any"),
          "expiresAt": Time("When the account stops accepting logins", nullable=True),
          "passwordExpiresAt": RoTime("When the password expires", nullable=True),
          "ldapConfigId": Str("ID of the LDAP configuration the account comes "
                              "from; empty for local accounts", ro=True),
          "ssoProviderId": Str("ID of the SSO provider the account comes from",
                               ro=True),
          "attributes": Arr("KeyValue", "Free attributes, available to scripts"),
          "createdAt": RoTime("When the account was created"),
          "modifiedAt": RoTime("Last change of the account"),
          "lastLoginAt": RoTime("Last successful login", nullable=True),
      }, ["username"])

model("UserVfsMount", "Where a user lands after login.",
      {
          "vfsId": Str("ID of the virtual file system", ex="vfs-shared"),
          "homeFolder": Str("Home folder inside the file system", ex="/customers/acme",
                            maxLen=1024),
          "chroot": Bool("The user cannot leave the home folder", default=True),
          "permissions": Ref("FolderPermissions"),
          "createHome": Bool("Create the home folder at first login", default=True),
      }, ["vfsId"])

model("FolderPermissions", "What a user may do in a folder and below.",
      {
          "list": Bool("List folder contents", default=True),
          "read": Bool("Download files", default=True),
          "write": Bool("Upload new files", default=True),
          "overwrite": Bool("Replace existing files", default=False),
          "append": Bool("Resume or append to files", default=False),
          "delete": Bool("Delete files", default=False),
          "rename": Bool("Rename and move files", default=False),
          "mkdir": Bool("Create folders", default=False),
          "rmdir": Bool("Remove empty folders", default=False),
          "share": Bool("Create share links", default=False),
      })

model("UserQuota", "Storage limits of a user.",
      {
          "maxBytes": Long("Largest total size of the user's files; 0 no limit",
                           min=0, default=0, ex=10737418240),
          "maxFiles": Long("Largest number of files; 0 no limit", min=0, default=0),
          "usedBytes": Long("Current usage", min=0, ro=True),
          "usedFiles": Long("Current number of files", min=0, ro=True),
          "warnPercent": Int("Notify the user at this usage", min=1, max=100, default=90),
      })

model("UserLimits", "Session and bandwidth limits of a user.",
      {
          "maxSessions": Int("Concurrent sessions; 0 no limit", min=0, max=1000, default=0),
          "uploadKbps": Int("Upload bandwidth in kilobytes per second; 0 no limit",
                            min=0, default=0),
          "downloadKbps": Int("Download bandwidth in kilobytes per second; 0 no limit",
                              min=0, default=0),
          "maxFileBytes": Long("Largest single upload; 0 no limit", min=0, default=0),
          "allowedHours": Str("Hours logins are accepted, as a cron-like range "
                              "list; empty for always", ex="Mon-Fri 07:00-19:00"),
      })

model("UserAuthentication", "How a user proves who they are.",
      {
          "methods": Arr(Enum(["password", "publickey", "password+publickey",
                               "sso", "certificate"]),
                         "Accepted methods; any one suffices", minI=1, uniq=True),
          "password": Str("Password; only on write, never returned", fmt="password",
                          wo=True, maxLen=1024),
          "passwordMustChange": Bool("Change the password at the next login",
                                     default=False),
          "passwordNeverExpires": Bool("Exempt from the site's password expiry",
                                       default=False),
          "secondFactor": Enum(["none", "optional", "required"],
                               "Second factor for web logins", default="optional"),
          "clientCertificateSubject": Str("Expected subject of a client "
                                          "certificate", nullable=True),
      })

model("UserProtocols", "The protocols a user may use.",
      {p.replace("-", "_"): Bool("Allow " + p.upper().replace("_", " "), default=p in ("sftp", "https"))
       for p in PROTOCOLS})

model("UserNotifications", "E-mails sent to a user.",
      {
          "onUpload": Bool("After someone uploads to the user's folders", default=False),
          "onDownload": Bool("After someone downloads from shares of the user",
                             default=False),
          "onQuotaWarning": Bool("When the quota warning level is reached", default=True),
          "onExpiry": Bool("Before the account or password expires", default=True),
          "digest": Enum(["immediate", "hourly", "daily"], "Batching", default="immediate"),
      })

model("UserCloneRequest", "How to clone a user account.",
      {
          "username": Str("Login name of the new account",
                          pattern="^[a-zA-Z0-9._@+-]{1,128}$"),
          "displayName": Str("Display name of the new account", maxLen=256),
          "email": Str("E-mail of the new account", fmt="email"),
          "password": Str("Password of the new account", fmt="password", wo=True),
          "homeFolder": Str("Home folder of the new account; defaults to the "
                            "source's with the user name replaced"),
          "copyPublicKeys": Bool("Copy the SSH public keys as well", default=False),
          "enabled": Bool("Enable the new account", default=True),
      }, ["username"])

model("UserStats", "Transfer statistics of one user.",
      {
          "userId": Str("ID of the user"),
          "since": Time("Start of the counting"),
          "transfers": Ref("TransferCounters"),
          "logins": Long("Successful logins", min=0),
          "failedLogins": Long("Failed logins", min=0),
          "lastUploadAt": Time("Last upload", nullable=True),
          "lastDownloadAt": Time("Last download", nullable=True),
          "byProtocol": Arr("ProtocolCounters", "Counters per protocol"),
      }, ["userId"])

model("UserPublicKey", "An SSH public key a user can log in with.",
      {
          "id": Id("ID of the key"),
          "key": Str("The key in OpenSSH format", ex="ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG... deploy@build"),
          "comment": Str("Comment of the key", maxLen=256),
          "algorithm": Str("Key algorithm", ro=True, ex="ssh-ed25519"),
          "bits": Int("Key size", ro=True),
          "fingerprints": Ref("Fingerprints"),
          "fromNetworks": Arr("SAListItem", "Networks the key may be used from"),
          "expiresAt": Time("When the key stops working", nullable=True),
          "createdAt": RoTime("When the key was added"),
          "lastUsedAt": RoTime("Last login with the key", nullable=True),
      }, ["key"])

model("UserPublicKeyCreate", "An SSH public key to add to a user.",
      {
          "key": Str("The key in OpenSSH or RFC 4716 format", minLen=16, maxLen=16384),
          "comment": Str("Comment; defaults to the key's own comment", maxLen=256),
          "fromNetworks": Arr("SAListItem", "Networks the key may be used from"),
          "expiresAt": Time("When the key stops working", nullable=True),
      }, ["key"])

model("AppPassword",
      "An application password: a separate secret for one client program, "
      "limited to some protocols.",
      {
          "id": Id("ID of the app password"),
          "name": Str("Label", maxLen=64),
          "protocols": Arr(Enum(PROTOCOLS), "Protocols it is valid for", uniq=True),
          "readOnly": Bool("Only downloads and listings", default=False),
          "createdAt": RoTime("When it was created"),
          "expiresAt": Time("When it expires", nullable=True),
          "lastUsedAt": RoTime("Last login with it", nullable=True),
      }, ["name"])

model("AppPasswordCreated", "A new app password, with the secret shown once.",
      {
          "appPassword": Ref("AppPassword"),
          "secret": Str("The password; it cannot be shown again", ro=True),
      }, ["appPassword", "secret"])

model("Passkey", "A WebAuthn passkey registered by a user.",
      {
          "id": Id("ID of the passkey"),
          "name": Str("Label", maxLen=64),
          "aaguid": Str("Authenticator model", fmt="uuid", ro=True),
          "credentialId": Str("Credential ID, base64url", ro=True),
          "createdAt": RoTime("When it was registered"),
          "lastUsedAt": RoTime("Last use", nullable=True),
          "backedUp": Bool("The credential is synced by its provider", ro=True),
      })

model("PasskeyRegistrationOptions", "WebAuthn creation options for a new passkey.",
      {
          "registrationId": Str("ID to send with the authenticator's answer"),
          "publicKey": Map({}, "PublicKeyCredentialCreationOptions as WebAuthn "
                           "defines them, binary members base64url"),
          "expiresAt": Time("When the options expire"),
      }, ["registrationId", "publicKey"])

model("UserImportRequest", "A batch of users to create or update.",
      {
          "format": Enum(["csv", "json"], "Format of data", default="csv"),
          "data": Str("The file contents; CSV with a header row, or a JSON "
                      "array of User objects", maxLen=10485760),
          "mode": Enum(["create", "upsert"], "Whether existing users are updated",
                       default="create"),
          "defaults": Ref("User", "Values for fields the file leaves out"),
      }, ["data"])

model("UserImportResult", "Outcome of a user import.",
      {
          "created": Int("Users created", min=0),
          "updated": Int("Users updated", min=0),
          "skipped": Int("Rows skipped", min=0),
          "errors": Arr("UserImportRowError", "Rows that failed"),
      }, ["created", "updated", "skipped"])

model("UserImportRowError", "A failed row of an import.",
      {
          "row": Int("Row number, starting at 1 after the header", min=1),
          "username": Str("User name of the row, when readable"),
          "errors": Arr("FieldErrorItem", "What was wrong"),
      }, ["row"])

model("UserSecondFactor", "Second-factor state of a user account.",
      {
          "userId": Str("ID of the user"),
          "status": Ref("SecondFactorStatus"),
          "policy": Enum(["none", "optional", "required"], "What the site requires"),
      })

# ---------------------------------------------------------------------------
# Virtual file systems and shares

model("VirtualFileSystem",
      "A virtual file system: a tree of mounts that users see as one folder "
      "hierarchy, each mount backed by storage.",
      {
          "id": Id("ID of the virtual file system", ex="vfs-shared"),
          "name": Str("Name", minLen=1, maxLen=128),
          "description": Str("Notes for administrators", maxLen=2048),
          "mounts": Arr("VfsMount", "The mounts, by path", minI=1),
          "encryption": Ref("VfsEncryption"),
          "caseSensitive": Bool("Paths are case sensitive", default=True),
          "hideDotFiles": Bool("Hide names starting with a dot from listings",
                               default=False),
          "usersCount": Int("Users mounting it", min=0, ro=True),
          "usage": Ref("VfsUsage"),
          "createdAt": RoTime("When it was created"),
          "modifiedAt": RoTime("Last change"),
      }, ["name", "mounts"])

model("VfsMount", "One mount of a virtual file system.",
      {
          "path": Str("Virtual path of the mount", pattern="^/", ex="/inbound"),
          "backend": Ref("VfsBackend"),
          "readOnly": Bool("Nothing can be written below it", default=False),
          "permissions": Ref("FolderPermissions", "Permissions that override "
                             "the user's below this mount"),
      }, ["path", "backend"])

M["VfsBackend"] = {
    "description": "Storage behind a mount.",
    "oneOf": [{"$ref": "#/components/schemas/" + n} for n in
              ("LocalBackend", "S3Backend", "AzureBlobBackend", "GcsBackend",
               "SmbBackend", "SftpBackend")],
    "discriminator": {"propertyName": "type", "mapping": {
        "local": "#/components/schemas/LocalBackend",
        "s3": "#/components/schemas/S3Backend",
        "azureblob": "#/components/schemas/AzureBlobBackend",
        "gcs": "#/components/schemas/GcsBackend",
        "smb": "#/components/schemas/SmbBackend",
        "sftp": "#/components/schemas/SftpBackend",
    }},
}

model("LocalBackend", "A folder of the node's file system.",
      {
          "type": Enum(["local"], "Backend type"),
          "root": Str("Absolute folder on the node", ex="/srv/torvandel/data"),
          "fileMode": Str("Mode of new files, octal", pattern="^0[0-7]{3}$",
                          default="0640"),
          "dirMode": Str("Mode of new folders, octal", pattern="^0[0-7]{3}$",
                         default="0750"),
      }, ["type", "root"])

model("S3Backend", "A bucket of an S3-compatible object store.",
      {
          "type": Enum(["s3"], "Backend type"),
          "endpoint": Str("Endpoint; empty for AWS", fmt="uri", nullable=True),
          "region": Str("Region", ex="eu-north-1"),
          "bucket": Str("Bucket", minLen=3, maxLen=63),
          "prefix": Str("Key prefix inside the bucket", maxLen=512),
          "accessKeyId": Str("Access key ID"),
          "secretAccessKeySecret": Str("Name of the stored secret holding the "
                                       "secret access key"),
          "storageClass": Enum(["STANDARD", "STANDARD_IA", "INTELLIGENT_TIERING",
                                "GLACIER_IR"], "Storage class of new objects",
                               default="STANDARD"),
          "serverSideEncryption": Enum(["none", "AES256", "aws:kms"],
                                       "Encryption by the store", default="AES256"),
          "pathStyle": Bool("Use path-style addressing", default=False),
      }, ["type", "bucket"])

model("AzureBlobBackend", "A container of Azure Blob Storage.",
      {
          "type": Enum(["azureblob"], "Backend type"),
          "account": Str("Storage account"),
          "container": Str("Container", minLen=3, maxLen=63),
          "prefix": Str("Blob prefix"),
          "keySecret": Str("Name of the stored secret holding the account key "
                           "or SAS token"),
          "accessTier": Enum(["Hot", "Cool", "Cold", "Archive"], "Tier of new blobs",
                             default="Hot"),
      }, ["type", "account", "container"])

model("GcsBackend", "A bucket of Google Cloud Storage.",
      {
          "type": Enum(["gcs"], "Backend type"),
          "bucket": Str("Bucket"),
          "prefix": Str("Object prefix"),
          "credentialsSecret": Str("Name of the stored secret holding the "
                                   "service account key"),
      }, ["type", "bucket"])

model("SmbBackend", "A share of an SMB file server.",
      {
          "type": Enum(["smb"], "Backend type"),
          "host": Str("File server", ex="files.corp.example"),
          "share": Str("Share name"),
          "path": Str("Folder inside the share"),
          "domain": Str("Windows domain of the account"),
          "username": Str("Account"),
          "passwordSecret": Str("Name of the stored secret holding the password"),
          "minProtocol": Enum(["SMB2", "SMB3"], "Lowest dialect", default="SMB3"),
          "signing": Bool("Require message signing", default=True),
      }, ["type", "host", "share"])

model("SftpBackend", "A folder on another SFTP server.",
      {
          "type": Enum(["sftp"], "Backend type"),
          "host": Str("Server"),
          "port": Int("Port", min=1, max=65535, default=22),
          "username": Str("Account"),
          "privateKeySecret": Str("Name of the stored secret holding the private key"),
          "passwordSecret": Str("Name of the stored secret holding the password"),
          "hostKeyFingerprint": Str("Expected SHA-256 host key fingerprint"),
          "root": Str("Folder on the server", default="/"),
      }, ["type", "host", "username", "hostKeyFingerprint"])

model("VfsEncryption", "Encryption at rest of files written through the VFS.",
      {
          "enabled": Bool("Encrypt new files", default=False),
          "algorithm": Enum(["AES-256-GCM", "ChaCha20-Poly1305"], "Cipher",
                            default="AES-256-GCM"),
          "keySecret": Str("Name of the stored secret holding the master key"),
          "rotatedAt": RoTime("Last key rotation", nullable=True),
      })

model("VfsUsage", "Storage used through a virtual file system.",
      {
          "bytes": Long("Bytes stored", min=0, ro=True),
          "files": Long("Files stored", min=0, ro=True),
          "measuredAt": RoTime("When the usage was measured"),
      })

model("VfsFolderNode", "A folder of a virtual file system, with its sub-folders.",
      {
          "name": Str("Name of the folder; empty for the root"),
          "path": Str("Virtual path", ex="/inbound/acme"),
          "mount": Str("Path of the mount the folder belongs to"),
          "files": Long("Files directly in the folder", min=0),
          "bytes": Long("Bytes directly in the folder", min=0),
          "truncated": Bool("Sub-folders were left out because of the depth limit"),
          "children": Arr("VfsFolderNode", "Sub-folders"),
      }, ["name", "path"])

model("Share", "A link that gives outside parties access to a file or folder.",
      {
          "id": Id("ID of the share"),
          "owner": Str("User name of the user who created the share", ro=True),
          "path": Str("Shared file or folder, in the owner's view"),
          "kind": Enum(["download", "upload", "both"], "What recipients may do"),
          "url": Str("The link", fmt="uri", ro=True),
          "passwordProtected": Bool("Recipients need a password", ro=True),
          "recipients": Arr("ShareRecipient", "Invited recipients"),
          "maxDownloads": Int("Downloads allowed; 0 no limit", min=0),
          "downloads": Int("Downloads so far", min=0, ro=True),
          "expiresAt": Time("When the link stops working", nullable=True),
          "createdAt": RoTime("When the share was created"),
          "lastAccessAt": RoTime("Last access through the link", nullable=True),
      })

model("ShareRecipient", "A recipient of a share.",
      {
          "email": Str("Address the invitation went to", fmt="email"),
          "notifiedAt": Time("When the invitation was sent", nullable=True),
          "lastAccessAt": Time("Last access by the recipient", nullable=True),
      }, ["email"])

model("ShareUpdate", "Changes to a share.",
      {
          "expiresAt": Time("New expiry", nullable=True),
          "maxDownloads": Int("Downloads allowed; 0 no limit", min=0),
          "kind": Enum(["download", "upload", "both"], "What recipients may do"),
          "disabled": Bool("Suspend the link without deleting it"),
      })

# ---------------------------------------------------------------------------
# Scripts

model("Script", "A script run by the server on events or on a schedule.",
      {
          "id": Id("ID of the script"),
          "name": Str("Name", minLen=1, maxLen=128),
          "description": Str("What the script does", maxLen=2048),
          "enabled": Bool("The script runs on its triggers", default=True),
          "language": Enum(["javascript", "shell", "python"], "Language of the source",
                           default="javascript"),
          "source": Str("Source code", maxLen=1048576),
          "triggers": Arr("ScriptTrigger", "When the script runs"),
          "parameters": Arr("ScriptParameter", "Parameters the script reads"),
          "timeoutSeconds": Int("Longest run time", min=1, max=86400, default=300),
          "runAs": Str("Operating system account of shell scripts", nullable=True),
          "secrets": Strs("Names of the stored secrets the script may read"),
          "lastRun": Ref("ScriptRun", "The most recent run"),
          "createdAt": RoTime("When the script was created"),
          "modifiedAt": RoTime("Last change"),
      }, ["name", "language", "source"])

model("ScriptTrigger", "A trigger of a script.",
      {
          "kind": Enum(["event", "schedule", "manual"], "What starts the script"),
          "events": Arr(Int(min=1000, max=99999), "Log event IDs that start it "
                        "(kind event)"),
          "pathGlob": Str("Only events on paths matching this glob", ex="/inbound/**/*.csv"),
          "cron": Str("Schedule in cron syntax with seconds (kind schedule)",
                      ex="0 */15 * * * *"),
          "users": Strs("Only events of these users; empty for all"),
      }, ["kind"])

model("ScriptParameter", "A named parameter of a script.",
      {
          "name": Str("Name", pattern="^[A-Za-z_][A-Za-z0-9_]{0,63}$"),
          "value": Str("Value", maxLen=4096),
          "secret": Bool("The value is a stored secret name, resolved at run time",
                         default=False),
      }, ["name"])

model("ScriptRun", "One run of a script.",
      {
          "id": Id("ID of the run"),
          "scriptId": Str("ID of the script"),
          "trigger": Enum(["event", "schedule", "manual"], "What started it"),
          "eventId": Int("Log event that started it", nullable=True),
          "startedAt": Time("Start"),
          "finishedAt": Time("End", nullable=True),
          "state": Enum(["running", "succeeded", "failed", "timedOut", "cancelled"],
                        "State"),
          "exitCode": Int("Exit code", nullable=True),
          "output": Str("First 64 KiB of the output", maxLen=65536),
      }, ["id", "state"])

model("ScriptRunRequest", "A manual run of a script.",
      {
          "parameters": Arr("ScriptParameter", "Parameter values for this run only"),
          "wait": Bool("Wait for the run to finish before answering", default=False),
      })

# ---------------------------------------------------------------------------
# Secrets

model("SecretName", "A stored secret, without its value.",
      {
          "name": Str("Name of the secret", pattern="^[A-Za-z0-9._-]{1,128}$"),
          "description": Str("What the secret is for", maxLen=512),
          "kind": Enum(["password", "apiKey", "privateKey", "token", "other"],
                       "Kind of value"),
          "usedBy": Arr("ObjectRef", "Objects that refer to it", ro=True),
          "createdAt": RoTime("When it was stored"),
          "updatedAt": RoTime("Last change of the value"),
      }, ["name"])

model("SecretCreateRequest", "A secret to store. The value is write only.",
      {
          "name": Str("Name of the secret", pattern="^[A-Za-z0-9._-]{1,128}$"),
          "value": Str("The value", wo=True, minLen=1, maxLen=65536),
          "description": Str("What the secret is for", maxLen=512),
          "kind": Enum(["password", "apiKey", "privateKey", "token", "other"],
                       "Kind of value", default="other"),
      }, ["name", "value"])

model("SecretUpdateRequest", "A new value for a stored secret.",
      {
          "value": Str("The new value", wo=True, minLen=1, maxLen=65536),
          "description": Str("What the secret is for", maxLen=512),
      }, ["value"])

model("SecretValue", "A secret with its value.",
      {
          "name": Str("Name of the secret"),
          "value": Str("The value"),
          "updatedAt": Time("Last change of the value"),
      }, ["name", "value"])

# ---------------------------------------------------------------------------
# Webhooks

model("Webhook",
      "A receiver of signed log-event deliveries over HTTPS.",
      {
          "id": Id("ID of the webhook"),
          "name": Str("Name", minLen=1, maxLen=128),
          "url": Str("Receiver; must be https unless the server allows plain http",
                     fmt="uri", ex="https://hooks.example.com/torvandel"),
          "enabled": Bool("Deliveries are sent", default=True),
          "filter": Ref("WebhookFilter"),
          "signing": Ref("WebhookSigning"),
          "retry": Ref("WebhookRetryPolicy"),
          "headers": Arr("KeyValue", "Extra headers of each delivery"),
          "timeoutSeconds": Int("Time a delivery may take", min=1, max=60, default=10),
          "verifyTls": Bool("Verify the receiver's certificate", default=True),
          "vsite": Str("Virtual site of the webhook; empty for server-wide webhooks",
                       ro=True),
          "stats": Ref("WebhookDeliveryStats"),
          "createdAt": RoTime("When it was created"),
          "modifiedAt": RoTime("Last change"),
      }, ["name", "url"])

model("WebhookFilter", "Which log events a webhook receives.",
      {
          "events": Arr(Int(min=1000, max=99999), "Event IDs; empty for all "
                        "events of the listed blocks"),
          "blocks": Strs("Event blocks", ex=["transfer", "auth"]),
          "minLevel": Enum(["debug", "info", "notice", "warning", "error",
                            "critical"], "Lowest level", default="info"),
          "users": Strs("Only events of these users"),
      })

model("WebhookSigning", "How deliveries are signed.",
      {
          "algorithm": Enum(["hmac-sha256", "hmac-sha512", "ed25519"],
                            "Signature algorithm", default="hmac-sha256"),
          "header": Str("Header carrying the signature",
                        default="X-Torvandel-Signature"),
          "secretSetAt": RoTime("When the signing secret was last set"),
      })

model("WebhookRetryPolicy", "Retries of failed deliveries.",
      {
          "maxAttempts": Int("Attempts per delivery", min=1, max=20, default=6),
          "initialDelaySeconds": Int("Delay before the first retry", min=1, max=3600,
                                     default=10),
          "backoffFactor": Num("Factor between delays", min=1, max=10, default=2),
          "maxDelaySeconds": Int("Longest delay", min=1, max=86400, default=3600),
          "disableAfterFailures": Int("Disable the webhook after this many "
                                      "consecutive failed deliveries; 0 never",
                                      min=0, default=100),
      })

model("WebhookDelivery", "One delivery attempt of an event to a webhook.",
      {
          "id": Id("ID of the delivery"),
          "eventId": Int("Log event ID"),
          "eventUuid": Str("Unique ID of the event occurrence", fmt="uuid"),
          "attempt": Int("Attempt number", min=1),
          "sentAt": Time("When it was sent"),
          "status": Int("HTTP status of the answer; absent when none came",
                        nullable=True),
          "durationMs": Long("Time to the answer", min=0),
          "outcome": Enum(["delivered", "failed", "pending", "dropped"], "Outcome"),
          "error": Str("Transport failure, when there was one"),
          "nextAttemptAt": Time("When the next retry is due", nullable=True),
      }, ["id", "outcome"])

model("WebhookDeliveryStats", "Delivery counters of a webhook.",
      {
          "delivered": Long("Delivered", min=0),
          "failed": Long("Finally failed", min=0),
          "pending": Long("Waiting for a retry", min=0),
          "lastSuccessAt": Time("Last delivered", nullable=True),
          "lastFailureAt": Time("Last failure", nullable=True),
          "consecutiveFailures": Int("Failures since the last success", min=0),
      })

model("WebhookDeliveryReport", "Delivery statistics and recent failures of a webhook.",
      {
          "webhookId": Str("ID of the webhook"),
          "stats": Ref("WebhookDeliveryStats"),
          "recent": Arr("WebhookDelivery", "Most recent deliveries, newest first",
                        maxI=100),
          "recentFailures": Arr("WebhookDelivery", "Most recent failures", maxI=100),
      }, ["webhookId"])

model("WebhookTestResult", "Outcome of a test delivery.",
      {
          "delivered": Bool("The receiver answered with a 2xx status"),
          "status": Int("HTTP status of the answer", nullable=True),
          "durationMs": Long("Time to the answer", min=0),
          "responseBody": Str("First 4 KiB of the answer body", maxLen=4096),
          "error": Str("Transport failure, when there was one"),
          "signature": Str("Signature header that was sent"),
      }, ["delivered"])

model("WebhookSecret", "A new signing secret for a webhook, shown once.",
      {
          "secret": Str("The secret", ro=True),
          "previousValidUntil": Time("The old secret is accepted by the "
                                     "signature check until then"),
      }, ["secret"])

# ---------------------------------------------------------------------------
# Certificates, CSRs, SSH host keys

model("CertificateSubject", "Distinguished name parts of a certificate subject.",
      {
          "commonName": Str("CN", maxLen=64, ex="ftp.example.com"),
          "organization": Str("O", maxLen=64),
          "organizationalUnit": Str("OU", maxLen=64),
          "locality": Str("L", maxLen=128),
          "state": Str("ST", maxLen=128),
          "country": Str("C, two letters", pattern="^[A-Z]{2}$"),
          "email": Str("emailAddress", fmt="email"),
      }, ["commonName"])

model("KeySpec", "Algorithm and size of a new key pair.",
      {
          "algorithm": Enum(["RSA", "EC", "Ed25519"], "Key algorithm", default="EC"),
          "bits": Int("RSA modulus size", min=2048, max=8192, default=3072),
          "curve": Enum(["P-256", "P-384", "P-521"], "Curve of EC keys",
                        default="P-256"),
      }, ["algorithm"])

model("Certificate", "An X.509 certificate with its private key.",
      {
          "id": Id("ID of the certificate"),
          "name": Str("Label", maxLen=128),
          "subject": Str("Subject DN", ro=True, ex="CN=ftp.example.com,O=Example AS"),
          "issuer": Str("Issuer DN", ro=True),
          "serialNumber": Str("Serial number, hex", ro=True),
          "subjectAltNames": Strs("DNS names and IP addresses it is valid for",
                                  ro=True),
          "notBefore": RoTime("Start of validity"),
          "notAfter": RoTime("End of validity"),
          "keyAlgorithm": Str("Algorithm of the key", ro=True, ex="EC P-256"),
          "selfSigned": Bool("Subject and issuer are the same", ro=True),
          "fingerprints": Ref("Fingerprints"),
          "chain": Arr(Str(), "PEM certificates of the chain, leaf first", ro=True),
          "source": Enum(["uploaded", "generated", "csr", "acme"],
                         "Where it came from", ro=True),
          "usedBy": Arr("ObjectRef", "Bindings and settings that use it", ro=True),
          "createdAt": RoTime("When it was added"),
      })

model("CertificateAddRequest", "A certificate and its private key to add.",
      {
          "name": Str("Label", maxLen=128),
          "certificate": Str("PEM certificate, optionally followed by its chain"),
          "privateKey": Str("PEM private key", wo=True),
          "privateKeyPassword": Str("Password of an encrypted key", fmt="password",
                                    wo=True),
          "pkcs12": Str("PKCS#12 bundle instead of PEM, base64", fmt="byte", wo=True),
          "pkcs12Password": Str("Password of the bundle", fmt="password", wo=True),
      })

model("NodeCertificateAddRequest",
      "A certificate and private key for the node's own services (cluster "
      "links, management interface).",
      {
          "name": Str("Label", maxLen=128),
          "nodeId": Str("ID of the node; empty for every node"),
          "purpose": Enum(["management", "cluster", "both"], "What it serves",
                          default="management"),
          "certificate": Str("PEM certificate, optionally followed by its chain"),
          "privateKey": Str("PEM private key", wo=True),
          "privateKeyPassword": Str("Password of an encrypted key", fmt="password",
                                    wo=True),
      }, ["certificate", "privateKey"])

model("NodeCertificate", "A certificate of the node's own services.",
      {
          "id": Id("ID of the certificate"),
          "name": Str("Label"),
          "nodeId": Str("ID of the node; empty when shared by every node"),
          "purpose": Enum(["management", "cluster", "both"], "What it serves"),
          "subject": Str("Subject DN", ro=True),
          "issuer": Str("Issuer DN", ro=True),
          "notBefore": RoTime("Start of validity"),
          "notAfter": RoTime("End of validity"),
          "fingerprints": Ref("Fingerprints"),
          "active": Bool("Currently served", ro=True),
      })

model("CertificateExportRequest", "How to export a certificate with its key.",
      {
          "format": Enum(["pem", "pkcs12"], "Format", default="pkcs12"),
          "password": Str("Password protecting the exported key", fmt="password",
                          minLen=8, wo=True),
      }, ["password"])

model("CertificateExport", "An exported certificate with its key.",
      {
          "format": Enum(["pem", "pkcs12"], "Format"),
          "data": Str("The export; PEM text or base64 PKCS#12"),
      }, ["format", "data"])

model("Csr", "A certificate signing request with its pending private key.",
      {
          "id": Id("ID of the request"),
          "name": Str("Label"),
          "subject": Ref("CertificateSubject"),
          "subjectAltNames": Strs("DNS names and IP addresses requested"),
          "keySpec": Ref("KeySpec"),
          "pem": Str("The request in PEM, to send to the certificate authority",
                     ro=True),
          "createdAt": RoTime("When it was created"),
          "completedAt": RoTime("When the signed certificate was imported",
                                nullable=True),
          "certificateId": Str("ID of the resulting certificate", ro=True,
                               nullable=True),
      })

model("NodeCsr", "A certificate signing request for a node's own services.",
      {
          "id": Id("ID of the request"),
          "name": Str("Label"),
          "nodeId": Str("ID of the node"),
          "purpose": Enum(["management", "cluster", "both"], "What it is for"),
          "subject": Ref("CertificateSubject"),
          "subjectAltNames": Strs("DNS names and IP addresses requested"),
          "pem": Str("The request in PEM", ro=True),
          "createdAt": RoTime("When it was created"),
          "completedAt": RoTime("When completed", nullable=True),
      })

model("SSHHostKey", "A host key the SSH and SFTP services present.",
      {
          "id": Id("ID of the key"),
          "name": Str("Label", maxLen=128),
          "algorithm": Enum(["ssh-ed25519", "ecdsa-sha2-nistp256",
                             "ecdsa-sha2-nistp384", "rsa-sha2-512", "rsa-sha2-256"],
                            "Algorithm", ro=True),
          "bits": Int("Key size", ro=True),
          "fingerprints": Ref("Fingerprints"),
          "active": Bool("Offered to clients", default=True),
          "source": Enum(["generated", "uploaded"], "Where it came from", ro=True),
          "createdAt": RoTime("When it was added"),
      })

model("SSHHostKeyAddRequest", "A host key to add.",
      {
          "name": Str("Label", maxLen=128),
          "privateKey": Str("Private key in OpenSSH or PEM format", wo=True),
          "passphrase": Str("Passphrase of an encrypted key", fmt="password", wo=True),
          "active": Bool("Offer it right away", default=True),
      }, ["privateKey"])

model("SSHHostKeyGenerateRequest", "A host key to generate.",
      {
          "name": Str("Label", maxLen=128),
          "algorithm": Enum(["ssh-ed25519", "ecdsa-sha2-nistp256",
                             "ecdsa-sha2-nistp384", "rsa"], "Algorithm",
                            default="ssh-ed25519"),
          "bits": Int("Size of RSA keys", min=2048, max=8192, default=4096),
          "active": Bool("Offer it right away", default=True),
      }, ["algorithm"])

model("SSHHostPublicKey", "The public half of a host key.",
      {
          "id": Str("ID of the key"),
          "publicKey": Str("Public key in OpenSSH format"),
          "knownHostsLine": Str("Line for a known_hosts file"),
          "fingerprints": Ref("Fingerprints"),
      }, ["publicKey"])

model("SSHHostPrivateKey", "A host key with its private half.",
      {
          "id": Str("ID of the key"),
          "privateKey": Str("Private key in OpenSSH format"),
      }, ["privateKey"])

# ---------------------------------------------------------------------------
# ACME

model("AcmeConfig",
      "Automatic certificates of a virtual site, obtained over ACME.",
      {
          "enabled": Bool("Obtain and renew certificates automatically", default=False),
          "domains": Arr("AcmeDomain", "Domains to obtain certificates for"),
          "challenge": Ref("AcmeChallengeConfig"),
          "keySpec": Ref("KeySpec"),
          "renewDaysBefore": Int("Renew this many days before expiry", min=1,
                                 max=60, default=30),
          "contactEmail": Str("Contact for the ACME account", fmt="email"),
          "bindToProtocols": Arr(Enum(["ftps", "https", "webdav", "as2"]),
                                 "Services that use the certificate", uniq=True),
      })

model("AcmeDomain", "One domain of the automatic certificates.",
      {
          "name": Str("DNS name", ex="files.example.com", maxLen=253),
          "wildcard": Bool("Request *.name as well; needs dns-01", default=False),
          "status": Enum(["pending", "valid", "invalid", "expired"], "State",
                         ro=True),
      }, ["name"])

model("AcmeChallengeConfig", "How domain ownership is proven.",
      {
          "type": Enum(["http-01", "tls-alpn-01", "dns-01"], "Challenge type",
                       default="http-01"),
          "dnsProvider": Ref("AcmeDnsProvider"),
      }, ["type"])

model("AcmeDnsProvider", "DNS provider for dns-01 challenges.",
      {
          "kind": Enum(["route53", "cloudflare", "azure", "rfc2136"], "Provider"),
          "credentialsSecret": Str("Name of the stored secret with the API "
                                   "credentials"),
          "zone": Str("DNS zone", ex="example.com"),
          "propagationSeconds": Int("Wait for DNS propagation", min=0, max=3600,
                                    default=60),
      }, ["kind"])

model("AcmeServerConfig",
      "Server-wide ACME settings: the certificate authority, the account and "
      "the ports the challenges are answered on.",
      {
          "enabled": Bool("Virtual sites may use ACME", default=True),
          "directoryUrl": Str("Directory URL of the authority", fmt="uri",
                              default="https://acme-v02.api.letsencrypt.org/directory"),
          "account": Ref("AcmeAccount"),
          "externalAccountBinding": Ref("ExternalAccountBinding"),
          "httpPort": Int("Port answering http-01 challenges", min=1, max=65535,
                          default=80),
          "tlsAlpnPort": Int("Port answering tls-alpn-01 challenges", min=1,
                             max=65535, default=443),
          "checkIntervalHours": Int("How often renewals are checked", min=1,
                                    max=168, default=12),
      })

model("ExternalAccountBinding",
      "External account binding, for authorities that require it.",
      {
          "keyId": Str("EAB key ID"),
          "hmacKeySecret": Str("Name of the stored secret holding the HMAC key"),
      }, ["keyId", "hmacKeySecret"])

model("AcmeAccount", "The ACME account of the server.",
      {
          "email": Str("Contact", fmt="email"),
          "accountUrl": Str("Account URL at the authority", fmt="uri", ro=True),
          "status": Enum(["valid", "deactivated", "revoked", "unregistered"],
                         "State", ro=True),
          "termsAgreed": Bool("The terms of service were agreed to"),
      })

model("AcmeStatus", "State of the automatic certificates of a virtual site.",
      {
          "enabled": Bool("ACME is on for the site"),
          "certificates": Arr("AcmeCertificateStatus", "The managed certificates"),
          "lastCheckAt": Time("Last renewal check", nullable=True),
          "nextCheckAt": Time("Next renewal check", nullable=True),
          "lastError": Ref("ErrorResponse", "Last failure, when there was one"),
      })

model("AcmeCertificateStatus", "State of one managed certificate.",
      {
          "domains": Strs("Domains of the certificate"),
          "certificateId": Str("ID of the certificate", nullable=True),
          "notAfter": Time("End of validity", nullable=True),
          "state": Enum(["valid", "renewing", "failed", "pending"], "State"),
          "lastAttemptAt": Time("Last issuance attempt", nullable=True),
          "error": Str("Failure of the last attempt"),
      }, ["domains", "state"])

model("AcmeOverview", "ACME state of every virtual site.",
      {
          "account": Ref("AcmeAccount"),
          "vsites": Arr("AcmeVsiteOverview", "One entry per virtual site"),
          "certificatesDueSoon": Int("Certificates due for renewal in the next "
                                     "7 days", min=0),
      })

model("AcmeVsiteOverview", "ACME state of one virtual site.",
      {
          "vsiteId": Str("ID of the virtual site"),
          "vsiteName": Str("Name of the virtual site"),
          "enabled": Bool("ACME is on for the site"),
          "domains": Strs("Domains"),
          "nextExpiry": Time("Earliest expiry of its certificates", nullable=True),
          "state": Enum(["ok", "warning", "failing", "off"], "Summary"),
      }, ["vsiteId"])

model("AcmePorts", "Whether the challenge ports can be reached.",
      {
          "httpPort": Int("Port of http-01", min=1, max=65535),
          "httpPortFree": Bool("No other service holds it"),
          "tlsAlpnPort": Int("Port of tls-alpn-01", min=1, max=65535),
          "tlsAlpnPortFree": Bool("No other service holds it"),
          "conflicts": Arr("AcmePortConflict", "Bindings that hold a challenge port"),
      })

model("AcmePortConflict", "A binding that holds an ACME challenge port.",
      {
          "port": Int("Port", min=1, max=65535),
          "vsiteId": Str("Virtual site bound to it"),
          "protocol": Str("Its protocol"),
      }, ["port"])

model("AcmeReadinessReport", "Outcome of the readiness check of ACME settings.",
      {
          "ready": Bool("Issuance is expected to succeed"),
          "checks": Arr("AcmeReadinessCheck", "The checks"),
      }, ["ready"])

model("AcmeReadinessCheck", "One readiness check.",
      {
          "name": Enum(["dnsResolves", "portReachable", "accountValid",
                        "rateLimit", "caaRecord", "dnsProvider"], "The check"),
          "domain": Str("Domain checked, when per domain"),
          "passed": Bool("Whether it passed"),
          "detail": Str("What was seen"),
      }, ["name", "passed"])

model("AcmeRenewRequest", "Which certificates to renew now.",
      {
          "domains": Strs("Renew only the certificates of these domains; all "
                          "when empty"),
          "force": Bool("Renew even when not due", default=False),
      })

model("AcmeRenewResult", "Outcome of a renewal run.",
      {
          "renewed": Strs("Domains whose certificates were renewed"),
          "skipped": Strs("Domains not due"),
          "failed": Arr("AcmeRenewFailure", "Renewals that failed"),
      })

model("AcmeRenewFailure", "A renewal that failed.",
      {
          "domain": Str("Domain"),
          "error": Str("Why it failed"),
          "messageCode": Str("Stable reason code", ex="webrest.acme.challengeFailed"),
          "retryAt": Time("When the renewal is tried again", nullable=True),
      }, ["domain"])

# ---------------------------------------------------------------------------
# LDAP

model("LdapConfig", "A directory that user accounts are looked up in.",
      {
          "id": Id("ID of the LDAP configuration"),
          "name": Str("Name", minLen=1, maxLen=128),
          "enabled": Bool("Logins consult it", default=True),
          "priority": Int("Order among several directories; lower first", min=0,
                          max=1000, default=100),
          "connection": Ref("LdapConnection"),
          "userMapping": Ref("LdapUserMapping"),
          "groupMapping": Ref("LdapGroupMapping"),
          "template": Ref("User", "Values of accounts created from the directory"),
          "cacheMinutes": Int("How long looked-up accounts are cached", min=0,
                              max=1440, default=15),
          "createdAt": RoTime("When it was created"),
          "modifiedAt": RoTime("Last change"),
      }, ["name", "connection", "userMapping"])

model("LdapConnection", "How the directory is reached.",
      {
          "urls": Arr(Str(fmt="uri"), "Server URLs, tried in order", minI=1,
                      ex=["ldaps://dc1.corp.example:636"]),
          "security": Enum(["ldaps", "starttls", "none"], "Transport security",
                           default="ldaps"),
          "verifyTls": Bool("Verify the server certificate", default=True),
          "bindDn": Str("DN to bind as", ex="CN=svc-torvandel,OU=Service,DC=corp,DC=example"),
          "bindPasswordSecret": Str("Name of the stored secret holding the bind "
                                    "password"),
          "baseDn": Str("Where searches start", ex="DC=corp,DC=example"),
          "timeoutSeconds": Int("Connect and search timeout", min=1, max=120,
                                default=10),
          "poolSize": Int("Pooled connections", min=1, max=64, default=4),
      }, ["urls", "baseDn"])

model("LdapUserMapping", "How directory entries become users.",
      {
          "userFilter": Str("Search filter; {0} is the login name",
                            default="(&(objectClass=person)(sAMAccountName={0}))"),
          "usernameAttribute": Str("Attribute of the login name",
                                   default="sAMAccountName"),
          "displayNameAttribute": Str("Attribute of the display name",
                                      default="displayName"),
          "emailAttribute": Str("Attribute of the e-mail", default="mail"),
          "homeFolderAttribute": Str("Attribute of the home folder, optional"),
          "publicKeyAttribute": Str("Attribute holding SSH public keys, optional"),
      }, ["userFilter", "usernameAttribute"])

model("LdapGroupMapping", "Group membership and its effect.",
      {
          "groupFilter": Str("Search filter of groups; {0} is the user DN",
                             default="(&(objectClass=group)(member={0}))"),
          "requiredGroup": Str("DN of a group every user must belong to"),
          "nested": Bool("Follow nested groups", default=True),
          "groupVfs": Arr("LdapGroupVfs", "Virtual file system by group, first match wins"),
      })

model("LdapGroupVfs", "The virtual file system members of a group get.",
      {
          "groupDn": Str("DN of the group"),
          "vfsId": Str("ID of the virtual file system"),
          "homeFolder": Str("Home folder template; {user} is the login name",
                            ex="/home/{user}"),
      }, ["groupDn", "vfsId"])

model("LdapTestRequest", "A directory configuration to test, and an optional login.",
      {
          "config": Ref("LdapConfig"),
          "testUsername": Str("Look this login name up"),
          "testPassword": Str("And bind as it with this password", fmt="password",
                              wo=True),
      }, ["config"])

model("LdapSyncResult", "Outcome of a directory synchronisation.",
      {
          "found": Int("Entries found", min=0),
          "created": Int("Users created", min=0),
          "updated": Int("Users updated", min=0),
          "disabled": Int("Users disabled because they left the directory", min=0),
          "durationMs": Long("Duration", min=0),
      })

# ---------------------------------------------------------------------------
# SSO providers

model("SsoProvider", "A single sign-on provider for users or operators.",
      {
          "id": Id("ID of the provider"),
          "name": Str("Name", minLen=1, maxLen=128),
          "displayName": Str("Text of the login button", maxLen=64),
          "enabled": Bool("Offered on the login page", default=True),
          "kind": Enum(["oidc", "saml"], "Protocol"),
          "oidc": Ref("OidcSettings"),
          "saml": Ref("SamlSettings"),
          "mapping": Ref("SsoAttributeMapping"),
          "autoCreateUsers": Bool("Create an account at the first login", default=False),
          "template": Ref("User", "Values of accounts created at first login"),
          "createdAt": RoTime("When it was created"),
      }, ["name", "kind"])

model("OidcSettings", "OpenID Connect settings.",
      {
          "issuer": Str("Issuer URL", fmt="uri", ex="https://login.example.com/realms/corp"),
          "clientId": Str("Client ID"),
          "clientSecretSecret": Str("Name of the stored secret holding the client secret"),
          "scopes": Strs("Scopes requested", default=["openid", "email", "profile"]),
          "pkce": Bool("Use PKCE", default=True),
          "redirectUri": Str("Redirect URI to register at the provider", fmt="uri",
                             ro=True),
      }, ["issuer", "clientId"])

model("SamlSettings", "SAML 2.0 settings.",
      {
          "idpMetadataUrl": Str("Metadata URL of the identity provider", fmt="uri"),
          "idpMetadataXml": Str("Metadata document, instead of the URL"),
          "entityId": Str("Entity ID of this service provider"),
          "signRequests": Bool("Sign authentication requests", default=True),
          "wantAssertionsSigned": Bool("Require signed assertions", default=True),
          "acsUrl": Str("Assertion consumer URL to register", fmt="uri", ro=True),
      }, ["entityId"])

model("SsoAttributeMapping", "Claims or attributes that fill the account.",
      {
          "username": Str("Claim of the login name", default="preferred_username"),
          "email": Str("Claim of the e-mail", default="email"),
          "displayName": Str("Claim of the display name", default="name"),
          "groups": Str("Claim of the groups", default="groups"),
          "requiredGroup": Str("Group a user must have to log in"),
      })

# ---------------------------------------------------------------------------
# Shield (brute-force and abuse protection)

model("ShieldConfig",
      "The shield: counts strikes (failed logins, protocol abuse) per client "
      "address and bans addresses that collect too many.",
      {
          "enabled": Bool("The shield is on", default=True),
          "rules": Arr("ShieldRule", "Strike thresholds, by kind"),
          "banMinutes": Int("Length of a first ban", min=1, max=525600, default=30),
          "banMultiplier": Num("Factor for repeated bans of the same address",
                               min=1, max=10, default=2),
          "maxBanMinutes": Int("Longest automatic ban", min=1, max=525600,
                               default=10080),
          "strikeWindowMinutes": Int("Strikes older than this are forgotten",
                                     min=1, max=10080, default=60),
          "allowList": Arr("SAListItem", "Addresses and networks that are never banned"),
          "denyList": Arr("SAListItem", "Addresses and networks that are always refused"),
          "geo": Ref("GeoBlocking"),
          "notifyOnBan": Bool("Send a notification for every ban", default=False),
      })

model("ShieldRule", "A strike threshold.",
      {
          "kind": Enum(["failedLogin", "unknownUser", "protocolViolation",
                        "tooManyConnections", "scanner"], "What counts as a strike"),
          "strikes": Int("Strikes that trigger a ban", min=1, max=1000, default=5),
          "enabled": Bool("The rule is applied", default=True),
      }, ["kind", "strikes"])

model("GeoBlocking", "Refusal by country of the client address.",
      {
          "mode": Enum(["off", "allow", "deny"], "off, only the listed countries, "
                       "or all but them", default="off"),
          "countries": Arr(Str(pattern="^[A-Z]{2}$"), "ISO 3166 country codes"),
          "databaseUpdatedAt": RoTime("Date of the address database", nullable=True),
      })

model("ShieldBan", "A banned client address or network.",
      {
          "id": Id("ID of the ban"),
          "ipOrNetwork": Str("Address or CIDR network", ex="203.0.113.7"),
          "reason": Str("Why it was banned", maxLen=512),
          "source": Enum(["automatic", "manual", "cluster"], "Who banned it", ro=True),
          "permanent": Bool("The ban does not expire"),
          "strikes": Int("Strikes that led to it", min=0, ro=True),
          "createdAt": RoTime("When it started"),
          "expiresAt": Time("When it ends; absent for permanent bans", nullable=True),
          "hits": Long("Connections refused since", min=0, ro=True),
          "country": Str("Country of the address", ro=True, nullable=True),
      })

model("ShieldBanCreate", "A ban to add by hand.",
      {
          "ipOrNetwork": Str("Address or CIDR network", ex="198.51.100.0/24"),
          "reason": Str("Why", maxLen=512),
          "permanent": Bool("Never expires", default=False),
          "minutes": Int("Length of the ban, unless permanent", min=1,
                         max=525600, default=1440),
      }, ["ipOrNetwork"])

model("ShieldBanUpdate", "Changes to a ban.",
      {
          "reason": Str("Why", maxLen=512),
          "permanent": Bool("Never expires"),
          "expiresAt": Time("New end of the ban"),
      })

model("ShieldStatus", "Current state of the shield.",
      {
          "enabled": Bool("The shield is on"),
          "activeBans": Int("Bans in force", min=0),
          "permanentBans": Int("Permanent bans", min=0),
          "strikesLastHour": Int("Strikes in the last hour", min=0),
          "refusedLastHour": Int("Connections refused in the last hour", min=0),
          "topAddresses": Arr("ShieldTopAddress", "Addresses with the most strikes",
                              maxI=10),
      })

model("ShieldTopAddress", "A client address with many strikes.",
      {
          "ipOrNetwork": Str("Address"),
          "strikes": Int("Strikes", min=0),
          "banned": Bool("Currently banned"),
      }, ["ipOrNetwork", "strikes"])

model("ShieldStrike", "Strikes collected by one client address.",
      {
          "ip": Str("Client address", fmt="ipv4", ex="203.0.113.7"),
          "strikes": Int("Strikes in the window", min=0),
          "kinds": Map({"type": "integer"}, "Strikes by kind"),
          "firstAt": Time("First strike in the window"),
          "lastAt": Time("Latest strike"),
          "lastUser": Str("User name of the latest failed login", nullable=True),
      }, ["ip", "strikes"])

model("ShieldBanClearResult", "Outcome of clearing bans.",
      {
          "removed": Int("Bans removed", min=0),
          "keptPermanent": Int("Permanent bans kept", min=0),
      }, ["removed"])

# ---------------------------------------------------------------------------
# Sessions

model("Session", "An active client session.",
      {
          "id": Id("ID of the session"),
          "username": Str("User name"),
          "protocol": Enum(PROTOCOLS, "Protocol"),
          "clientIp": Str("Client address", ex="198.51.100.23"),
          "clientPort": Int("Client port", min=1, max=65535),
          "clientSoftware": Str("Client identification, when it sent one",
                                ex="SSH-2.0-OpenSSH_9.6"),
          "nodeId": Str("Node that serves it"),
          "startedAt": Time("Login"),
          "idleSeconds": Int("Seconds since the last command", min=0),
          "currentTransfer": Ref("TransferProgress"),
          "bytesIn": Long("Bytes received", min=0),
          "bytesOut": Long("Bytes sent", min=0),
      }, ["id", "username", "protocol"])

model("TransferProgress", "A running transfer.",
      {
          "path": Str("Virtual path"),
          "direction": Enum(["upload", "download"], "Direction"),
          "bytes": Long("Bytes so far", min=0),
          "totalBytes": Long("Expected size, when known", nullable=True),
          "kbps": Int("Current rate in kilobytes per second", min=0),
      }, ["path", "direction"])

model("SessionTerminateResult", "Outcome of terminating sessions.",
      {
          "terminated": Int("Sessions closed", min=0),
          "failed": Int("Sessions that could not be closed", min=0),
      }, ["terminated"])

# ---------------------------------------------------------------------------
# Notifications

model("Notification", "A notification for operators.",
      {
          "id": Id("ID of the notification"),
          "level": Enum(["info", "warning", "error", "critical"], "Severity"),
          "category": Enum(["license", "certificate", "cluster", "update",
                            "storage", "security", "webhook", "system"],
                           "Topic"),
          "messageCode": Str("Stable code of the notification",
                             ex="notification.certificateExpiring"),
          "message": Str("English text"),
          "params": Map({}, "Parameters of the code"),
          "vsite": Str("Virtual site it concerns; empty for the whole server"),
          "createdAt": RoTime("When it was raised"),
          "acknowledged": Bool("Marked as read"),
          "acknowledgedBy": Str("Who marked it", nullable=True),
          "acknowledgedAt": Time("When", nullable=True),
          "link": Str("Where in the web console it can be handled", fmt="uri-reference"),
      }, ["id", "level", "message"])

model("NotificationAckResult", "Outcome of marking notifications as read.",
      {"acknowledged": Int("Notifications marked", min=0)}, ["acknowledged"])

model("NotificationSettings", "Where operator notifications are sent.",
      {
          "channels": Arr("NotificationChannel", "Channels"),
          "minLevel": Enum(["info", "warning", "error", "critical"],
                           "Lowest level that is sent", default="warning"),
          "digestMinutes": Int("Batch notifications over this many minutes; "
                               "0 sends each at once", min=0, max=1440, default=0),
      })

model("NotificationChannel", "A channel for operator notifications.",
      {
          "kind": Enum(["email", "webhook", "syslog"], "Kind"),
          "target": Str("Address, webhook ID or syslog target name"),
          "categories": Strs("Categories sent; empty for all"),
          "enabled": Bool("The channel is used", default=True),
      }, ["kind", "target"])

# ---------------------------------------------------------------------------
# Reports

model("AppPasswordReportRow", "One app password in the report.",
      {
          "userId": Str("ID of the user"),
          "username": Str("User name"),
          "appPasswordId": Str("ID of the app password"),
          "name": Str("Label"),
          "protocols": Strs("Protocols"),
          "createdAt": Time("Created"),
          "expiresAt": Time("Expires", nullable=True),
          "lastUsedAt": Time("Last use", nullable=True),
      }, ["userId", "appPasswordId"])

model("ShareReportRow", "One share in the report.",
      {
          "shareId": Str("ID of the share"),
          "owner": Str("User name of the owner"),
          "path": Str("Shared path"),
          "kind": Enum(["download", "upload", "both"], "Kind"),
          "recipients": Int("Recipients", min=0),
          "downloads": Int("Downloads", min=0),
          "expiresAt": Time("Expires", nullable=True),
          "passwordProtected": Bool("Protected by a password"),
      }, ["shareId"])

model("UserStatsReportRow", "Transfer statistics of one user in the report.",
      {
          "userId": Str("ID of the user"),
          "username": Str("User name"),
          "transfers": Ref("TransferCounters"),
          "lastLoginAt": Time("Last login", nullable=True),
          "quotaUsedPercent": Num("Quota use", min=0, max=100, nullable=True),
      }, ["userId"])

model("UserVfsReportRow", "The virtual file system of one user.",
      {
          "userId": Str("ID of the user"),
          "username": Str("User name"),
          "vfsId": Str("ID of the virtual file system"),
          "vfsName": Str("Its name"),
          "homeFolder": Str("Home folder"),
          "permissions": Ref("FolderPermissions"),
      }, ["userId"])

model("VfsUsersReportRow", "A virtual file system and the users mounting it.",
      {
          "vfsId": Str("ID of the virtual file system"),
          "vfsName": Str("Its name"),
          "users": Arr("VfsUserEntry", "Users"),
      }, ["vfsId"])

model("VfsUserEntry", "A user mounting a virtual file system.",
      {
          "userId": Str("ID of the user"),
          "username": Str("User name"),
          "homeFolder": Str("Home folder"),
          "enabled": Bool("The account can log in"),
      }, ["userId"])

# ---------------------------------------------------------------------------
# Dashboards and statistics

enum_model("StatName", "Name of a dashboard statistic.", STAT_NAMES)

model("DashboardStats", "Series of the dashboard.",
      {
          "window": Ref("TimeWindow"),
          "intervalSeconds": Int("Spacing of the samples", min=1),
          "series": Arr("StatSeries", "One series per statistic"),
      }, ["series"])

model("StatSeries", "Samples of one statistic.",
      {
          "name": Ref("StatName"),
          "unit": Enum(["count", "bytes", "percent", "ratio"], "Unit of the values"),
          "samples": Arr("StatSample", "Samples, oldest first"),
      }, ["name", "samples"])

model("StatSample", "One sample.",
      {
          "at": Time("Time of the sample"),
          "value": Num("Value"),
      }, ["at", "value"])

model("TransferCounters", "Transfer counters.",
      {
          "uploads": Long("Files uploaded", min=0),
          "downloads": Long("Files downloaded", min=0),
          "bytesIn": Long("Bytes received", min=0),
          "bytesOut": Long("Bytes sent", min=0),
          "failed": Long("Transfers that failed", min=0),
          "deletes": Long("Files deleted", min=0),
      })

model("ProtocolCounters", "Counters of one protocol.",
      {
          "protocol": Enum(PROTOCOLS, "Protocol"),
          "sessions": Long("Sessions", min=0),
          "transfers": Ref("TransferCounters"),
      }, ["protocol"])

model("GlobalStats", "Totals of the virtual site since the counters were reset.",
      {
          "since": Time("When the counters were reset"),
          "users": Int("User accounts", min=0),
          "activeUsers30d": Int("Users who logged in during the last 30 days", min=0),
          "sessions": Long("Sessions", min=0),
          "transfers": Ref("TransferCounters"),
          "byProtocol": Arr("ProtocolCounters", "By protocol"),
          "storageBytes": Long("Bytes stored", min=0),
      })

model("StatsSinceStart", "Totals since the server process started.",
      {
          "startedAt": Time("Process start"),
          "peakSessions": Int("Highest concurrent sessions", min=0),
          "peakSessionsAt": Time("When the peak was"),
          "logins": Long("Successful logins", min=0),
          "failedLogins": Long("Failed logins", min=0),
          "transfers": Ref("TransferCounters"),
          "byProtocol": Arr("ProtocolCounters", "By protocol"),
      })

model("SkelligStatus",
      "State of Skellig, the gateway in the perimeter network that forwards "
      "client connections to the virtual site without inbound firewall openings.",
      {
          "enabled": Bool("A gateway is configured"),
          "gateways": Arr("SkelligGateway", "Gateways"),
      })

model("SkelligGateway", "One Skellig gateway.",
      {
          "id": Str("ID of the gateway"),
          "host": Str("Address of the gateway"),
          "state": Enum(["connected", "connecting", "disconnected", "unauthorised"],
                        "Link state"),
          "version": Str("Gateway version"),
          "tunnels": Arr("SkelligTunnel", "Forwarded listeners"),
          "connectedSince": Time("Since when it is connected", nullable=True),
          "lastError": Str("Last link failure"),
      }, ["id", "state"])

model("SkelligTunnel", "A listener forwarded by a gateway.",
      {
          "protocol": Enum(PROTOCOLS, "Protocol"),
          "publicPort": Int("Port on the gateway", min=1, max=65535),
          "activeConnections": Int("Connections forwarded now", min=0),
      }, ["protocol", "publicPort"])

# ---------------------------------------------------------------------------
# Site configuration

model("SiteConfig", "The configuration of a virtual site.",
      {
          "general": Ref("SiteGeneral"),
          "sftp": Ref("SftpSettings"),
          "ftp": Ref("FtpSettings"),
          "https": Ref("HttpsSettings"),
          "webdav": Ref("WebdavSettings"),
          "as2": Ref("As2Settings"),
          "tls": Ref("TlsSettings"),
          "passwordPolicy": Ref("PasswordPolicy"),
          "sessionPolicy": Ref("SessionPolicy"),
          "webClient": Ref("WebClientSettings"),
          "cors": Ref("CorsConfig"),
          "securityHeaders": Ref("SecurityHeaders"),
          "smtp": Ref("SMTPConfig"),
          "retention": Ref("RetentionSettings"),
          "mode": Ref("SiteConfigMode", "The predefined stance last applied; custom "
                      "after manual changes"),
          "modifiedAt": RoTime("Last change"),
      })

model("SiteGeneral", "General settings of a virtual site.",
      {
          "name": Str("Display name of the site", maxLen=128),
          "publicHostname": Str("Host name users connect to", ex="files.example.com"),
          "banner": Str("Text shown before login", maxLen=4096),
          "motd": Str("Text shown after login", maxLen=4096),
          "defaultVfsId": Str("Virtual file system of new users"),
          "timeZone": Str("Time zone for schedules", ex="Europe/Oslo"),
          "language": Str("Default language of the web client", ex="en"),
      })

model("SftpSettings", "The SSH and SFTP service.",
      {
          "enabled": Bool("Service on", default=True),
          "hostKeyIds": Strs("IDs of the host keys offered"),
          "algorithms": Ref("SshAlgorithms"),
          "maxAuthTries": Int("Authentication attempts per connection", min=1,
                              max=20, default=6),
          "allowScp": Bool("Allow SCP", default=False),
          "allowShellCommands": Bool("Allow a restricted set of shell commands "
                                     "(md5sum, sha256sum, df)", default=False),
          "idleTimeoutSeconds": Int("Idle timeout", min=0, max=86400, default=600),
          "compression": Bool("Offer zlib compression", default=False),
      })

model("SshAlgorithms", "SSH algorithm lists, in order of preference.",
      {
          "kex": Strs("Key exchange", ex=["sntrup761x25519-sha512@openssh.com",
                                          "curve25519-sha256"]),
          "ciphers": Strs("Ciphers", ex=["chacha20-poly1305@openssh.com",
                                         "aes256-gcm@openssh.com"]),
          "macs": Strs("MACs", ex=["hmac-sha2-256-etm@openssh.com"]),
          "hostKey": Strs("Host key algorithms"),
      })

model("FtpSettings", "The FTP and FTPS service.",
      {
          "enabled": Bool("Service on", default=False),
          "requireTls": Bool("Refuse plain FTP logins", default=True),
          "implicitTls": Bool("Also listen for implicit FTPS", default=False),
          "certificateId": Str("ID of the certificate"),
          "passivePortMin": Int("Lowest passive port", min=1024, max=65535,
                                default=50000),
          "passivePortMax": Int("Highest passive port", min=1024, max=65535,
                                default=50999),
          "passiveAddress": Str("Address announced in PASV answers", fmt="ipv4",
                                nullable=True),
          "allowActiveMode": Bool("Allow PORT and EPRT", default=False),
          "requireSessionReuse": Bool("Require TLS session reuse on data "
                                      "connections", default=True),
      })

model("HttpsSettings", "The HTTPS service of the web client.",
      {
          "enabled": Bool("Service on", default=True),
          "certificateId": Str("ID of the certificate"),
          "hsts": Bool("Send Strict-Transport-Security", default=True),
          "hstsMaxAgeSeconds": Int("max-age of HSTS", min=0, default=31536000),
          "http2": Bool("Offer HTTP/2", default=True),
          "redirectHttp": Bool("Redirect plain HTTP to HTTPS", default=True),
          "maxUploadBytes": Long("Largest upload through the web client; 0 no limit",
                                 min=0, default=0),
      })

model("WebdavSettings", "The WebDAV service.",
      {
          "enabled": Bool("Service on", default=False),
          "pathPrefix": Str("URL path of WebDAV", default="/dav"),
          "allowBasicAuth": Bool("Accept basic authentication", default=True),
          "lockTimeoutSeconds": Int("Longest lock", min=60, max=86400, default=3600),
      })

model("As2Settings", "The AS2 service.",
      {
          "enabled": Bool("Service on", default=False),
          "as2Id": Str("AS2 identifier of the site", maxLen=128),
          "signingCertificateId": Str("ID of the signing certificate"),
          "encryptionCertificateId": Str("ID of the decryption certificate"),
          "mdnMode": Enum(["sync", "async", "none"], "How MDNs are returned",
                          default="sync"),
          "signatureAlgorithm": Enum(["sha256", "sha384", "sha512"], "MIC algorithm",
                                     default="sha256"),
      })

model("TlsSettings", "TLS of every service of the site.",
      {
          "minVersion": Enum(["TLSv1.2", "TLSv1.3"], "Lowest version", default="TLSv1.2"),
          "cipherSuites": Strs("TLS 1.2 cipher suites, in order of preference"),
          "clientCertificates": Enum(["off", "optional", "required"],
                                     "Client certificates", default="off"),
          "trustedCaCertificateIds": Strs("IDs of CA certificates for client "
                                          "certificates"),
          "ocspStapling": Bool("Staple OCSP answers", default=True),
      })

model("PasswordPolicy", "Rules for user passwords.",
      {
          "minLength": Int("Shortest password", min=4, max=128, default=12),
          "requireUpper": Bool("Needs an upper-case letter", default=False),
          "requireLower": Bool("Needs a lower-case letter", default=False),
          "requireDigit": Bool("Needs a digit", default=False),
          "requireSymbol": Bool("Needs a symbol", default=False),
          "maxAgeDays": Int("Passwords expire after; 0 never", min=0, max=3650, default=0),
          "history": Int("Earlier passwords that cannot be reused", min=0, max=50,
                         default=5),
          "checkBreached": Bool("Refuse passwords found in breach lists", default=True),
          "lockoutAttempts": Int("Failed logins before the account locks; 0 never",
                                 min=0, max=100, default=10),
          "lockoutMinutes": Int("Length of a lock", min=1, max=10080, default=15),
      })

model("SessionPolicy", "Limits of client sessions.",
      {
          "maxSessions": Int("Concurrent sessions of the site; 0 no limit", min=0,
                             default=0),
          "maxSessionsPerIp": Int("Concurrent sessions per client address; 0 no limit",
                                  min=0, default=20),
          "loginTimeoutSeconds": Int("Time to finish a login", min=5, max=600,
                                     default=60),
          "webSessionMinutes": Int("Lifetime of a web client session", min=5,
                                   max=10080, default=480),
      })

model("WebClientSettings", "The end-user web client.",
      {
          "enabled": Bool("The web client is served", default=True),
          "branding": Ref("BrandingSettings"),
          "allowShares": Bool("Users may create share links", default=True),
          "maxShareDays": Int("Longest share validity", min=1, max=3650, default=30),
          "requireSharePassword": Bool("Share links need a password", default=False),
          "allowPasskeys": Bool("Users may register passkeys", default=True),
          "allowAppPasswords": Bool("Users may create app passwords", default=True),
      })

model("BrandingSettings", "Look of the web client.",
      {
          "title": Str("Window title", maxLen=64),
          "logoUrl": Str("Logo", fmt="uri", nullable=True),
          "primaryColor": Str("Accent colour", pattern="^#[0-9a-fA-F]{6}$",
                              ex="#1f6feb"),
          "loginText": Str("Text on the login page", maxLen=2048),
          "supportEmail": Str("Support address shown to users", fmt="email"),
      })

model("CorsConfig", "Cross-origin access to the web client API.",
      {
          "enabled": Bool("CORS headers are sent", default=False),
          "allowedOrigins": Arr(Str(fmt="uri"), "Origins allowed"),
          "allowedMethods": Strs("Methods allowed",
                                 default=["GET", "POST", "PUT", "DELETE"]),
          "allowedHeaders": Strs("Request headers allowed"),
          "allowCredentials": Bool("Allow cookies", default=False),
          "maxAgeSeconds": Int("Preflight cache", min=0, max=86400, default=600),
      })

model("CorsSuggestion", "A CORS configuration derived from the site's bindings.",
      {
          "suggested": Ref("CorsConfig"),
          "reasons": Strs("Why each origin is suggested"),
      }, ["suggested"])

model("SecurityHeaders", "Headers the web client sends.",
      {
          "contentSecurityPolicy": Str("Content-Security-Policy", maxLen=4096),
          "frameOptions": Enum(["DENY", "SAMEORIGIN"], "X-Frame-Options",
                               default="DENY"),
          "referrerPolicy": Str("Referrer-Policy", default="no-referrer"),
          "permissionsPolicy": Str("Permissions-Policy"),
      })

model("SecuritySuggestion", "Findings of the security helper, with fixes.",
      {
          "score": Int("Score from 0 (weak) to 100", min=0, max=100),
          "findings": Arr("SecurityFinding", "Findings, most severe first"),
          "suggestedMode": Ref("SiteConfigMode"),
      }, ["findings"])

model("SecurityFinding", "One finding of the security helper.",
      {
          "code": Str("Stable code of the finding", ex="webrest.security.tls10Enabled"),
          "severity": Enum(["info", "low", "medium", "high"], "Severity"),
          "message": Str("English text"),
          "field": Str("Setting concerned"),
          "suggestedValue": {"description": "Value that would fix it"},
      }, ["code", "severity"])

enum_model("SiteConfigMode",
           "A predefined stance of the site configuration: strict (modern "
           "clients only), balanced, compatible (older clients too), or custom.",
           ["strict", "balanced", "compatible", "custom"])

model("SMTPConfig", "host and port are required",
      {
          "customHelo": Str("Name sent in EHLO; defaults to the host name",
                            maxLen=255),
          "host": Str("Mail server", ex="smtp.example.com"),
          "pass": Str("Password of the account", fmt="password", wo=True),
          "port": Int("Port", min=1, max=65535, ex=587),
          "sender": Str("From address", fmt="email", ex="noreply@example.com"),
          "tlsCliMode": Enum(["none", "starttls", "tls"], "Transport security",
                             default="starttls"),
          "user": Str("Account, when the server needs a login"),
      }, ["host", "port"])

model("RetentionSettings", "Automatic deletion of old files.",
      {
          "enabled": Bool("Old files are deleted", default=False),
          "days": Int("Age at which files are deleted", min=1, max=36500, default=30),
          "paths": Strs("Virtual paths it applies to; all when empty"),
          "keepShared": Bool("Keep files that have active shares", default=True),
      })

model("ModeApplyResult", "Outcome of applying a predefined stance.",
      {
          "mode": Ref("SiteConfigMode"),
          "changed": Arr("ChangeEntry", "Settings that changed"),
      }, ["mode"])

# ---------------------------------------------------------------------------
# Logging and events

model("LoggingConfig", "Logging of a virtual site or the server.",
      {
          "level": Enum(["debug", "info", "notice", "warning", "error"],
                        "Lowest level written", default="info"),
          "targets": Arr("LogTarget", "Where log entries go"),
          "w3c": Bool("Also write transfer logs in W3C extended format", default=False),
          "retentionDays": Int("Days of log files kept", min=1, max=3650, default=90),
          "signed": Bool("Chain-sign log files against tampering", default=True),
          "maskIps": Bool("Mask the last octet of client addresses", default=False),
      })

model("LogTarget", "A log destination.",
      {
          "kind": Enum(["file", "syslog", "webhook"], "Destination kind"),
          "name": Str("Name", maxLen=64),
          "syslog": Ref("SyslogTarget"),
          "path": Str("File path of kind file"),
          "minLevel": Enum(["debug", "info", "notice", "warning", "error"],
                           "Lowest level sent"),
          "enabled": Bool("Used", default=True),
      }, ["kind", "name"])

model("SyslogTarget", "A syslog receiver.",
      {
          "host": Str("Receiver"),
          "port": Int("Port", min=1, max=65535, default=6514),
          "transport": Enum(["udp", "tcp", "tls"], "Transport", default="tls"),
          "format": Enum(["rfc5424", "rfc3164", "cef", "json"], "Message format",
                         default="rfc5424"),
          "facility": Int("Facility", min=0, max=23, default=16),
      }, ["host"])

model("LogEntry", "A log entry.",
      {
          "time": Time("When it was written"),
          "eventId": Int("Log event ID", min=1000, max=99999),
          "level": Enum(["debug", "info", "notice", "warning", "error", "critical"],
                        "Level"),
          "block": Str("Event block", ex="transfer"),
          "message": Str("Text"),
          "vsite": Str("Virtual site"),
          "node": Str("Node"),
          "session": Str("Session ID", nullable=True),
          "user": Str("User name", nullable=True),
          "ip": Str("Client address", nullable=True),
          "fields": Map({}, "Fields of the event, by name"),
      }, ["time", "eventId", "level"])

model("LogRotateResult", "Outcome of a log rotation.",
      {
          "rotated": Strs("Files closed and archived"),
          "archivedBytes": Long("Bytes archived", min=0),
      })

model("EventCatalog", "The registry of log event IDs.",
      {
          "version": Str("Server version the catalogue belongs to", ex="8.10.0"),
          "blocks": Arr("EventBlock", "Blocks of event IDs"),
          "events": Arr("EventDefinition", "Every event, by ID"),
      }, ["events"])

model("EventBlock", "A range of event IDs for one subsystem.",
      {
          "name": Str("Name", ex="transfer"),
          "from": Int("First ID", min=1000),
          "to": Int("Last ID", max=99999),
          "description": Str("What the subsystem does"),
      }, ["name", "from", "to"])

model("EventDefinition", "A log event.",
      {
          "id": Int("Event ID", min=1000, max=99999, ex=4101),
          "name": Str("Symbolic name", ex="transfer.upload.completed"),
          "block": Str("Block", ex="transfer"),
          "level": Enum(["debug", "info", "notice", "warning", "error", "critical"],
                        "Level"),
          "description": Str("When it is written"),
          "fields": Arr("EventField", "Fields the event carries"),
          "sources": Arr(Enum(["sa", "admin", "service", "cluster"]),
                         "Where it can originate"),
          "webhookable": Bool("Webhooks can receive it"),
      }, ["id", "name", "level"])

model("EventField", "A field of a log event.",
      {
          "name": Str("Field name", ex="bytes"),
          "type": Enum(["string", "integer", "boolean", "time", "ip"], "Type"),
          "description": Str("Meaning"),
          "personal": Bool("Holds personal data, masked when masking is on"),
      }, ["name", "type"])

model("EventStreamMessage", "One message of the live event stream (data of a "
      "server-sent event, one JSON object per event).",
      {
          "seq": Long("Sequence number, for Last-Event-ID", min=0),
          "entry": Ref("LogEntry"),
      }, ["seq", "entry"])

# ---------------------------------------------------------------------------
# Global configuration (SuperAdmin)

model("GlobalConfig", "Server-wide configuration.",
      {
          "serverName": Str("Name shown in the console and notifications", maxLen=128),
          "adminAccess": Ref("AdminAccessPolicy"),
          "updates": Ref("UpdatePolicy"),
          "proxy": Ref("ProxySettings"),
          "smtp": Ref("SMTPConfig"),
          "telemetry": Ref("TelemetrySettings"),
          "limits": Ref("GlobalLimits"),
          "openapiPublished": Bool("GET /openapi.json serves this document", default=True),
          "allowPlainHttpWebhooks": Bool("Webhooks may use http", default=False),
          "requireIfMatch": Bool("Writes that accept If-Match must send it; "
                                 "without it they are refused with 428",
                                 default=False),
          "modifiedAt": RoTime("Last change"),
      })

model("AdminAccessPolicy", "Who may reach the management API and console.",
      {
          "saAllowList": Arr("SAListItem", "Networks SuperAdmins may connect from; "
                             "empty allows any"),
          "adminAllowList": Arr("SAListItem", "Networks Admins may connect from"),
          "requireSecondFactor": Bool("Operators must use a second factor",
                                      default=True),
          "sessionMinutes": Int("Lifetime of an operator session", min=5, max=1440,
                                default=60),
          "maxFailedLogins": Int("Failed operator logins before a lock", min=1,
                                 max=100, default=5),
      })

model("UpdatePolicy", "How updates are found and applied.",
      {
          "channel": Ref("UpdateChannel"),
          "autoCheck": Bool("Check for updates daily", default=True),
          "autoDownload": Bool("Download found updates", default=False),
          "maintenanceWindow": Str("When updates may be applied, cron syntax",
                                   ex="0 0 3 * * SUN"),
      })

enum_model("UpdateChannel", "Release channel.", ["stable", "lts", "preview"])

model("ProxySettings", "Outbound proxy for ACME, updates and webhooks.",
      {
          "enabled": Bool("Use the proxy", default=False),
          "url": Str("Proxy URL", fmt="uri", ex="http://proxy.corp.example:3128"),
          "username": Str("Account"),
          "passwordSecret": Str("Name of the stored secret holding the password"),
          "noProxy": Strs("Hosts and networks reached directly"),
      })

model("TelemetrySettings", "Anonymous usage data.",
      {
          "enabled": Bool("Send anonymous usage data", default=False),
          "lastSentAt": RoTime("Last upload", nullable=True),
      })

model("GlobalLimits", "Server-wide limits.",
      {
          "maxSessions": Int("Concurrent sessions of the server; 0 no limit",
                             min=0, default=0),
          "maxRequestBytes": Long("Largest management API request body", min=1024,
                                  max=104857600, default=10485760),
          "apiRateLimitPerMinute": Int("Management API requests per minute per "
                                       "credential", min=0, default=600),
      })

# ---------------------------------------------------------------------------
# Virtual sites and bindings

model("VirtualSite", "A virtual site: an independent file-transfer service "
      "with its own users, storage and configuration.",
      {
          "id": Id("ID of the virtual site", ex="vs-main"),
          "name": Str("Name", minLen=1, maxLen=64, pattern="^[A-Za-z0-9 ._-]+$"),
          "description": Str("Notes", maxLen=2048),
          "enabled": Bool("The site runs when its nodes start", default=True),
          "autoStart": Bool("Start with the server", default=True),
          "bindings": Arr("VsiteBinding", "Listeners of the site on every node"),
          "nodes": Strs("IDs of the nodes that run the site; empty for all"),
          "limits": Ref("VsiteLimits"),
          "state": Ref("VsiteState"),
          "dataFolder": Str("Folder of the site's configuration and local data",
                            ro=True),
          "createdAt": RoTime("When it was created"),
          "modifiedAt": RoTime("Last change"),
      }, ["name"])

model("VsiteLimits", "Limits of a virtual site, set by the SuperAdmin.",
      {
          "maxUsers": Int("User accounts; 0 no limit", min=0, default=0),
          "maxSessions": Int("Concurrent sessions; 0 no limit", min=0, default=0),
          "maxStorageBytes": Long("Storage; 0 no limit", min=0, default=0),
          "maxWebhooks": Int("Webhooks; 0 no limit", min=0, default=0),
      })

enum_model("VsiteState", "Run state of a virtual site.",
           ["running", "stopped", "starting", "stopping", "draining",
            "partial", "failed"], readOnly=True)

model("VsiteBinding", "A listener of a virtual site.",
      {
          "protocol": Enum(PROTOCOLS, "Protocol"),
          "ip": Str("Address; 0.0.0.0 for all", fmt="ipv4", ex="0.0.0.0"),
          "port": Int("Port", min=1, max=65535, ex=22),
          "certificateId": Str("Certificate of TLS protocols"),
          "proxyProtocol": Bool("Expect a PROXY protocol header", default=False),
          "enabled": Bool("Listen", default=True),
      }, ["protocol", "port"])

model("VsiteNodeBindings", "The bindings of a virtual site on one node, "
      "overriding the site's own.",
      {
          "nodeId": Str("ID of the node", ro=True),
          "bindings": Arr("VsiteBinding", "Bindings on that node"),
          "inherit": Bool("Use the site's bindings and ignore these", default=False),
      }, ["bindings"])

model("VsiteBindingsOverview", "Effective bindings of a virtual site per node.",
      {
          "vsiteId": Str("ID of the virtual site"),
          "default": Arr("VsiteBinding", "The site's own bindings"),
          "nodes": Arr("VsiteNodeBindings", "Node overrides"),
      }, ["vsiteId"])

model("AvailableBinding", "An address and port a binding can use.",
      {
          "nodeId": Str("Node"),
          "ip": Str("Address", fmt="ipv4"),
          "interface": Str("Network interface", ex="eth0"),
          "usedPorts": Arr(Int(min=1, max=65535), "Ports already bound"),
          "suggestedPorts": Map({"type": "integer"}, "A free port per protocol"),
      }, ["nodeId", "ip"])

model("VsiteSystemProperties", "Runtime properties of a virtual site per node.",
      {
          "vsiteId": Str("ID of the virtual site"),
          "nodes": Arr("VsiteNodeState", "Per node"),
      }, ["vsiteId"])

model("VsiteNodeState", "A virtual site on one node.",
      {
          "nodeId": Str("Node"),
          "state": Ref("VsiteState"),
          "pid": Int("Process of the site's worker", nullable=True),
          "memoryBytes": Long("Memory of the worker", min=0),
          "sessions": Int("Sessions", min=0),
          "startedAt": Time("Start", nullable=True),
      }, ["nodeId", "state"])

model("VsiteCloneRequest", "How to clone a virtual site.",
      {
          "name": Str("Name of the new site", minLen=1, maxLen=64),
          "copyUsers": Bool("Copy the user accounts", default=False),
          "copyCertificates": Bool("Copy certificates and host keys", default=False),
          "bindingsPortOffset": Int("Add this to every port of the bindings", min=0,
                                    max=60000, default=1000),
      }, ["name"])

model("VsiteExport", "A virtual site packaged for import elsewhere.",
      {
          "format": Str("Format of the package", ex="tvsite/3"),
          "data": Str("The package, base64, encrypted with the password", fmt="byte"),
          "exportedAt": Time("When it was made"),
      }, ["format", "data"])

model("ExportRequest", "How to protect an export of a virtual site.",
      {
          "password": Str("Password that encrypts the private keys and secrets "
                          "in the export", fmt="password", minLen=12, wo=True),
          "parts": Arr(Enum(["config", "users", "vfs", "scripts", "certificates",
                             "secrets"]), "Parts to export; all when empty"),
      }, ["password"])

model("VsiteImportRequest", "A site package to import.",
      {
          "data": Str("The package, base64", fmt="byte"),
          "password": Str("Password of the package", fmt="password", wo=True),
          "name": Str("Name for the imported site; the package's when empty"),
      }, ["data", "password"])

model("SessionSummary", "Sessions of a virtual site.",
      {
          "vsiteId": Str("ID of the virtual site"),
          "count": Int("Active sessions", min=0),
          "sessions": Arr("Session", "The sessions"),
      }, ["vsiteId", "count"])

# ---------------------------------------------------------------------------
# Cluster

model("ClusterNode", "A node of the cluster.",
      {
          "id": Id("ID of the node", ex="node-b7"),
          "name": Str("Name", maxLen=64),
          "address": Str("Cluster address", ex="10.0.4.12:7443"),
          "role": Enum(["primary", "member", "witness"], "Role"),
          "state": Enum(["online", "offline", "joining", "draining", "drained",
                         "untrusted", "leaving"], "State", ro=True),
          "version": Str("Server version", ro=True),
          "lastSeenAt": RoTime("Last heartbeat"),
          "keyFingerprint": Str("SHA-256 fingerprint of the node key", ro=True),
          "trusted": Bool("The node key is trusted", ro=True),
          "vsites": Strs("Virtual sites running there", ro=True),
          "load": Num("Load average over 1 minute", ro=True),
          "resources": Ref("ClusterNodeResources"),
      })

model("ClusterNodeResources", "Resources of a cluster node.",
      {
          "cpuCount": Int("Logical CPUs", min=1),
          "memoryTotalBytes": Long("Physical memory", min=0),
          "memoryUsedBytes": Long("Memory in use", min=0),
          "dataFreeBytes": Long("Free space on the data file system", min=0),
          "sessions": Int("Sessions served", min=0),
      })

model("ClusterLink", "The link between two cluster nodes.",
      {
          "from": Str("Node ID"),
          "to": Str("Node ID"),
          "state": Enum(["up", "degraded", "down"], "State"),
          "latencyMs": Num("Round-trip time", min=0),
          "lastErrorAt": Time("Last failure", nullable=True),
      }, ["from", "to", "state"])

model("ClusterNodeIdentity", "The key identity of a node.",
      {
          "nodeId": Str("ID of the node"),
          "publicKey": Str("Node public key, PEM"),
          "fingerprint": Str("SHA-256 fingerprint"),
          "certificate": Str("Cluster certificate, PEM"),
          "notAfter": Time("End of validity of the certificate"),
      }, ["nodeId", "fingerprint"])

model("ClusterStatus", "State of the cluster.",
      {
          "mode": Enum(["standalone", "cluster", "legacy"], "Deployment mode"),
          "healthy": Bool("Every node is online and in sync"),
          "quorum": Bool("A quorum of nodes is online"),
          "primaryNodeId": Str("Node holding the primary role"),
          "configVersion": Long("Version of the replicated configuration", min=0),
          "nodes": Arr("ClusterNode", "Nodes"),
          "links": Arr("ClusterLink", "Links between the nodes"),
          "problems": Arr("ClusterProblem", "Problems found"),
      }, ["mode", "healthy"])

model("ClusterProblem", "A problem of the cluster.",
      {
          "code": Str("Stable code", ex="webrest.cluster.configDiverged"),
          "nodeId": Str("Node concerned"),
          "message": Str("English text"),
          "repairable": Bool("repair_cluster can fix it"),
      }, ["code"])

model("ClusterVsiteStatus", "Run state of each virtual site on each node.",
      {
          "vsites": Arr("ClusterVsiteEntry", "Virtual sites"),
      })

model("ClusterVsiteEntry", "Run state of one virtual site across the nodes.",
      {
          "vsiteId": Str("Virtual site"),
          "name": Str("Its name"),
          "nodes": Map(Ref("VsiteState"), "State by node ID"),
      }, ["vsiteId", "nodes"])

model("ClusterNodeAddRequest", "A node to add to the cluster.",
      {
          "address": Str("Cluster address of the new node", ex="10.0.4.13:7443"),
          "name": Str("Name", maxLen=64),
          "joinToken": Str("Join token shown on the new node", wo=True),
          "expectedFingerprint": Str("SHA-256 fingerprint of its node key"),
          "role": Enum(["member", "witness"], "Role", default="member"),
      }, ["address", "joinToken"])

model("ClusterNodeTrustRequest", "Trust a node's key.",
      {
          "fingerprint": Str("SHA-256 fingerprint the operator verified"),
          "replace": Bool("Replace a previously trusted key", default=False),
      }, ["fingerprint"])

model("ClusterDrainRequest", "Drain a node: stop new sessions, let running ones end.",
      {
          "timeoutSeconds": Int("Then terminate what is left", min=0, max=86400,
                                default=900),
          "migrateVsites": Bool("Start its virtual sites on other nodes", default=True),
          "reason": Str("Shown in the log", maxLen=256),
      })

model("ClusterUndrainRequest", "Return a drained node to service.",
      {
          "restartVsites": Bool("Start the virtual sites it ran before", default=True),
      })

model("ClusterRepairRequest", "What to repair.",
      {
          "problems": Strs("Codes of the problems to repair; all repairable when empty"),
          "sourceNodeId": Str("Node whose configuration wins"),
      })

model("ClusterRepairResult", "Outcome of a repair.",
      {
          "repaired": Strs("Problems fixed"),
          "remaining": Arr("ClusterProblem", "Problems left"),
      })

model("ClusterJoinToken", "A join token for a new node.",
      {
          "token": Str("The token", ro=True),
          "expiresAt": Time("When it expires"),
      }, ["token", "expiresAt"])

model("NodeConfig", "The node that answers the request.",
      {
          "id": Str("ID of the node", ro=True),
          "name": Str("Name", maxLen=64),
          "clusterAddress": Str("Address other nodes reach it on"),
          "managementBind": Ref("NodeBind"),
          "dataFolder": Str("Folder of local data", ro=True),
          "tempFolder": Str("Folder of temporary files"),
          "maxWorkers": Int("Worker threads; 0 sizes by CPU", min=0, max=1024,
                            default=0),
          "logLevel": Enum(["debug", "info", "notice", "warning", "error"],
                           "Log level of the node process", default="info"),
      })

model("NodeBind", "Listener of the management API and console.",
      {
          "ip": Str("Address", fmt="ipv4", default="0.0.0.0"),
          "port": Int("Port", min=1, max=65535, default=8443),
          "certificateId": Str("ID of the node certificate"),
      })

# ---------------------------------------------------------------------------
# Updates

model("UpdateStatus", "Update state of the server or cluster.",
      {
          "installedVersion": Str("Installed version", ex="8.10.0"),
          "available": Ref("UpdateRelease"),
          "state": Enum(["idle", "checking", "downloading", "downloaded",
                         "applying", "restarting", "succeeded", "failed",
                         "cancelled"], "State"),
          "progress": Int("Progress in percent", min=0, max=100),
          "nodes": Arr("UpdateNodeState", "Per node, in a cluster update"),
          "lastOutcome": Ref("UpdateOutcome"),
          "lastCheckAt": Time("Last check", nullable=True),
      }, ["installedVersion", "state"])

model("UpdateNodeState", "Update state of one node in a cluster update.",
      {
          "nodeId": Str("Node"),
          "version": Str("Version now installed"),
          "state": Enum(["waiting", "draining", "applying", "restarting", "done",
                         "failed", "skipped"], "State of the node's update"),
          "error": Str("Why it failed"),
      }, ["nodeId", "state"])

model("UpdateRelease", "A release that can be installed.",
      {
          "version": Str("Version", ex="8.10.1"),
          "channel": Ref("UpdateChannel"),
          "releasedAt": Time("Release date"),
          "notesUrl": Str("Release notes", fmt="uri"),
          "security": Bool("Contains security fixes"),
          "sizeBytes": Long("Download size", min=0),
          "sha256": Str("Checksum of the package", pattern="^[0-9a-f]{64}$"),
          "downloaded": Bool("The package is on the node"),
      }, ["version"])

model("UpdateOutcome", "Result of the last update.",
      {
          "fromVersion": Str("Version before"),
          "toVersion": Str("Version after"),
          "succeeded": Bool("Whether it worked"),
          "finishedAt": Time("When it ended"),
          "error": Str("Why it failed"),
          "acknowledged": Bool("An operator acknowledged it"),
      })

model("UpdateCheckRequest", "Options of an update check.",
      {
          "channel": Ref("UpdateChannel", "Channel to check; the configured one "
                         "when absent"),
          "download": Bool("Download a found release", default=False),
      })

model("UpdateCheckResult", "Outcome of an update check.",
      {
          "updateAvailable": Bool("A newer release exists"),
          "release": Ref("UpdateRelease"),
          "checkedAt": Time("When"),
      }, ["updateAvailable"])

model("UpdateApplyRequest", "Apply a downloaded release to this server.",
      {
          "version": Str("Version to apply; must be downloaded"),
          "backupFirst": Bool("Take a configuration backup before", default=True),
          "drainTimeoutSeconds": Int("Time sessions get to end", min=0, max=86400,
                                     default=300),
      }, ["version"])

model("UpdateClusterApplyRequest", "Apply a release node by node.",
      {
          "version": Str("Version to apply"),
          "order": Strs("Node IDs in the order to update; primary last when empty"),
          "drainTimeoutSeconds": Int("Time sessions get to end on each node",
                                     min=0, max=86400, default=300),
          "stopOnFailure": Bool("Stop at the first failed node", default=True),
      }, ["version"])

M["UpdateCancelRequest"] = {
    "type": "object",
    "properties": {
        "force": {"type": "boolean"},
        "nodeId": {"type": "string"},
    },
}

model("ClusterUpdateCancelRequest", "Cancel a cluster update.",
      {
          "rollback": Bool("Roll updated nodes back", default=False),
          "reason": Str("Shown in the log", maxLen=256),
      })

model("UpdateAcknowledgeRequest", "Acknowledge the last update outcome.",
      {"comment": Str("Comment for the log", maxLen=512)})

model("UpdateHistoryEntry", "A past update.",
      {
          "outcome": Ref("UpdateOutcome"),
          "startedBy": Str("Operator or token"),
          "startedAt": Time("Start"),
          "nodes": Strs("Nodes updated"),
      }, ["outcome"])

model("UpdateDownloadRequest", "Download a release without applying it.",
      {"version": Str("Version")}, ["version"])

# ---------------------------------------------------------------------------
# Backups and diagnostics

model("Backup", "A configuration backup.",
      {
          "id": Id("ID of the backup"),
          "createdAt": RoTime("When it was taken"),
          "createdBy": Str("Operator or schedule", ro=True),
          "sizeBytes": Long("Size", min=0, ro=True),
          "includes": Arr(Enum(["config", "users", "certificates", "secrets",
                                "logs"]), "What it holds"),
          "encrypted": Bool("Encrypted with a password", ro=True),
          "sha256": Str("Checksum", ro=True),
          "comment": Str("Comment", maxLen=512),
      })

model("BackupCreateRequest", "A backup to take.",
      {
          "includes": Arr(Enum(["config", "users", "certificates", "secrets",
                                "logs"]), "What to include",
                          default=["config", "users", "certificates"]),
          "password": Str("Encrypt with this password", fmt="password", minLen=12,
                          wo=True),
          "comment": Str("Comment", maxLen=512),
      }, ["password"])

model("BackupSchedule", "Automatic backups.",
      {
          "enabled": Bool("Backups are taken", default=False),
          "cron": Str("When, cron syntax", ex="0 30 2 * * *"),
          "keep": Int("Backups kept", min=1, max=365, default=14),
          "passwordSecret": Str("Name of the stored secret holding the password"),
          "target": Str("Folder or URL the backups are copied to"),
      })

model("RestoreRequest", "Restore a backup.",
      {
          "password": Str("Password of the backup", fmt="password", wo=True),
          "parts": Arr(Enum(["config", "users", "certificates", "secrets"]),
                       "Parts to restore; all when empty"),
          "restart": Bool("Restart affected services", default=True),
      }, ["password"])

model("SiteBackupRestoreRequest", "Restore a virtual site from an export.",
      {
          "data": Str("The export, base64", fmt="byte"),
          "password": Str("Password of the export", fmt="password", wo=True),
          "parts": Arr(Enum(["config", "users", "vfs", "scripts", "certificates"]),
                       "Parts to restore; all when empty"),
      }, ["data", "password"])

model("RestoreResult", "Outcome of a restore.",
      {
          "restored": Strs("Parts restored"),
          "restartRequired": Bool("A restart finishes the restore"),
          "warnings": Strs("Things to check"),
      })

model("DiagnosticsRequest", "What a support bundle holds.",
      {
          "logsDays": Int("Days of logs", min=0, max=90, default=3),
          "includeConfig": Bool("Include the configuration with secrets removed",
                                default=True),
          "nodes": Strs("Nodes; all when empty"),
      })

model("DiagnosticsBundle", "A support bundle.",
      {
          "id": Id("ID of the bundle"),
          "state": Enum(["collecting", "ready", "failed"], "State"),
          "sizeBytes": Long("Size", min=0),
          "downloadUrl": Str("Where to fetch it", fmt="uri-reference", nullable=True),
          "expiresAt": Time("When it is deleted"),
      }, ["id", "state"])
