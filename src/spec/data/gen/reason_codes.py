"""The reason codes of the server's message inventory and the manual page
that lists them.

One line per code: code | English default text | parameters. The
parameters column may be left out when the text names every parameter in
braces; texts that use %s must list the parameter they print.
"""

import re

SECTIONS = [
    ("model.", "Validation of configuration objects", 96,
     "Codes in `errors[].code` when a submitted object fails validation. "
     "`errors[].data` names the field as a dotted path with array indexes in "
     "brackets (`vfs.mounts[0].path`), and the `field` parameter repeats it. "
     "The generic codes at the top of the table apply to every object; the "
     "codes with an object name in the middle check rules of that object only. "
     "A request is validated as a whole, so one answer lists every failure."),
    ("notification.", "Notifications", 2,
     "Codes of notifications raised for operators (`Notification.messageCode`). "
     "Notifications carry their parameters in `params` and are also written to "
     "the log as events of the system block."),
    ("webrest.", "Management API (SuperAdmin and Admin)", 214,
     "Codes in `messageCode` of answers of the management API under `/sa/` "
     "and `/adm/`, and of the login and setup routes. The second part of a "
     "code names the area: `request`, `route`, `query` and `path` for the "
     "request itself, `auth` and `token` for credentials, `object`, "
     "`precondition` and `idempotency` for safe writes, and one area per "
     "configuration object."),
    ("wrk.", "Web client API (end users)", 71,
     "Codes of the API behind the end-user web client: file operations, "
     "shares, uploads and the user's own credentials. The web client shows "
     "the default texts translated into the user's language; the management "
     "API never answers with these codes."),
]

INVENTORY = """
model.required | {field} is required
model.invalidType | {field} must be of type {expected}, got {actual}
model.invalidEnum | {field} must be one of {allowed}, got {value}
model.tooLong | {field} must be at most {max} characters long
model.tooShort | {field} must be at least {min} characters long
model.outOfRange | {field} must be between {min} and {max}
model.tooSmall | {field} must be at least {min}
model.tooLarge | {field} must be at most {max}
model.invalidFormat | {field} is not a valid {format}
model.unknownField | {field} is not a field of {type}
model.readOnly | {field} is set by the server and cannot be changed
model.nullNotAllowed | {field} cannot be null
model.tooFewItems | {field} must have at least {min} entries
model.tooManyItems | {field} must have at most {max} entries
model.duplicateItem | {field} contains {value} more than once
model.patternMismatch | {field} does not match the pattern {pattern}
model.invalidCharacters | {field} contains characters that are not allowed: {chars}
model.reservedName | {value} is a reserved name and cannot be used for {field}
model.nameTaken | A {type} named {name} already exists
model.referenceNotFound | {field} refers to {type} {id}, which does not exist
model.referenceInUse | {type} {id} is still used by {count} other objects
model.mutuallyExclusive | {field} and {other} cannot both be set
model.requiresField | {field} needs {other} to be set as well
model.conditionalRequired | {field} is required when {condition}
model.invalidEmail | {value} is not a valid e-mail address
model.invalidUrl | {value} is not a valid absolute URL
model.httpsRequired | {field} must be an https URL
model.invalidHostname | {value} is not a valid host name
model.invalidIp | {value} is not a valid IP address
model.invalidCidr | {value} is not a valid address or CIDR network
model.invalidPort | {field} must be a port between 1 and 65535
model.rangeInverted | {minField} must not be greater than {maxField}
model.invalidDateTime | {value} is not an RFC 3339 date-time
model.dateInPast | {field} must lie in the future
model.invalidCron | {value} is not a valid schedule: {reason}
model.invalidGlob | {value} is not a valid glob pattern
model.invalidRegex | {value} is not a valid regular expression: {reason}
model.invalidPath | {value} is not an absolute virtual path
model.pathTraversal | {field} must not contain . or .. segments
model.invalidPem | {field} does not hold a PEM block of type %s | field, pemType
model.user.usernameInvalid | User names may contain letters, digits and . _ @ + - only
model.user.passwordPolicy | The password does not meet the password policy: {reason}
model.user.passwordBreached | This password appears in a list of breached passwords
model.user.passwordReused | The password was used before; choose one not among the last {history}
model.user.noAuthMethod | At least one authentication method must be allowed
model.user.homeOutsideVfs | The home folder {path} lies outside the virtual file system {vfsId}
model.user.quotaBelowUsage | The quota of {max} bytes is below the current usage of {used} bytes
model.user.protocolDisabled | {protocol} is switched off on the virtual site
model.user.maxUsersReached | The virtual site allows at most {max} user accounts
model.user.externalReadOnly | {field} comes from {source} and cannot be changed here
model.pubkey.unreadable | The public key cannot be read: {reason}
model.pubkey.weak | {algorithm} keys of {bits} bits are not accepted; use at least {min} bits
model.pubkey.duplicate | This key is already registered for user {username}
model.vfs.noRootMount | A virtual file system needs a mount at /
model.vfs.duplicateMount | The mount {path} is defined twice
model.vfs.rootNotAbsolute | The folder {root} must be an absolute path on the node
model.vfs.secretMissing | The secret {name} does not exist
model.vfs.bucketName | {value} is not a valid bucket or container name
model.vfs.backendType | {type} is not a known storage backend
model.script.syntaxError | Syntax error in line {line}, column {column}: {reason}
model.script.unknownEvent | Event {eventId} does not exist in the event catalogue
model.script.sourceTooLarge | The script source exceeds {max} bytes
model.script.runAsNotAllowed | Shell scripts may only run as the accounts the server allows
model.webhook.httpNotAllowed | Webhook URLs must use https; plain http is switched off in the global configuration
model.webhook.privateAddress | {host} resolves to {ip}, an address webhooks may not deliver to
model.webhook.unknownEvent | Event {eventId} does not exist in the event catalogue
model.webhook.headerNotAllowed | The header {name} cannot be set on deliveries
model.cert.unreadable | The certificate cannot be read: {reason}
model.cert.keyMismatch | The private key does not belong to the certificate
model.cert.expired | The certificate expired on {notAfter}
model.cert.notYetValid | The certificate is valid only from {notBefore}
model.cert.chainIncomplete | The chain does not lead to a trusted root: {reason}
model.cert.keyEncrypted | The private key is encrypted; give its password
model.cert.weakKey | {algorithm} keys of {bits} bits are not accepted
model.cert.pkcs12Password | The password of the PKCS#12 bundle is wrong
model.sshkey.unsupportedAlgorithm | {algorithm} is not supported for host keys
model.acme.invalidDomain | {domain} is not a valid DNS name
model.acme.wildcardNeedsDns | Wildcard domains need the dns-01 challenge
model.ldap.invalidDn | {value} is not a valid distinguished name
model.ldap.invalidFilter | {value} is not a valid LDAP search filter
model.ldap.filterPlaceholder | The user filter must contain the placeholder %s | placeholder
model.sso.settingsMissing | Providers of kind {kind} need the {kind} settings
model.shield.listOverlap | {ipOrNetwork} is on both the allow list and the deny list
model.shield.ownAddress | {ipOrNetwork} contains the address of this request and cannot be banned
model.site.passivePortRange | The passive port range holds fewer than {min} ports
model.site.bindingConflict | {protocol} port {port} on {ip} is already bound by {owner}
model.site.certificateMissing | {protocol} needs a certificate
model.site.unknownMode | {mode} is not a configuration mode; use strict, balanced or compatible
model.vsite.noBindings | A virtual site needs at least one binding
model.vsite.nodeUnknown | Node {nodeId} is not a member of the cluster
model.token.lifetimeTooLong | Tokens may be valid for at most {max} days
model.token.scopeExceedsOwner | The token cannot get {permission}, which its owner does not have
model.token.serviceActionsDisabled | The token policy does not allow the serviceActions scope
model.share.expiryTooFar | Share links may be valid for at most {max} days
model.update.versionUnknown | Version {version} is not available on the channel {channel}
model.notification.invalidTarget | {target} is not a valid target for a channel of kind {kind}
notification.certificateExpiring | Certificate {name} expires in {days} days
notification.updateAvailable | Version {version} is available; it contains security fixes: {security}
webrest.request.malformedJson | The request body is not valid JSON: {detail}
webrest.request.bodyTooLarge | The request body exceeds {limit} bytes
webrest.request.bodyRequired | This route needs a request body
webrest.request.bodyNotAllowed | This route takes no request body
webrest.request.unsupportedMediaType | Content type {contentType} is not supported; send application/json
webrest.request.notAcceptable | The route cannot answer in {accept}
webrest.request.notAnObject | The request body must be a JSON object
webrest.request.tooManyRequests | Too many requests; retry after {seconds} seconds
webrest.request.timeout | The request took longer than {seconds} seconds and was abandoned
webrest.request.headerTooLarge | The header {name} exceeds {limit} bytes
webrest.route.notFound | No route {method} {path}
webrest.route.methodNotAllowed | {method} is not allowed on {path}; allowed: {allowed}
webrest.route.deprecated | {method} {path} is deprecated and will be removed in version {version}
webrest.route.wrongPlane | {path} belongs to the {plane} plane
webrest.query.invalidValue | The query parameter {name} has an invalid value: {value}
webrest.query.unknown | Unknown query parameter {name}
webrest.query.required | The query parameter {name} is required
webrest.query.limitTooLarge | limit may be at most {max}
webrest.query.invalidOrder | order must be ASC or DESC
webrest.query.invalidSort | Cannot sort by {field}
webrest.query.invalidTimeWindow | from must lie before to
webrest.path.invalidId | {value} is not a valid ID of a {type}
webrest.auth.required | This route needs a credential
webrest.auth.invalidCredentials | The user name or the password is wrong
webrest.auth.accountLocked | The account is locked until {until} after too many failed logins
webrest.auth.accountDisabled | The account is disabled
webrest.auth.accountExpired | The account expired on {expiresAt}
webrest.auth.passwordExpired | The password expired; set a new one
webrest.auth.secondFactorRequired | The login needs a second factor
webrest.auth.secondFactorInvalid | The second-factor code is wrong
webrest.auth.challengeExpired | The second-factor challenge expired; log in again
webrest.auth.sessionExpired | The session expired; log in again
webrest.auth.refreshInvalid | The refresh token is not valid
webrest.auth.rateLimited | Too many login attempts, retry in {seconds} seconds
webrest.auth.networkNotAllowed | Logins from {ip} are not allowed for this account
webrest.auth.ssoOnly | This account logs in through {provider} only
webrest.auth.planeMismatch | The account belongs to the {plane} plane
webrest.auth.resetTokenInvalid | The password-reset link is not valid
webrest.auth.resetTokenExpired | The password-reset link expired
webrest.auth.basicNotAllowed | HTTP basic authentication is accepted only by POST /auth/login
webrest.auth.jwtInvalid | The session token is not valid: {reason}
webrest.token.invalid | The credential is not valid
webrest.token.expired | The automation token expired on {expiresAt}
webrest.token.revoked | The automation token was revoked
webrest.token.disabled | Automation tokens are switched off on this server
webrest.token.routeForbidden | Automation tokens cannot call {method} {route}
webrest.token.serviceActionsRequired | {method} {route} changes the running service and needs the serviceActions scope
webrest.token.readOnly | The token is read only and cannot call {method} {route}
webrest.token.permissionRequired | The token needs {permission} in its {list} scope for {method} {route}
webrest.token.planeMismatch | A token of the {plane} plane cannot call {route}
webrest.token.vsiteMismatch | The token belongs to virtual site {vsite}
webrest.token.networkNotAllowed | The token may not be used from {ip}
webrest.token.ownerDisabled | The account {owner} the token is bound to is disabled
webrest.token.selfOnlyForTokens | This route answers for automation tokens only
webrest.token.limitReached | The account {owner} already holds {max} tokens
webrest.object.notFound | {type} {id} does not exist
webrest.object.conflict | A {type} named {name} already exists
webrest.object.inUse | {type} {id} is used by {usedBy} and cannot be deleted
webrest.object.readOnly | {type} {id} is managed by the server and cannot be changed
webrest.object.locked | {type} {id} is being changed by another request; retry shortly
webrest.object.limitReached | The limit of {max} objects of type {type} is reached
webrest.object.gone | {type} {id} was deleted
webrest.object.invalidState | {type} {id} is {state}; the action needs {expected}
webrest.precondition.failed | The object was changed since it was read
webrest.precondition.required | This route needs an If-Match header with the ETag of the object
webrest.precondition.invalidEtag | {value} is not a valid entity tag
webrest.idempotency.keyReused | The Idempotency-Key {key} was used with another request
webrest.idempotency.keyInvalid | The Idempotency-Key must be 8 to 255 visible characters
webrest.idempotency.inProgress | A request with the Idempotency-Key {key} is still running
webrest.dryRun.notSupported | {method} {route} cannot run as a dry run
webrest.permission.denied | The account may not {action} {type}
webrest.permission.viewRequired | Viewing {permission} is not among the account's permissions
webrest.permission.editRequired | Editing {permission} is not among the account's permissions
webrest.permission.serviceActionsRequired | The account may not start, stop or terminate services
webrest.permission.superAdminOnly | Only SuperAdmins can do this
webrest.user.notFound | User {id} does not exist
webrest.user.usernameTaken | A user named {username} already exists
webrest.user.passwordPolicy | The password does not meet the password policy: {reason}
webrest.user.managedExternally | User {username} comes from {source}; change it there
webrest.user.cloneSourceDisabled | The user {username} to clone is disabled
webrest.user.pubkeyNotFound | User {id} has no public key {keyId}
webrest.user.appPasswordNotFound | User {id} has no app password {appPasswordId}
webrest.user.passkeyNotFound | User {id} has no passkey {passkeyId}
webrest.user.importRowInvalid | Row {row} of the import is invalid
webrest.user.importFormat | The import file cannot be read: {reason}
webrest.user.secondFactorNotEnrolled | User {username} has no second factor
webrest.vfs.inUse | The virtual file system {id} is mounted by {count} users
webrest.vfs.backendUnreachable | The storage of the mount {path} cannot be reached: {reason}
webrest.vfs.treeTooLarge | The folder tree has more than {max} folders; lower depth
webrest.share.notFound | Share {id} does not exist
webrest.share.expired | The share {id} expired on {expiresAt}
webrest.script.compileFailed | The script does not compile: {reason}
webrest.script.running | The script {id} is already running
webrest.script.timeout | The script run exceeded {seconds} seconds
webrest.secret.nameTaken | A secret named {name} already exists
webrest.secret.inUse | The secret {name} is used by {usedBy}
webrest.secret.revealNotAllowed | Secret values can only be read in an interactive session
webrest.webhook.deliveryFailed | The receiver answered {status}
webrest.webhook.unreachable | The receiver {url} cannot be reached: {reason}
webrest.webhook.tlsFailed | The receiver's certificate was refused: {reason}
webrest.webhook.disabled | The webhook {id} is disabled
webrest.webhook.redeliverPending | The delivery {deliveryId} is still being retried
webrest.cert.inUse | The certificate {id} is used by {usedBy}
webrest.cert.keyMismatch | The private key does not belong to the certificate
webrest.cert.exportNotAllowed | Private keys can only be exported in an interactive session
webrest.csr.completed | The signing request {id} was already completed
webrest.csr.certificateMismatch | The certificate was not issued for the signing request {id}
webrest.sshkey.lastActive | The host key {id} is the last active one and cannot be deleted
webrest.acme.disabled | ACME is switched off on this server
webrest.acme.accountInvalid | The ACME account is {status}
webrest.acme.challengeFailed | The {type} challenge for {domain} failed: {reason}
webrest.acme.rateLimited | The certificate authority's rate limit is reached until {until}
webrest.acme.portInUse | The challenge port {port} is bound by {owner}
webrest.acme.renewRunning | A renewal is already running
webrest.ldap.connectFailed | The directory {url} cannot be reached: {reason}
webrest.ldap.bindFailed | The bind as {bindDn} was refused
webrest.ldap.userNotFound | The user {username} was not found in the directory
webrest.ldap.syncRunning | A synchronisation of {id} is already running
webrest.sso.discoveryFailed | The provider's discovery document cannot be fetched: {reason}
webrest.sso.metadataInvalid | The provider's metadata is not valid: {reason}
webrest.shield.banNotFound | Ban {id} does not exist
webrest.shield.alreadyBanned | {ipOrNetwork} is already banned by ban {id}
webrest.shield.allowListed | {ipOrNetwork} is on the allow list
webrest.session.notFound | Session {id} does not exist or already ended
webrest.session.terminateFailed | The session {id} on node {nodeId} could not be closed
webrest.notification.notFound | Notification {id} does not exist
webrest.report.tooLarge | The report exceeds {max} rows; use limit and offset
webrest.stats.unknownStat | {name} is not a statistic; known: {known}
webrest.srvconfig.modeUnknown | {mode} is not a configuration mode
webrest.srvconfig.restartRequired | The change takes effect after the services of the site restart
webrest.logging.syslogUnreachable | The syslog receiver {host} cannot be reached
webrest.logging.searchTooBroad | The search matches more than {max} entries; narrow the time window
webrest.events.streamLimit | At most {max} event streams may be open per credential
webrest.globalconfig.lockout | The change would lock out the address of this request
webrest.vsite.notFound | Virtual site {id} does not exist
webrest.vsite.running | The virtual site {id} must be stopped first
webrest.vsite.notRunning | The virtual site {id} is not running
webrest.vsite.startFailed | The virtual site {id} did not start on {nodeId}: {reason}
webrest.vsite.stopFailed | The virtual site {id} did not stop on {nodeId}: {reason}
webrest.vsite.limitReached | The licence allows at most {max} virtual sites
webrest.vsite.importInvalid | The site package cannot be read: {reason}
webrest.binding.portInUse | {protocol} port {port} on {ip} is in use by {owner}
webrest.binding.addressNotLocal | {ip} is not an address of node {nodeId}
webrest.cluster.notClustered | This server is not part of a cluster
webrest.cluster.noQuorum | The cluster has no quorum; {online} of {total} nodes are online
webrest.cluster.nodeUnreachable | Node {nodeId} cannot be reached at {address}
webrest.cluster.nodeUntrusted | The key of node {nodeId} is not trusted
webrest.cluster.fingerprintMismatch | The key of node {nodeId} has the fingerprint {actual}, not {expected}
webrest.cluster.joinTokenInvalid | The join token is not valid or expired
webrest.cluster.versionMismatch | Node {nodeId} runs version {version}; the cluster runs {clusterVersion}
webrest.cluster.configDiverged | Node {nodeId} is {behind} configuration versions behind
webrest.cluster.lastNode | The last node cannot leave the cluster
webrest.cluster.primaryCannotLeave | The primary node cannot leave; move the primary role first
webrest.cluster.drainRunning | Node {nodeId} is already draining
webrest.cluster.notDrained | Node {nodeId} is not drained
webrest.cluster.legacyInUse | Legacy replication is still used by node {nodeId}
webrest.cluster.repairFailed | The repair of {problem} failed: {reason}
webrest.node.restartPending | The node restarts in {seconds} seconds
webrest.update.none | No update is available on the channel {channel}
webrest.update.notDownloaded | Version {version} has not been downloaded
webrest.update.running | An update is already running
webrest.update.notRunning | No update is running
webrest.update.pastRestart | The update has passed its restart and cannot be cancelled
webrest.update.checksumMismatch | The package of version {version} failed its checksum
webrest.update.signatureInvalid | The package of version {version} is not signed by the vendor
webrest.update.maintenanceExpired | Version {version} was released after the end of maintenance on {maintenanceUntil}
webrest.update.serviceUnreachable | The update service cannot be reached: {reason}
webrest.update.nothingToAcknowledge | There is no update outcome to acknowledge
webrest.backup.passwordWrong | The password of the backup is wrong
webrest.backup.versionTooNew | The backup was taken by version {version}, newer than this server
webrest.backup.running | A backup is already running
webrest.license.invalid | The licence is not valid: {reason}
webrest.license.expired | The licence expired on {expiresAt}
webrest.license.featureMissing | The licence does not include {feature}
webrest.license.sessionLimit | The licence allows at most {max} concurrent sessions
webrest.setup.completed | The setup is completed; this route is closed
webrest.setup.keyInvalid | The setup key is wrong
webrest.diagnostics.running | A support bundle is already being collected
webrest.test.connectFailed | Cannot connect to {host}:{port}: {reason}
webrest.test.tlsFailed | The TLS handshake with {host} failed: {reason}
webrest.test.authFailed | The server refused the login
webrest.test.timeout | No answer within {seconds} seconds
webrest.test.dnsFailed | {host} cannot be resolved
webrest.smtp.sendFailed | The mail server refused the message: %s | reply
webrest.security.tls10Enabled | TLS 1.0 or 1.1 is enabled on {protocol}
webrest.security.plainFtp | Plain FTP logins are allowed
webrest.security.weakCiphers | {count} weak cipher suites are enabled
webrest.security.noSecondFactor | Second factors are optional for operators
webrest.security.noPasswordPolicy | The password policy allows passwords shorter than {min} characters
webrest.openapi.disabled | Publishing of the OpenAPI document is switched off
webrest.internal.error | An internal error occurred; see the log entry {requestId}
webrest.internal.unavailable | The service is starting or shutting down; retry shortly
webrest.internal.storageFull | The configuration store has no free space
webrest.internal.nodeTimeout | Node {nodeId} did not answer within {seconds} seconds
webrest.operator.usernameTaken | An operator named {username} already exists
webrest.operator.lastSuperAdmin | The last SuperAdmin cannot be deleted
webrest.operator.selfDelete | Operators cannot delete their own account
webrest.operator.totpNotEnrolled | No TOTP authenticator is enrolled
webrest.operator.totpInvalid | The TOTP code is wrong
webrest.operator.enrollmentExpired | The TOTP enrolment expired; start again
webrest.operator.passwordWrong | The current password is wrong
webrest.user.limitReached | The virtual site allows at most {max} user accounts
webrest.vfs.notFound | Virtual file system {id} does not exist
webrest.script.notFound | Script {id} does not exist
webrest.webhook.notFound | Webhook {id} does not exist
webrest.cert.notFound | Certificate {id} does not exist
webrest.ldap.notFound | LDAP configuration {id} does not exist
webrest.sso.notFound | SSO provider {id} does not exist
webrest.token.notFound | Automation token {id} does not exist
webrest.backup.notFound | Backup {id} does not exist
webrest.cluster.nodeNotFound | Node {nodeId} is not a member of the cluster
webrest.session.limitReached | The virtual site allows at most {max} concurrent sessions
webrest.events.unknownEvent | Event {eventId} does not exist in the catalogue
webrest.update.downloadFailed | The download of version {version} failed: {reason}
wrk.auth.invalidCredentials | The user name or the password is wrong
wrk.auth.accountLocked | The account is locked until {until}
wrk.auth.accountDisabled | The account is disabled
wrk.auth.accountExpired | The account expired on {expiresAt}
wrk.auth.passwordExpired | Your password expired; choose a new one
wrk.auth.secondFactorRequired | Enter the code of your authenticator
wrk.auth.secondFactorInvalid | The code is wrong
wrk.auth.sessionExpired | Your session expired; log in again
wrk.auth.ipNotAllowed | Logins from {ip} are not allowed for your account
wrk.auth.outsideHours | Logins are allowed {allowedHours} only
wrk.auth.protocolDisabled | Your account may not use the web client
wrk.auth.ssoFailed | The login through {provider} failed: {reason}
wrk.file.notFound | {path} does not exist
wrk.file.exists | {path} already exists
wrk.file.accessDenied | You may not {action} {path}
wrk.file.readOnly | {path} is read only
wrk.file.nameInvalid | {name} is not a valid file name
wrk.file.locked | {path} is locked by another session
wrk.file.inUse | {path} is being written by another transfer
wrk.file.deleteFailed | {path} could not be deleted: {reason}
wrk.file.renameFailed | {path} could not be renamed: {reason}
wrk.file.moveAcrossMounts | {path} cannot be moved to another storage mount; copy it instead
wrk.file.storageError | The storage returned an error: {reason}
wrk.folder.notFound | The folder {path} does not exist
wrk.folder.notEmpty | The folder {path} is not empty
wrk.folder.createFailed | The folder {path} could not be created: {reason}
wrk.folder.outsideHome | {path} lies outside your home folder
wrk.folder.tooManyEntries | The folder holds more than {max} entries; use the search
wrk.upload.tooLarge | The file exceeds the upload limit of {max} bytes
wrk.upload.quotaExceeded | The upload would exceed your quota of {max} bytes
wrk.upload.fileQuotaExceeded | The upload would exceed your limit of {max} files
wrk.upload.interrupted | The upload of {name} was interrupted at {bytes} bytes
wrk.upload.chunkOutOfOrder | Chunk {index} arrived out of order; expected {expected}
wrk.upload.checksumMismatch | The checksum of {name} does not match
wrk.upload.typeNotAllowed | Files of type {extension} may not be uploaded
wrk.upload.virusFound | {name} was refused by the malware scan: {signature}
wrk.upload.overwriteNotAllowed | {name} exists and you may not replace it
wrk.download.notFound | {path} does not exist
wrk.download.rangeInvalid | The requested range is not valid for {path}
wrk.download.archiveTooLarge | The archive would exceed {max} bytes; select fewer files
wrk.share.notFound | The link is not valid
wrk.share.expired | The link expired on {expiresAt}
wrk.share.passwordRequired | This link needs a password
wrk.share.passwordWrong | The password is wrong
wrk.share.downloadLimit | The link allows no more downloads
wrk.share.disabled | Share links are switched off
wrk.share.expiryTooFar | Links may be valid for at most {max} days
wrk.share.recipientInvalid | {email} is not a valid e-mail address
wrk.share.notOwner | Only the owner can change this link
wrk.share.passwordPolicy | Link passwords must be at least {min} characters long
wrk.quota.warning | You use {percent}% of your quota
wrk.quota.exceeded | Your quota of {max} bytes is exhausted
wrk.passkey.disabled | Passkeys are switched off
wrk.passkey.registrationFailed | The passkey could not be registered: {reason}
wrk.passkey.notFound | The passkey {id} does not exist
wrk.passkey.limitReached | You can register at most {max} passkeys
wrk.apppassword.disabled | App passwords are switched off
wrk.apppassword.limitReached | You can create at most {max} app passwords
wrk.apppassword.notFound | The app password {id} does not exist
wrk.profile.passwordWrong | The current password is wrong
wrk.profile.passwordPolicy | The new password does not meet the policy: {reason}
wrk.profile.emailInvalid | {email} is not a valid e-mail address
wrk.profile.pubkeyInvalid | The public key cannot be read: {reason}
wrk.profile.pubkeyDuplicate | This key is already registered
wrk.search.tooBroad | The search matches more than {max} files; refine it
wrk.session.limitReached | You already have {max} open sessions
wrk.request.malformed | The request cannot be read
wrk.request.tooLarge | The request exceeds {limit} bytes
wrk.request.rateLimited | Too many requests; wait {seconds} seconds
wrk.internal.error | Something went wrong; the reference is {requestId}
wrk.internal.unavailable | The service is not available right now; try again shortly
"""

FRONT_MATTER = """---
title: "Reason codes"
order: 70
chapter: false
tags: ["automation", "rest-api", "errors"]
---
<!-- Generated from the server's message inventory (messages/*.properties) by
     the build; generated, do not edit by hand. Changes belong in the
     inventory. -->
"""

INTRO = """# Reason codes

Every answer of the REST API that is not a plain success carries a stable,
machine-readable reason code: in `messageCode` of the error body and, for
validation failures, in `errors[].code` of each field error. The parameters
of a code travel beside it, in `messageParams` and `errors[].params`, by
the names listed below. The default texts are English fallbacks for people;
programs and agents should branch on the code and read the parameters, never
parse the text.

```json
{
  "message": "Automation tokens cannot call POST /sa/backups",
  "messageCode": "webrest.token.routeForbidden",
  "messageParams": {"method": "POST", "route": "/sa/backups"},
  "errors": []
}
```

> **Note**
> The codes are a contract. A code never changes its meaning and is never
> reused for something else, even after the condition it describes is gone.
> New codes can appear in any release, including maintenance releases, so
> treat an unknown code by its HTTP status. Default texts and the set of
> parameters a code carries may grow; existing parameters keep their names.

In the default texts, `{name}` stands for the parameter of that name and
`%s` for the parameter named in the Parameters column, in order. The type in
brackets is the JSON type of the parameter's value; date-times are RFC 3339
texts in UTC.

How the codes relate to the HTTP status of the answer:

- **400 Bad Request**: the request itself cannot be used: unreadable JSON
  (`webrest.request.malformedJson`), a query value of the wrong type
  (`webrest.query.invalidValue`), a body on a route that takes none.
- **401 Unauthorized**: no credential, or one the server does not accept:
  `webrest.auth.*` for operator logins, `webrest.token.invalid`,
  `webrest.token.expired` and `webrest.token.revoked` for automation tokens.
- **403 Forbidden**: the credential is valid but the route is outside what it
  may do: `webrest.token.routeForbidden` for routes no token may call,
  `webrest.token.serviceActionsRequired`, `webrest.token.readOnly` and
  `webrest.token.permissionRequired` for the token's scope,
  `webrest.permission.*` for operator accounts.
- **404 Not Found**: `webrest.object.notFound` for an object, with the
  object's type and ID in the parameters; `webrest.route.notFound` for a path
  the API does not have.
- **409 Conflict**: the write contradicts the current state:
  `webrest.object.conflict`, `webrest.object.inUse`,
  `webrest.idempotency.keyReused` and the object-specific codes.
- **412 Precondition Failed** and **428 Precondition Required**:
  `webrest.precondition.failed` when the If-Match value is stale (read the
  object again and reapply the change), `webrest.precondition.required` when
  a route demands If-Match and the request has none.
- **413 Payload Too Large**: `webrest.request.bodyTooLarge`.
- **422 Unprocessable Entity**: the body is well-formed JSON but not a valid
  object. `messageCode` holds the code of the first field error and `errors`
  lists every failure with a `model.*` code, the field in `data` and the
  parameters in `params`.
- **429 Too Many Requests**: `webrest.request.tooManyRequests` and
  `webrest.auth.rateLimited`, with the wait in seconds.
- **5xx**: `webrest.internal.*`; the `requestId` parameter finds the entry in
  the server log.

The `message` and `humanReadable` texts follow the `Accept-Language` header
of the request when the server has a translation, and fall back to the
English default texts listed here. Codes and parameter names are never
translated. The same inventory feeds the web console, the log (a refusal is
logged with its code as event 2403) and the webhooks, so a code seen in any
of them can be looked up on this page.

A dry run (`dryRun=true`) answers 200 with a `DryRunResult`; the codes of its
`reasons` and `errors` are the same codes a real write would be refused with.
"""


class Code:
    def __init__(self, code, text, params):
        self.code, self.text, self.params = code, text, params


def parse():
    codes = []
    seen = set()
    for line in INVENTORY.strip().splitlines():
        cells = [c.strip() for c in line.split(" | ")]
        if len(cells) not in (2, 3):
            raise SystemExit("reason code line: %r" % line)
        code, text = cells[0], cells[1]
        if code in seen:
            raise SystemExit("reason code %s listed twice" % code)
        seen.add(code)
        named = []
        for p in re.findall(r"\{([A-Za-z][A-Za-z0-9]*)\}", text):
            if p not in named:
                named.append(p)
        if len(cells) == 3:
            params = [p.strip() for p in cells[2].split(",")]
            missing = [p for p in named if p not in params]
            if missing:
                raise SystemExit("%s: parameters %s not listed" % (code, missing))
        else:
            if "%s" in text:
                raise SystemExit("%s: %%s without a parameter list" % code)
            params = named
        codes.append(Code(code, text, params))
    return codes


NUMBERS = {"max", "min", "count", "seconds", "limit", "days", "bits", "port",
           "line", "column", "row", "history", "percent", "kbps", "bytes",
           "index", "online", "total", "behind", "status", "eventId", "used"}
LISTS = {"allowed", "known", "usedBy"}
TIMES = {"until", "expiresAt", "notAfter", "notBefore", "maintenanceUntil"}


def param_type(name):
    if name in NUMBERS:
        return "number"
    if name in LISTS:
        return "list"
    if name in TIMES:
        return "date-time"
    if name == "security":
        return "boolean"
    return "text"


def cell(text):
    return text.replace("|", "\\|")


def render():
    codes = parse()
    out = [FRONT_MATTER, INTRO]
    placed = 0
    for prefix, title, want, lead in SECTIONS:
        mine = [c for c in codes if c.code.startswith(prefix)]
        if len(mine) != want:
            raise SystemExit("reason codes: %d codes start with %s, want %d"
                             % (len(mine), prefix, want))
        placed += len(mine)
        out.append("\n## %s\n\n%s\n\n" % (title, lead))
        out.append("| Code | Default text | Parameters |\n|---|---|---|\n")
        for c in sorted(mine, key=lambda c: c.code):
            params = ", ".join("`%s` (%s)" % (p, param_type(p))
                               for p in c.params) if c.params else "none"
            out.append("| `%s` | %s | %s |\n" % (c.code, cell(c.text), params))
    if placed != len(codes):
        raise SystemExit("reason codes outside every section")
    return "".join(out)


def all_codes():
    return {c.code for c in parse()}
