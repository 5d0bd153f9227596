"""The parts of the document around the operations: info, servers, tags,
security schemes and the shared parameters, headers and error answers."""

DOCS = "https://docs.torvandel.example/v8/docs/"

INFO = {
    "title": "Torvandel Server management API",
    "description": (
        "REST API for administering a Torvandel Server: the SuperAdmin plane "
        "(`/sa/`, the whole server: virtual sites, cluster nodes, global "
        "configuration, node certificates, updates) and the Admin plane "
        "(`/adm/`, one virtual site: users, virtual file systems, scripts, "
        "site configuration, certificates and keys, LDAP, webhooks, reports).\n\n"
        "Authenticate with the JWT of an operator login (`POST /auth/login`) "
        "or with an automation token. A token carries a scope (see "
        "`GET /{plane}/automation-tokens/self`); routes marked "
        "`x-torvandel-token-access: forbidden` never accept a token, routes "
        "marked `serviceActions` need that scope.\n\n"
        "Safe writes: `dryRun=true` validates without persisting, `If-Match` "
        "guards against lost updates (412 when stale), and `Idempotency-Key` "
        "makes creates safe to retry.\n\n"
        "Every refusal carries an `ErrorResponse` with a stable reason code in "
        "`messageCode` and `errors[].code`; the codes are listed in the "
        "manual's reason-code page."),
    "contact": {"name": "Torvandel support", "url": DOCS + "support/",
                "email": "support@torvandel.example"},
    "license": {"name": "Proprietary", "url": DOCS + "legal/eula.html"},
    "version": "",
    "x-torvandel-api-id": "mgmt",
}

SERVERS = [{
    "url": "https://{host}:{port}/api/v1",
    "description": "The management listener of any node of the server",
    "variables": {
        "host": {"default": "localhost", "description": "Host name of the node"},
        "port": {"default": "8443", "description": "Port of the management listener"},
    },
}]

EXTERNAL_DOCS = {"description": "Administration via REST API",
                 "url": DOCS + "adminrest/"}

TAGS = [{"name": n, "description": d} for n, d in [
    ("Server", "Version, health and the document itself"),
    ("Authentication", "Operator logins and their sessions"),
    ("Setup", "First-run setup of a new installation"),
    ("Automation tokens", "Tokens for scripts and agents, and their scope"),
    ("Operators", "SuperAdmin and Admin accounts"),
    ("Users", "User accounts of a virtual site"),
    ("Virtual file systems", "What users see and where it is stored"),
    ("Shares", "Links that give outside parties access"),
    ("Scripts", "Scripts run on events and schedules"),
    ("Secrets", "Stored passwords and keys, referred to by name"),
    ("Webhooks", "Signed deliveries of log events"),
    ("Certificates and keys", "X.509 certificates, signing requests and SSH host keys"),
    ("ACME", "Automatic certificates"),
    ("LDAP", "Directories user accounts are looked up in"),
    ("SSO", "Single sign-on providers"),
    ("Shield", "Protection against brute force and abuse"),
    ("Sessions", "Active client sessions"),
    ("Notifications", "Notifications for operators"),
    ("Reports", "Tabular reports"),
    ("Statistics", "Dashboards, counters and runtime properties"),
    ("Site configuration", "Configuration of a virtual site"),
    ("Logging and events", "Logs, the event catalogue and the live stream"),
    ("Global configuration", "Server-wide configuration"),
    ("Virtual sites", "Virtual sites, their bindings and run state"),
    ("Cluster", "Cluster nodes and this node"),
    ("Updates", "Finding and applying updates"),
    ("Backups", "Configuration backups and exports"),
    ("Licence", "The installed licence"),
    ("Diagnostics", "Support bundles"),
]]

SECURITY_SCHEMES = {
    "basicAuth": {
        "type": "http", "scheme": "basic",
        "description": "Operator user name and password; accepted only by "
                       "POST /auth/login",
    },
    "bearerJwt": {
        "type": "http", "scheme": "bearer", "bearerFormat": "JWT",
        "description": "Session token of an operator login",
    },
    "automationToken": {
        "type": "http", "scheme": "bearer",
        "bearerFormat": "Torvandel automation token",
        "description": "An automation token (tvat_...), limited to its scope",
    },
}

COMPONENT_PARAMETERS = {
    "DryRun": {
        "name": "dryRun", "in": "query",
        "description": "Validate the request and check it against the current "
                       "state without persisting anything. The answer is a "
                       "DryRunResult with the header X-Dry-Run: true.",
        "required": False,
        "schema": {"type": "boolean", "default": False},
    },
    "IdempotencyKey": {
        "name": "Idempotency-Key", "in": "header",
        "description": "Client-chosen key that makes the request safe to "
                       "retry: a repeated key replays the first answer for 24 "
                       "hours.",
        "required": False,
        "schema": {"type": "string", "minLength": 8, "maxLength": 255},
        "example": "a6f1c6e2-7e0b-4c4e-9d55-2f3c7c2e9b10",
    },
    "IfMatch": {
        "name": "If-Match", "in": "header",
        "description": "ETag of the object as last read. When the object "
                       "changed since, the write is refused with 412.",
        "required": False,
        "schema": {"type": "string"},
        "example": "\"5d41402abc4b2a76\"",
    },
}

COMPONENT_HEADERS = {
    "ETag": {"description": "Version of the object, for If-Match",
             "schema": {"type": "string"}, "example": "\"5d41402abc4b2a76\""},
    "XTotalCount": {"description": "Number of items in the whole collection",
                    "schema": {"type": "integer", "format": "int64", "minimum": 0}},
    "Location": {"description": "Address of the new object or task",
                 "schema": {"type": "string", "format": "uri-reference"}},
    "XObjectID": {"description": "ID of the new object",
                  "schema": {"type": "string"}},
    "XDryRun": {"description": "true when the answer is the verdict of a dry run",
                "schema": {"type": "string", "enum": ["true"]}},
    "IdempotencyReplayed": {"description": "true when the answer replays the "
                                           "first answer of the same "
                                           "Idempotency-Key",
                            "schema": {"type": "string", "enum": ["true"]}},
}


def _err(desc, code, message, params=None, errors=None):
    ex = {"message": message, "messageCode": code, "messageParams": params or {}}
    if errors:
        ex["errors"] = errors
    return {"description": desc,
            "content": {"application/json": {
                "schema": {"$ref": "#/components/schemas/ErrorResponse"},
                "example": ex}}}


COMPONENT_RESPONSES = {
    "BadRequest": _err("The request is malformed: unreadable JSON or an "
                       "invalid query value",
                       "webrest.request.malformedJson",
                       "The request body is not valid JSON: {detail}".replace(
                           "{detail}", "unexpected end of input at line 1"),
                       {"detail": "unexpected end of input at line 1"}),
    "Unauthorized": _err("No credential, or one the server does not accept "
                         "(unknown, expired or revoked)",
                         "webrest.token.invalid",
                         "The credential is not valid"),
    "Forbidden": _err("The credential is valid but may not do this",
                      "webrest.token.routeForbidden",
                      "Automation tokens cannot call POST /sa/backups",
                      {"method": "POST", "route": "/sa/backups"}),
    "NotFound": _err("No such object", "webrest.object.notFound",
                     "User 1042 does not exist", {"type": "User", "id": "1042"}),
    "Conflict": _err("The write conflicts with the current state, or the "
                     "Idempotency-Key was used with another body",
                     "webrest.object.conflict",
                     "A User named acme-upload already exists",
                     {"type": "User", "name": "acme-upload"}),
    "PreconditionFailed": _err("If-Match does not match the object's current ETag",
                               "webrest.precondition.failed",
                               "The object was changed since it was read",
                               {"etag": "\"5d41402abc4b2a76\""}),
    "PreconditionRequired": _err("The global configuration demands If-Match "
                                 "on this write and the request has none",
                                 "webrest.precondition.required",
                                 "This route needs an If-Match header with the "
                                 "ETag of the object"),
    "PayloadTooLarge": _err("The request body exceeds the configured limit",
                            "webrest.request.bodyTooLarge",
                            "The request body exceeds 10485760 bytes",
                            {"limit": 10485760}),
    "UnprocessableEntity": _err(
        "The body is well-formed but not a valid object",
        "model.required", "username is required", {"field": "username"},
        [{"code": "model.required", "params": {"field": "username"},
          "data": "username", "humanReadable": "username is required"},
         {"code": "model.outOfRange", "params": {"field": "quota.warnPercent",
                                                 "min": 1, "max": 100},
          "data": "quota.warnPercent",
          "humanReadable": "quota.warnPercent must be between 1 and 100"}]),
    "TooManyRequests": _err("Too many attempts; retry after the time in "
                            "Retry-After", "webrest.auth.rateLimited",
                            "Too many login attempts, retry in 60 seconds",
                            {"seconds": 60}),
}

# Longer descriptions of some operations; the others get their summary.
EXTRA_DESC = {
    "GET /openapi.json":
        "This document. Served without credentials while publishing is "
        "switched on in the global configuration (openapiPublished), 404 "
        "otherwise.",
    "GET /adm/automation-tokens/self":
        "The effective scope of the automation token that sends the request: "
        "its plane, virtual site, owner, the objects it may view and edit now "
        "and whether it may run service actions. Only tokens can call it.",
    "GET /sa/automation-tokens/self":
        "The effective scope of the automation token that sends the request. "
        "SuperAdmin tokens have empty view and edit lists: the plane itself "
        "grants every object.",
    "GET /adm/events/catalog":
        "Every log event ID the server can write, with its block, level, "
        "fields and sources, for building webhook filters and script triggers.",
    "GET /sa/events/catalog":
        "Every log event ID the server can write, with its block, level, "
        "fields and sources.",
    "PATCH /adm/srvconfig/{mode}":
        "Apply a predefined stance (strict, balanced or compatible) to the "
        "whole configuration of the virtual site in one step. Settings the "
        "stance does not cover are left alone.",
    "GET /sa/vsites/{id}/n/{nodeid}/drain":
        "Stop accepting new sessions of the virtual site on one node and let "
        "the running ones end. Kept as GET for older clients.",
    "DELETE /sa/ha/nodes/self":
        "Make the node that answers leave the cluster; it continues as a "
        "standalone server with a copy of the configuration.",
    "POST /sa/ha/cleanup-legacy":
        "Remove the replication state of the cluster format used before "
        "version 8, after every node runs version 8.",
    "POST /adm/acme/readiness":
        "Run the readiness checks on draft ACME settings without saving "
        "them: DNS, challenge port reachability, account and rate limits.",
    "GET /adm/dashstats":
        "Time series of the dashboard over the last 24 hours, sampled every "
        "five minutes.",
    "DELETE /adm/shield/bans":
        "Remove every automatic and manual ban; permanent bans only with "
        "includePermanent=true.",
    "POST /adm/tests/smtp":
        "Send a test message with the given mail server settings (not the "
        "saved ones) to the address in to.",
    "POST /sa/tests/smtp":
        "Send a test message with the given mail server settings (not the "
        "saved ones) to the address in to.",
    "GET /sa/vsites/{id}/start":
        "Start the virtual site on every node it is assigned to. Kept as GET "
        "for older clients.",
    "GET /sa/vsites/{id}/stop":
        "Stop the virtual site on every node; running sessions are closed. "
        "Kept as GET for older clients.",
    "POST /auth/login":
        "Exchange operator credentials, in the body or as HTTP basic, for a "
        "JWT. Accounts with a second factor get a challenge first.",
    "POST /setup/superadmin":
        "Create the first SuperAdmin account. Needs the one-time setup key "
        "printed in the installation log; refused once the setup is completed.",
    "POST /setup/license":
        "Install the licence as the SuperAdmin created by the setup. Refused "
        "once the setup is completed; use PUT /sa/license afterwards.",
    "GET /adm/events/stream":
        "Server-sent events, one per log entry of the virtual site, as they "
        "are written.",
}

EXTRA_DESC.update({
    "GET /adm/users":
        "The user accounts of the virtual site, local ones and those created "
        "from LDAP or SSO, ordered by ID. Passwords are never returned.",
    "GET /adm/users/{id}":
        "One user account with its virtual file system, quota, limits, "
        "authentication and protocol settings. The ETag header is the version "
        "to send in If-Match when changing the account.",
    "POST /adm/users":
        "Create a user account. The username must be unique within the "
        "virtual site; the virtual file system named in vfs.vfsId must exist. "
        "A password given in authentication.password is checked against the "
        "password policy of the site.",
    "DELETE /adm/users/{id}":
        "Delete a user account with its SSH public keys, app passwords and "
        "passkeys. Its files stay where they are; shares the user created "
        "stop working.",
    "POST /adm/users/{id}/clone":
        "Create a new account with the settings of an existing one: same "
        "virtual file system, permissions, quota, limits and protocols.",
    "GET /adm/users/{id}/stats":
        "Transfer counters of a user since the counters were last reset.",
    "GET /adm/users/{id}/pubkeys":
        "The SSH public keys a user can log in with, with their fingerprints "
        "and last use.",
    "POST /adm/users/{id}/pubkeys":
        "Add an SSH public key to a user. Keys of the algorithms ssh-rsa with "
        "fewer than 2048 bits and ssh-dss are refused.",
    "GET /adm/users/{id}/app-passwords":
        "The app passwords of a user, without the secrets.",
    "GET /adm/users/{id}/passkeys":
        "The WebAuthn passkeys a user registered in the web client.",
    "GET /adm/vfs":
        "The virtual file systems of the site with their mounts and usage.",
    "POST /adm/vfs":
        "Create a virtual file system. Backends that need credentials refer "
        "to stored secrets by name; the secrets must exist.",
    "DELETE /adm/vfs/{id}":
        "Delete a virtual file system. Refused with 409 while users mount "
        "it. The stored files themselves are not touched.",
    "GET /adm/vfs/{id}/tree":
        "The folder tree of a virtual file system, down to the given depth, "
        "with the number and size of the files in each folder.",
    "GET /adm/shares":
        "The share links of every user of the site.",
    "DELETE /adm/shares/{id}":
        "Delete a share link; recipients get 404 from then on.",
    "GET /adm/script":
        "The scripts of the site, without their last run output.",
    "POST /adm/script":
        "Create a script. The source is compiled on save; a syntax error is "
        "refused with 422 and the line in errors[].params.",
    "GET /adm/secrets":
        "The names and descriptions of the stored secrets and the objects "
        "that refer to them. Values are never part of this answer.",
    "POST /adm/secrets":
        "Store a secret under a new name. The value is write only: it can be "
        "replaced but not read back through a token.",
    "DELETE /adm/secrets/{name}":
        "Delete a stored secret. Refused with 409 while another object refers "
        "to it.",
    "GET /adm/webhooks":
        "The webhooks of the virtual site with their delivery counters.",
    "POST /adm/webhooks":
        "Create a webhook. The answer's Location header points to it; a "
        "signing secret is generated and can be set with the secret route.",
    "GET /adm/webhooks/{id}/deliveries":
        "Delivery counters of a webhook, the most recent deliveries and the "
        "most recent failures with their HTTP status or transport error.",
    "POST /adm/webhooks/{id}/test":
        "Send one signed test delivery (event 1001) to the receiver and "
        "report the status, the time taken and the start of the answer.",
    "GET /adm/certs":
        "The certificates of the site, with their validity and where they "
        "are used. Private keys are never part of the answer.",
    "POST /adm/certs":
        "Add a certificate with its private key, as PEM or as a PKCS#12 "
        "bundle. The key must match the certificate.",
    "DELETE /adm/certs/{id}":
        "Delete a certificate and its key. Refused with 409 while a binding "
        "or setting uses it.",
    "POST /adm/csr":
        "Create a certificate signing request. The key pair is generated on "
        "the server and never leaves it; send the PEM of the answer to the "
        "certificate authority.",
    "POST /adm/csr/{id}":
        "Import the certificate the authority issued for a request; it is "
        "paired with the request's key and added to the certificates.",
    "POST /adm/certs/generator":
        "Generate a key pair and a self-signed certificate, for tests or "
        "internal use.",
    "GET /adm/sshhostkeys":
        "The host keys the SSH and SFTP services offer, with fingerprints "
        "for the clients' known_hosts.",
    "POST /adm/sshhostkeys/generator":
        "Generate a new host key. Clients that pinned the old key will warn "
        "until they learn the new one, unless both stay active.",
    "DELETE /adm/sshhostkeys/{id}":
        "Delete a host key. The last active key cannot be deleted.",
    "GET /adm/acme/status":
        "The certificates ACME manages for the site, their expiry and the "
        "outcome of the last renewal attempt.",
    "POST /adm/acme/renew":
        "Renew the managed certificates now instead of waiting for the "
        "scheduled check. Without a body, only certificates that are due.",
    "POST /adm/acme/test":
        "Check the ACME account and the challenge setup of the saved "
        "settings against the authority's staging environment.",
    "GET /adm/ldapconfig":
        "The LDAP directories of the site, in the order logins consult them.",
    "POST /adm/tests/ldap":
        "Connect and bind with the given settings, search the base DN and, "
        "when a test user is given, look it up and bind as it. Nothing is saved.",
    "GET /adm/sso/providers/user":
        "The single sign-on providers users of the site can log in with.",
    "POST /adm/sso/providers/user/{providerID}/test":
        "Fetch the provider's metadata or discovery document and check the "
        "client configuration.",
    "GET /adm/shield/bans":
        "The banned addresses and networks, automatic and manual.",
    "POST /adm/shield/bans":
        "Ban an address or network by hand. Existing sessions from it are "
        "closed.",
    "GET /adm/shield/strikes":
        "Client addresses that collected strikes in the current window, most "
        "strikes first.",
    "GET /adm/shield/status":
        "Number of bans in force, strikes and refused connections of the "
        "last hour and the addresses with the most strikes.",
    "GET /adm/sessions":
        "The client sessions of the site on every node, with the running "
        "transfer of each.",
    "DELETE /adm/sessions":
        "Close every client session of the site on every node. Running "
        "transfers are aborted.",
    "DELETE /adm/sessions/{id}":
        "Close one client session. A running transfer is aborted.",
    "GET /adm/notifications":
        "Notifications of the site, newest first.",
    "PATCH /adm/notifications/ack":
        "Mark every notification of the site as read.",
    "GET /adm/srvconfig":
        "The whole configuration of the virtual site: services, TLS, "
        "policies, web client, mail server and retention.",
    "GET /adm/corshelper":
        "A CORS configuration derived from the bindings and host names of "
        "the site. Nothing is changed.",
    "GET /adm/securityhelper":
        "Weak settings of the site, most severe first, with the value that "
        "would fix each. Nothing is changed.",
    "GET /adm/stats/global":
        "Totals of the site since the counters were last reset: users, "
        "sessions, transfers per protocol and storage.",
    "GET /adm/systemprops":
        "Runtime properties of the node serving the request: CPU, memory, "
        "load, disks and clock.",
    "GET /adm/skellig/status":
        "Link state of the Skellig gateways of the site and the listeners "
        "they forward.",
    "GET /adm/reports/users/stats":
        "Transfer statistics of every user, one row per user.",
    "GET /adm/reports/app-passwords":
        "Every app password of every user, without secrets, for reviews of "
        "long-lived credentials.",
    "GET /sa/vsites":
        "The virtual sites of the server with their bindings and run state.",
    "POST /sa/vsites":
        "Create a virtual site. It starts when enabled and autoStart are "
        "set and its bindings are free on its nodes.",
    "DELETE /sa/vsites/{id}":
        "Delete a virtual site with its configuration, users and local data "
        "folder. The site must be stopped.",
    "GET /sa/vsites/{id}/bindings":
        "The site's own bindings and the overrides on each node.",
    "PUT /sa/vsites/{id}/bindings/{nodeid}":
        "Set the bindings of a virtual site on one node, overriding the "
        "site's own there.",
    "GET /sa/bindinghelper":
        "Addresses of every node with the ports already bound and a free "
        "port per protocol.",
    "GET /sa/ha/status":
        "Mode, health and quorum of the cluster, the links between the "
        "nodes and the problems found.",
    "GET /sa/ha/nodes":
        "The nodes of the cluster with their role, state and resources.",
    "POST /sa/ha/nodes":
        "Add a node to the cluster with the join token shown on it. The "
        "node's key is trusted when expectedFingerprint matches.",
    "DELETE /sa/ha/nodes/{id}":
        "Remove a node from the cluster. Its virtual sites move to the "
        "other nodes; the node itself becomes standalone when it is reachable.",
    "POST /sa/ha/nodes/{id}/drain":
        "Stop new sessions on a node and let running ones end, then "
        "terminate what is left after the timeout.",
    "POST /sa/ha/heal":
        "Reconnect nodes that lost their links and resume replication.",
    "POST /sa/ha/repair":
        "Fix the repairable problems of the cluster status, taking the "
        "configuration of the source node.",
    "GET /sa/update/status":
        "Installed version, the release available on the configured channel "
        "and the state of a running update.",
    "POST /sa/update/check":
        "Ask the update service for a newer release now.",
    "POST /sa/update/apply":
        "Apply a downloaded release to this server. Sessions get the drain "
        "timeout to end; the server restarts.",
    "POST /sa/update/cluster/apply":
        "Apply a release to every node in turn, draining each before its "
        "restart, so that the virtual sites stay available.",
    "POST /sa/update/cancel":
        "Cancel an update that has not reached its restart yet.",
    "GET /sa/globalconfig":
        "Server-wide configuration: operator access, updates, proxy, mail "
        "server, telemetry and limits.",
    "GET /sa/node":
        "Settings of the node that serves the request.",
    "GET /sa/nodecerts":
        "Certificates of the node's own services: the management listener "
        "and the cluster links.",
    "GET /sa/acme/overview":
        "ACME state of every virtual site and the certificates due soon.",
    "GET /sa/acme/ports":
        "Whether the ports of the http-01 and tls-alpn-01 challenges are "
        "free on this node, and the bindings that hold them.",
    "GET /sa/webhooks":
        "Server-wide webhooks: they receive the events of every virtual site.",
    "GET /sa/vsites/{id}/webhooks":
        "The webhooks an Admin of the virtual site configured.",
    "GET /sa/notifications":
        "Notifications of the server and every virtual site, newest first.",
})
