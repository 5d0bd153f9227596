"""Small constructors for JSON Schema fragments, so that the models read
like a table instead of nested dictionaries."""

REF = "#/components/schemas/"


def _put(d, **kw):
    for k, v in kw.items():
        if v is None:
            continue
        key = {"min": "minimum", "max": "maximum", "minLen": "minLength",
               "maxLen": "maxLength", "ro": "readOnly", "wo": "writeOnly",
               "ex": "example", "minI": "minItems", "maxI": "maxItems",
               "uniq": "uniqueItems", "fmt": "format"}.get(k, k)
        d[key] = v
    return d


def Str(desc=None, fmt=None, enum=None, **kw):
    d = {"type": "string"}
    if fmt:
        d["format"] = fmt
    if enum:
        d["enum"] = list(enum)
    if desc:
        d["description"] = desc
    return _put(d, **kw)


def Enum(values, desc=None, **kw):
    return Str(desc, enum=values, **kw)


def Id(desc="Unique ID of the object, assigned by the server", **kw):
    kw.setdefault("ro", True)
    kw.setdefault("ex", "b3f1c0de9a2e4d1f")
    return Str(desc, **kw)


def Time(desc=None, **kw):
    return Str(desc, fmt="date-time", **kw)


def RoTime(desc=None, **kw):
    kw.setdefault("ro", True)
    return Str(desc, fmt="date-time", **kw)


def Int(desc=None, min=None, max=None, fmt=None, **kw):
    d = {"type": "integer"}
    if fmt:
        d["format"] = fmt
    if desc:
        d["description"] = desc
    return _put(d, min=min, max=max, **kw)


def Long(desc=None, min=None, max=None, **kw):
    return Int(desc, min, max, fmt="int64", **kw)


def Num(desc=None, min=None, max=None, fmt="double", **kw):
    d = {"type": "number", "format": fmt}
    if desc:
        d["description"] = desc
    return _put(d, min=min, max=max, **kw)


def Bool(desc=None, default=None, **kw):
    d = {"type": "boolean"}
    if desc:
        d["description"] = desc
    return _put(d, default=default, **kw)


def Ref(name, desc=None):
    d = {"$ref": REF + name}
    if desc:
        d["description"] = desc
    return d


def Arr(items, desc=None, **kw):
    if isinstance(items, str):
        items = Ref(items)
    d = {"type": "array", "items": items}
    if desc:
        d["description"] = desc
    return _put(d, **kw)


def Strs(desc=None, **kw):
    return Arr({"type": "string"}, desc, **kw)


def Map(values, desc=None, **kw):
    if isinstance(values, str):
        values = Ref(values)
    d = {"type": "object", "additionalProperties": values}
    if desc:
        d["description"] = desc
    return _put(d, **kw)


def Obj(props, desc=None, req=None, **kw):
    d = {"type": "object"}
    if desc:
        d["description"] = desc
    if req:
        d["required"] = list(req)
    d["properties"] = props
    return _put(d, **kw)
