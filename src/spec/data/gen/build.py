#!/usr/bin/env python3
"""Builds the management API's OpenAPI document and the reason-code page.

Run by hand after changing a model, a route or a code; the outputs are
committed and embedded by the build:

    python3 src/spec/data/gen/build.py

Writes, next to this folder: openapi.json, reason-codes.md and
tool_operation_ids.tsv. Every count the adapter relies on is checked here,
and the script stops without writing anything when one is off.
"""

import collections
import copy
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)

import examples  # noqa: E402
import frame  # noqa: E402
import models  # noqa: E402
import reason_codes  # noqa: E402
import routes  # noqa: E402
import tools  # noqa: E402

OUT = os.path.dirname(HERE)
VERSION = "8.10.0"
METHODS = ["get", "post", "put", "patch", "delete"]
SCHEMA_REF = "#/components/schemas/"

EXPECT = {
    "paths": 228,
    "operations": 327,
    "sa": 163,
    "adm": 149,
    "other": 15,
    "schemas": 271,
    "paramRefs": 110,
    "tokenAccess": 107,
    "forbidden": 76,
    "serviceActions": 31,
}


def fail(msg, *args):
    sys.exit("build: " + (msg % args if args else msg))


def camel(words):
    parts = re.split(r"[_\-]", words)
    return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])


def plane_of(path):
    if path.startswith("/sa/"):
        return "sa"
    if path.startswith("/adm/"):
        return "adm"
    return ""


def operation_id(plane, name):
    """lowerCamelCase of the operation's name; SuperAdmin operations carry
    the prefix sa, so that the names both planes share stay distinct."""
    base = camel(name) if "_" in name else name
    if plane == "sa":
        return "sa" + base[:1].upper() + base[1:]
    return base


# ---------------------------------------------------------------------------
# Reading the route tables

Op = collections.namedtuple(
    "Op", "method path name tag summary resp body body_required refs access "
          "query row")


def split_line(line, n):
    cells = [c.strip() for c in line.split(" | ")]
    if len(cells) != n:
        fail("expected %d columns: %r", n, line)
    return cells


def parse_body(text):
    if text == "-":
        return None, False
    required = not text.endswith("?")
    return text.rstrip("?"), required


def read_ops():
    rows = {r.route: r for r in tools.ROWS}
    ops = []
    seen = set()
    for line in routes.TOOL_OPS.strip().splitlines():
        route, tag, summary, resp, body = split_line(line, 5)
        method, path = route.split(" ", 1)
        row = rows.get((method, path))
        if row is None:
            fail("annotated route %s %s is no tool row", method, path)
        if (method, path) in seen:
            fail("route %s %s annotated twice", method, path)
        seen.add((method, path))
        body, required = parse_body(body)
        if bool(body) != row.has("B"):
            fail("tool %s/%s: body %r disagrees with its flags %r",
                 row.plane, row.name, body, row.flags)
        refs = "".join(f for f in "DMI" if row.has(f))
        access = "S" if row.kind == "service" else "-"
        ops.append(Op(method, path, row.name, tag, summary, resp, body,
                      required, refs, access, list(row.query), row))
    missing = [r for r in tools.ROWS if r.route not in seen]
    if missing:
        fail("tool rows without annotation: %s",
             ", ".join("%s/%s" % (r.plane, r.name) for r in missing))
    for line in routes.OTHER_OPS.strip().splitlines():
        (route, name, tag, summary, resp, body, refs, access,
         query) = split_line(line, 9)
        method, path = route.split(" ", 1)
        if (method, path) in seen:
            fail("route %s %s listed twice", method, path)
        seen.add((method, path))
        body, required = parse_body(body)
        ops.append(Op(method, path, name, tag, summary, resp, body, required,
                      "" if refs == "-" else refs, access,
                      [] if query == "-" else query.split(","), None))
    return ops


# ---------------------------------------------------------------------------
# Parameters

def path_params(path):
    out = []
    for name in re.findall(r"\{([^}]+)\}", path):
        desc = None
        for suffix, pname, text in routes.PATH_PARAM_DESC:
            if pname != name:
                continue
            head = path[:path.index("{" + name + "}") + len(name) + 2]
            if head.endswith(suffix):
                desc = text
                break
        if desc is None:
            fail("no description for path parameter %s of %s", name, path)
        out.append({"name": name, "in": "path", "description": desc,
                     "required": True, "schema": {"type": "string"}})
    return out


def query_param(name, path):
    ctx = ""
    if path.endswith("/tests/smtp"):
        ctx = "smtp"
    elif path.endswith("/notifications"):
        ctx = "notifications"
    qp = routes.QUERY_PARAMS.get(name + "@" + ctx) or routes.QUERY_PARAMS.get(name)
    if qp is None:
        fail("unknown query parameter %s of %s", name, path)
    qp = copy.deepcopy(qp)
    p = {"name": name, "in": "query"}
    if "description" in qp:
        p["description"] = qp.pop("description")
    p["required"] = qp.pop("required", False)
    if name == "what":
        qp["schema"]["items"]["enum"] = list(models.STAT_NAMES)
    p.update(qp)
    return p


REF_PARAM = {"D": "DryRun", "M": "IfMatch", "I": "IdempotencyKey"}


# ---------------------------------------------------------------------------
# Responses

def sref(name):
    return {"$ref": SCHEMA_REF + name}


def hdr(name):
    return {"$ref": "#/components/headers/" + name}


def json_content(schema):
    return {"application/json": {"schema": schema}}


DRY_RUN_RESPONSE = {
    "description": "Dry run (dryRun=true): the verdict; nothing was persisted",
    "headers": {"X-Dry-Run": hdr("XDryRun")},
    "content": json_content(sref("DryRunResult")),
}


def success_responses(op):
    kind, _, arg = op.resp.partition(":")
    dry = "D" in op.refs
    idem = "I" in op.refs
    out = {}
    if kind == "list":
        out["200"] = {
            "description": "The items",
            "headers": {"X-Total-Count": hdr("XTotalCount")},
            "content": json_content({"type": "array", "items": sref(arg)}),
        }
    elif kind in ("get", "obj"):
        r = {"description": "The " + ("object" if kind == "get" else "answer"),
             "content": json_content(sref(arg))}
        if kind == "get":
            r["headers"] = {"ETag": hdr("ETag")}
        out["200"] = r
    elif kind == "update":
        schema = sref(arg)
        desc = "The object as stored"
        if dry:
            schema = {"oneOf": [sref(arg), sref("DryRunResult")]}
            desc += ", or the verdict of a dry run"
        out["200"] = {"description": desc,
                      "headers": {"ETag": hdr("ETag"),
                                  "X-Dry-Run": hdr("XDryRun")} if dry
                      else {"ETag": hdr("ETag")},
                      "content": json_content(schema)}
    elif kind == "create":
        headers = {"Location": hdr("Location"), "X-ObjectID": hdr("XObjectID")}
        if idem:
            headers["Idempotency-Replayed"] = hdr("IdempotencyReplayed")
        if dry:
            out["200"] = copy.deepcopy(DRY_RUN_RESPONSE)
        out["201"] = {"description": "Created", "headers": headers,
                      "content": json_content(sref(arg))}
    elif kind == "accepted":
        headers = {"Location": hdr("Location")}
        if idem:
            headers["Idempotency-Replayed"] = hdr("IdempotencyReplayed")
        out["202"] = {"description": "Accepted; the work goes on in the background",
                      "headers": headers, "content": json_content(sref(arg))}
    elif kind == "delete":
        if dry:
            out["200"] = copy.deepcopy(DRY_RUN_RESPONSE)
        out["204"] = {"description": "Deleted"}
    elif kind == "none":
        out["204"] = {"description": "Done"}
    elif kind == "sse":
        out["200"] = {
            "description": "A stream of server-sent events; the data of each "
                           "event is one EventStreamMessage as JSON. Resume "
                           "with Last-Event-ID. With Accept: "
                           "application/x-ndjson, one message per line.",
            "content": {
                "text/event-stream": {"schema": {"type": "string"}},
                "application/x-ndjson": {"schema": sref("EventStreamMessage")},
            },
        }
    elif kind == "raw":
        if arg == "application/json":
            schema = {"type": "object"}
        elif arg == "text/csv":
            schema = {"type": "string"}
        else:
            schema = {"type": "string", "format": "binary"}
        out["200"] = {"description": "The document" if arg.endswith("json")
                      else "The file", "content": {arg: {"schema": schema}}}
    else:
        fail("unknown response kind %r of %s %s", op.resp, op.method, op.path)
    if dry and kind in ("obj", "accepted"):
        if "200" in out:
            r = out["200"]
            r["content"] = json_content({"oneOf": [r["content"]["application/json"]["schema"],
                                                   sref("DryRunResult")]})
            r["description"] += ", or the verdict of a dry run"
            r.setdefault("headers", {})["X-Dry-Run"] = hdr("XDryRun")
        else:
            out["200"] = copy.deepcopy(DRY_RUN_RESPONSE)
    if idem and kind in ("obj",):
        out["200"].setdefault("headers", {})["Idempotency-Replayed"] = hdr("IdempotencyReplayed")
    return out


def error_responses(op, secured):
    out = {}
    has_path = "{" in op.path
    if op.query or op.body:
        out["400"] = "BadRequest"
    if secured:
        out["401"] = "Unauthorized"
        out["403"] = "Forbidden"
    if has_path and not_found(op) is None:
        out["404"] = "NotFound"
    if op.resp.startswith("create") or "I" in op.refs:
        out["409"] = "Conflict"
    if "M" in op.refs:
        out["412"] = "PreconditionFailed"
        out["428"] = "PreconditionRequired"
    if op.body:
        out["413"] = "PayloadTooLarge"
        out["422"] = "UnprocessableEntity"
    if op.path.startswith("/auth/") or op.path.startswith("/setup/"):
        out["429"] = "TooManyRequests"
    out = {k: {"$ref": "#/components/responses/" + v} for k, v in out.items()}
    nf = not_found(op)
    if nf is not None:
        out["404"] = nf
    return out


# The object a path names, for the not-found answer: the last path
# parameter decides, "self" and fixed words do not.
OBJECT_TYPES = {
    "ID of the user": ("User", "u-1042"),
    "ID of the SSH public key": ("UserPublicKey", "pk-3"),
    "ID of the app password": ("AppPassword", "ap-17"),
    "ID of the passkey": ("Passkey", "pk-web-2"),
    "ID of the virtual file system": ("VirtualFileSystem", "vfs-shared"),
    "ID of the certificate": ("Certificate", "crt-12"),
    "ID of the certificate signing request": ("Csr", "csr-4"),
    "ID of the LDAP configuration": ("LdapConfig", "ldap-1"),
    "ID of the notification": ("Notification", "ntf-301"),
    "ID of the script": ("Script", "scr-3"),
    "ID of the ban": ("ShieldBan", "ban-5521"),
    "ID of the SSH host key": ("SSHHostKey", "hk-2"),
    "ID of the SSO provider": ("SsoProvider", "sso-1"),
    "ID of the webhook": ("Webhook", "wh-7"),
    "ID of the delivery": ("WebhookDelivery", "dl-99120"),
    "Name of the secret": ("Secret", "s3-archive-key"),
    "ID of the share": ("Share", "shr-4410"),
    "ID of the session": ("Session", "ses-8f2a"),
    "ID of the cluster node": ("ClusterNode", "node-b7"),
    "ID of the node certificate": ("NodeCertificate", "ncrt-2"),
    "ID of the node certificate signing request": ("NodeCsr", "ncsr-1"),
    "ID of the virtual site": ("VirtualSite", "vs-main"),
    "ID of the automation token": ("AutomationToken", "tok_5K2mQ8vR"),
    "ID of the Admin account": ("AdminAccount", "adm-12"),
    "ID of the SuperAdmin account": ("SuperAdminAccount", "sa-2"),
    "ID of the backup": ("Backup", "bak-20250202"),
    "ID of the support bundle": ("DiagnosticsBundle", "diag-8"),
}


def not_found(op):
    params = path_params(op.path)
    if not params:
        return None
    last = params[-1]
    known = OBJECT_TYPES.get(last["description"])
    if known is None:
        return None
    typ, example_id = known
    key = "name" if last["name"] == "name" else "id"
    what = last["description"].split(" of the ", 1)[1]
    return {
        "description": "No %s with this %s" % (what, "name" if key == "name" else "ID"),
        "content": json_content_example(sref("ErrorResponse"), {
            "message": "%s %s does not exist" % (typ, example_id),
            "messageCode": "webrest.object.notFound",
            "messageParams": {"type": typ, key: example_id},
        }),
    }


def json_content_example(schema, example):
    return {"application/json": {"schema": schema, "example": example}}


# ---------------------------------------------------------------------------
# Descriptions

NOTE = {
    "list": "The X-Total-Count header carries the size of the whole "
            "collection, whatever offset and limit select.",
    "D": "With dryRun=true the request is validated and checked against the "
         "current state without persisting anything; the answer is a "
         "DryRunResult and carries X-Dry-Run: true.",
    "M": "Send the ETag of the last read in If-Match. When the object changed "
         "since, the write is refused with 412 (webrest.precondition.failed).",
    "I": "An Idempotency-Key makes a retry safe: a repeated key with the same "
         "body replays the first answer with Idempotency-Replayed: true; the "
         "same key with another body is refused with 409 "
         "(webrest.idempotency.keyReused). Keys are kept for 24 hours.",
    "F": "Automation tokens are refused on this route (403, "
         "webrest.token.routeForbidden): it needs an interactive operator login.",
    "S": "Changes the running service: automation tokens need the "
         "serviceActions scope (403, webrest.token.serviceActionsRequired).",
    "PATCH": "Only the members present in the body are changed; null clears "
             "an optional member.",
    "PUT": "The body replaces the whole object; members left out get their "
           "defaults.",
}


def description(op):
    parts = [frame.EXTRA_DESC.get("%s %s" % (op.method, op.path),
                                   op.summary + ".")]
    if op.resp.startswith("list") and ("limit" in op.query or "offset" in op.query):
        parts.append(NOTE["list"])
    if op.method in ("PATCH", "PUT") and op.body:
        parts.append(NOTE[op.method])
    for f in "DMI":
        if f in op.refs:
            parts.append(NOTE[f])
    if op.access in ("F", "S"):
        parts.append(NOTE[op.access])
    return " ".join(parts)


# ---------------------------------------------------------------------------
# Assembly

PUBLIC = {"/openapi.json", "/health", "/ready", "/version",
          "/auth/sso/providers", "/auth/password/forgot", "/auth/password/reset",
          "/auth/refresh", "/auth/second-factor", "/setup/status",
          "/setup/superadmin"}

ADM_TAG_PERM = {"Users": "Users", "Virtual file systems": "VFS", "Shares": "VFS",
                "Scripts": "Scripts", "Secrets": "Secrets", "Webhooks": "Webhooks",
                "Certificates and keys": "CertsAndKeys", "LDAP": "LDAP",
                "Sessions": "Dashboard", "Backups": "SrvConfig"}


def build_operation(op, opid):
    o = {"tags": [op.tag], "summary": op.summary, "description": description(op),
         "operationId": opid}
    params = path_params(op.path) + [query_param(q, op.path) for q in op.query]
    for f in "DMI":
        if f in op.refs:
            params.append({"$ref": "#/components/parameters/" + REF_PARAM[f]})
    if op.path.endswith("/events/stream"):
        params.append({"name": "Last-Event-ID", "in": "header",
                       "description": "Sequence number of the last event "
                                      "received, to resume after it",
                       "schema": {"type": "string"}})
    if params:
        o["parameters"] = params
    if op.body:
        if op.body.startswith("@"):
            schema = copy.deepcopy(routes.INLINE_BODIES[op.body[1:]])
        else:
            if op.body not in models.M:
                fail("body schema %s of %s %s is not a model", op.body,
                     op.method, op.path)
            schema = sref(op.body)
        o["requestBody"] = {"required": op.body_required,
                            "content": json_content(schema)}
    secured = op.path not in PUBLIC
    responses = success_responses(op)
    responses.update(error_responses(op, secured))
    if op.path == "/openapi.json":
        responses["404"] = {"description": "Publishing of the document is "
                                           "switched off in the global "
                                           "configuration",
                            "content": json_content(sref("ErrorResponse"))}
    o["responses"] = dict(sorted(responses.items()))
    if op.path == "/auth/login":
        o["security"] = [{"basicAuth": []}, {}]
    elif not secured:
        o["security"] = []
    if op.access == "F":
        o["x-torvandel-token-access"] = "forbidden"
    elif op.access == "S":
        o["x-torvandel-token-access"] = "serviceActions"
    perm = ""
    if op.row is not None:
        perm = op.row.perm
    elif plane_of(op.path) == "adm":
        perm = ADM_TAG_PERM.get(op.tag, "")
        if op.tag == "Logging and events":
            perm = "Events" if op.path.endswith("/stream") else "Logging"
    if perm:
        o["x-torvandel-permission"] = perm
    return o


def collect_refs(node, out):
    if isinstance(node, dict):
        r = node.get("$ref")
        if isinstance(r, str) and r.startswith(SCHEMA_REF):
            out.add(r[len(SCHEMA_REF):])
        for v in node.values():
            collect_refs(v, out)
    elif isinstance(node, list):
        for v in node:
            collect_refs(v, out)


def decorate_models():
    for name, ex in examples.EXAMPLES.items():
        if name not in models.M:
            fail("example of unknown model %s", name)
        models.M[name]["example"] = ex
    for name, since in examples.SINCE.items():
        if name not in models.M:
            fail("version of unknown model %s", name)
        models.M[name]["x-torvandel-since"] = since


def build():
    decorate_models()
    ops = read_ops()
    paths = collections.OrderedDict()
    ids = {}
    tool_ids = []
    for op in ops:
        plane = plane_of(op.path)
        opid = operation_id(plane, op.name)
        if opid in ids:
            fail("operationId %s used by %s and %s %s", opid, ids[opid],
                 op.method, op.path)
        ids[opid] = "%s %s" % (op.method, op.path)
        item = paths.setdefault(op.path, {})
        item[op.method.lower()] = build_operation(op, opid)
        if op.row is not None:
            tool_ids.append((op.row, opid))

    # Path items keep their operations in the usual method order and the
    # paths are grouped by plane, then sorted.
    def path_key(p):
        return ({"": 0, "sa": 1, "adm": 2}[plane_of(p)], p)
    ordered = {}
    for p in sorted(paths, key=path_key):
        ordered[p] = {m: paths[p][m] for m in METHODS if m in paths[p]}

    doc = {
        "openapi": "3.0.3",
        "info": frame.INFO,
        "servers": frame.SERVERS,
        "security": [{"bearerJwt": []}, {"automationToken": []}],
        "tags": frame.TAGS,
        "paths": ordered,
        "components": {
            "schemas": models.M,
            "parameters": frame.COMPONENT_PARAMETERS,
            "headers": frame.COMPONENT_HEADERS,
            "responses": frame.COMPONENT_RESPONSES,
            "securitySchemes": frame.SECURITY_SCHEMES,
        },
        "externalDocs": frame.EXTERNAL_DOCS,
    }
    doc["info"]["version"] = VERSION
    check(doc, ops, tool_ids)
    return doc, tool_ids


# ---------------------------------------------------------------------------
# Checks

def check(doc, ops, tool_ids):
    n = collections.Counter()
    for p, item in doc["paths"].items():
        for m, o in item.items():
            n["operations"] += 1
            n[plane_of(p) or "other"] += 1
            for prm in o.get("parameters", []):
                if "$ref" in prm:
                    n["paramRefs"] += 1
            acc = o.get("x-torvandel-token-access")
            if acc:
                n["tokenAccess"] += 1
                n[acc] += 1
    n["paths"] = len(doc["paths"])
    n["schemas"] = len(doc["components"]["schemas"])
    bad = ["%s %d (want %d)" % (k, n[k], v) for k, v in EXPECT.items() if n[k] != v]
    if bad:
        fail("counts off: %s", "; ".join(bad))
    if "/openapi.json" not in doc["paths"]:
        fail("/openapi.json missing")
    if sorted(doc["components"]["parameters"]) != ["DryRun", "IdempotencyKey", "IfMatch"]:
        fail("reusable parameters are not exactly DryRun, IdempotencyKey, IfMatch")

    # Tool rows: route, flags, parameters and bodies.
    tool_refs = 0
    for row, opid in tool_ids:
        o = doc["paths"][row.path][row.method.lower()]
        if o.get("x-torvandel-token-access") == "forbidden":
            fail("tool %s/%s is on a forbidden route", row.plane, row.name)
        want_access = "serviceActions" if row.kind == "service" else None
        if o.get("x-torvandel-token-access") != want_access:
            fail("tool %s/%s: token access %r", row.plane, row.name,
                 o.get("x-torvandel-token-access"))
        refs = [p["$ref"].rsplit("/", 1)[1] for p in o.get("parameters", []) if "$ref" in p]
        want = [REF_PARAM[f] for f in "DMI" if row.has(f)]
        if refs != want:
            fail("tool %s/%s: parameter refs %s, want %s", row.plane, row.name,
                 refs, want)
        tool_refs += len(refs)
        names = [p["name"] for p in o.get("parameters", []) if "$ref" not in p]
        want_names = re.findall(r"\{([^}]+)\}", row.path) + row.query
        if names != want_names:
            fail("tool %s/%s: parameters %s, want %s", row.plane, row.name,
                 names, want_names)
        body = o.get("requestBody")
        if bool(body) != row.has("B"):
            fail("tool %s/%s: body presence", row.plane, row.name)
        if body:
            optional = (row.name in ("renew_acme_certificates",) or
                        (row.plane == "sa" and row.name in (
                            "acknowledge_update_outcome", "cancel_update",
                            "cancel_cluster_update", "check_for_update")))
            if body["required"] == optional:
                fail("tool %s/%s: body required %r", row.plane, row.name,
                     body["required"])
            schema = body["content"]["application/json"]["schema"]
            inline = row.name in INLINE_ROWS
            if inline == ("$ref" in schema):
                fail("tool %s/%s: inline body mismatch", row.plane, row.name)
    if tool_refs != 86:
        fail("tool rows hold %d parameter refs, want 86", tool_refs)

    # Every reference resolves; every schema is used somewhere or is a
    # member of another used schema.
    used = set()
    collect_refs(doc["paths"], used)
    collect_refs(doc["components"], used)
    missing = sorted(u for u in used if u not in doc["components"]["schemas"])
    if missing:
        fail("unresolved schema references: %s", ", ".join(missing))
    unused = sorted(set(doc["components"]["schemas"]) - used)
    if unused:
        fail("schemas nothing refers to: %s", ", ".join(unused))

    # Named schemas the adapter's examples rely on.
    s = doc["components"]["schemas"]
    if s["UpdateCancelRequest"] != {"type": "object", "properties": {
            "force": {"type": "boolean"}, "nodeId": {"type": "string"}}}:
        fail("UpdateCancelRequest changed")
    if "description" in s["SAListItem"] or sorted(s["SAListItem"]["properties"]) != ["ipOrNetwork", "notes"]:
        fail("SAListItem changed")
    if s["SMTPConfig"].get("description") != "host and port are required" or \
            sorted(s["SMTPConfig"]["properties"]) != ["customHelo", "host", "pass",
                                                      "port", "sender", "tlsCliMode",
                                                      "user"]:
        fail("SMTPConfig changed")
    self_ref = [k for k, v in s.items() if SCHEMA_REF + k in json.dumps(v)]
    if not self_ref:
        fail("no self-referencing schema")


INLINE_ROWS = {"create_csr", "complete_csr", "generate_self_signed_certificate",
               "create_node_csr", "complete_node_csr",
               "generate_node_self_signed_certificate"}


# ---------------------------------------------------------------------------

def main():
    doc, tool_ids = build()
    text = json.dumps(doc, indent=2, ensure_ascii=False) + "\n"
    page = reason_codes.render()
    with open(os.path.join(OUT, "openapi.json"), "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(OUT, "reason-codes.md"), "w", encoding="utf-8") as f:
        f.write(page)
    with open(os.path.join(OUT, "tool_operation_ids.tsv"), "w", encoding="utf-8") as f:
        f.write("plane\ttool\tmethod\tpath\toperationId\n")
        for row, opid in sorted(tool_ids, key=lambda t: (t[0].plane != "adm",
                                                         t[0].plane, t[0].name)):
            f.write("\t".join([row.plane, row.name, row.method, row.path, opid]) + "\n")
    print("openapi.json: %d bytes; reason-codes.md: %d bytes" %
          (len(text.encode()), len(page.encode())))


if __name__ == "__main__":
    main()
