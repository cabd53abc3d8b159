"""The OpenRPC document and the validators its tests share: the pinned
meta-schemas from the dependency cache, schema lookup by method, and the
comparison of an answer with an example's."""
import json
import math
import os
import re

import jsonschema

# The versions scripts/deps/openrpc.sh fetches, as fetch-npm names their folders.
META_PACKAGES = {
    "openrpc": ("_open-rpc_meta-schema_1.14.9", "openrpcDocument"),
    "jsonschema": ("_json-schema-tools_meta-schema_1.8.0", "jsonSchema"),
}


def load_document(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def meta_schema(deps_dir, which):
    """The schema object an npm meta-schema package exports from index.js."""
    folder, name = META_PACKAGES[which]
    path = os.path.join(deps_dir, folder, "package", "index.js")
    if not os.path.isfile(path):
        raise SystemExit("%s is missing: scripts/install-deps fetches it (scripts/deps/openrpc.sh)" % path)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    match = re.search(r"^exports\." + name + r" = (\{.*\});\s*$", text, re.M)
    if not match:
        raise ValueError("%s holds no exports.%s object" % (path, name))
    return json.loads(match.group(1))


def openrpc_validator(deps_dir):
    document_schema = meta_schema(deps_dir, "openrpc")
    json_schema = meta_schema(deps_dir, "jsonschema")
    store = {}
    for uri in ("https://meta.json-schema.tools", "https://meta.json-schema.tools/"):
        store[uri] = json_schema
    resolver = jsonschema.RefResolver.from_schema(document_schema, store=store)
    return jsonschema.Draft7Validator(document_schema, resolver=resolver)


def closed(value):
    """A copy in which every object schema that lists its properties and
    says nothing of others refuses others: results may gain keys within a
    contract version, yet every key the engine answers today is documented."""
    if isinstance(value, list):
        return [closed(v) for v in value]
    if not isinstance(value, dict):
        return value
    out = {k: closed(v) for k, v in value.items()}
    if "properties" in value and "additionalProperties" not in value \
            and not any(k in value for k in ("oneOf", "anyOf", "allOf")):
        out["additionalProperties"] = False
    return out


class Document:
    def __init__(self, path):
        self.doc = load_document(path)
        self.methods = {m["name"]: m for m in self.doc["methods"]}
        self.resolver = jsonschema.RefResolver.from_schema(self.doc)
        self.closed_doc = closed(self.doc)
        self.closed_resolver = jsonschema.RefResolver.from_schema(self.closed_doc)
        self._sentences = {}

    def validator(self, schema):
        return jsonschema.Draft7Validator(schema, resolver=self.resolver)

    def answer_validator(self, schema):
        """For what the engine sends: results and notifications, every key documented."""
        return jsonschema.Draft7Validator(closed(schema), resolver=self.closed_resolver)

    def result_schema(self, method):
        return self.methods[method]["result"]["schema"]

    def params_problems(self, method, params):
        """Where params differ from the method's params schema."""
        return sorted(self.validator(self.params_schema(method)).iter_errors(params), key=lambda e: list(e.path))

    def answer_problems(self, schema, value):
        return sorted(self.answer_validator(schema).iter_errors(value), key=lambda e: list(e.path))

    def params_schema(self, method):
        """The schema of the whole params object: x-params, else one made
        from the by-name params in their order."""
        m = self.methods[method]
        if "x-params" in m:
            return m["x-params"]
        params = [self.resolve(p) for p in m["params"]]
        return {"type": "object", "properties": {p["name"]: p["schema"] for p in params},
                "required": [p["name"] for p in params if p.get("required")]}

    def error_codes(self, method):
        return {e["code"] for e in self.methods[method]["errors"]}

    def documents_error(self, method, error):
        """Whether the method lists this code with a sentence that reads as
        this message; an internal error's description is free text."""
        if error["code"] == INTERNAL_ERROR:
            return error["code"] in self.error_codes(method)
        if method not in self._sentences:
            self._sentences[method] = [(e["code"], sentence_pattern(e["message"])) for e in self.methods[method]["errors"]]
        return any(code == error["code"] and pattern.match(error["message"]) for code, pattern in self._sentences[method])

    def resolve(self, schema):
        while "$ref" in schema:
            _, schema = self.resolver.resolve(schema["$ref"])
        return schema

    def problems(self, schema, value):
        return sorted(self.validator(schema).iter_errors(value), key=lambda e: list(e.path))


INTERNAL_ERROR = -32603


def sentence_pattern(message):
    """A documented sentence as a pattern: each <…> stands for any text."""
    parts = re.split(r"<[^<>]*>", message)
    return re.compile("^" + ".*".join(re.escape(p) for p in parts) + "$", re.S)


def params_of(pairing):
    return {p["name"]: p["value"] for p in pairing["params"]}


def substituted(value, names):
    """The value with every placeholder ("$VIDEO", …) in its strings replaced."""
    if isinstance(value, str):
        for key in sorted(names, key=len, reverse=True):
            value = value.replace(key, names[key])
        return value
    if isinstance(value, list):
        return [substituted(v, names) for v in value]
    if isinstance(value, dict):
        return {k: substituted(v, names) for k, v in value.items()}
    return value


def pointer_matches(pattern, path):
    parts = pattern.split("/")[1:]
    return len(parts) == len(path) and all(p == "*" or p == str(q) for p, q in zip(parts, path))


def differences(expected, got, inexact, path=()):
    """Where got differs from expected, leaving out the inexact pointers;
    numbers that are not integers agree to one part in 10^9."""
    if any(pointer_matches(p, list(path)) for p in inexact):
        return []
    where = "/" + "/".join(str(p) for p in path)
    if isinstance(expected, dict) and isinstance(got, dict):
        out = []
        for key in sorted(set(expected) | set(got)):
            if key not in got:
                out.append("%s/%s is missing" % (where.rstrip("/"), key))
            elif key not in expected:
                out.append("%s/%s is not in the example" % (where.rstrip("/"), key))
            else:
                out += differences(expected[key], got[key], inexact, path + (key,))
        return out
    if isinstance(expected, list) and isinstance(got, list):
        if len(expected) != len(got):
            return ["%s has %d elements, the example %d" % (where, len(got), len(expected))]
        out = []
        for i, (e, g) in enumerate(zip(expected, got)):
            out += differences(e, g, inexact, path + (i,))
        return out
    numbers = (int, float)
    if isinstance(expected, numbers) and isinstance(got, numbers) and not isinstance(expected, bool) \
            and not isinstance(got, bool) and (isinstance(expected, float) or isinstance(got, float)):
        if math.isclose(expected, got, rel_tol=1e-9, abs_tol=1e-9):
            return []
    elif expected == got and type(expected) is type(got):
        return []
    return ["%s is %s, the example says %s" % (where, json.dumps(got), json.dumps(expected))]


def resolve_pointer(value, pointer):
    for part in pointer.split("/")[1:]:
        value = value[int(part)] if isinstance(value, list) else value[part]
    return value
