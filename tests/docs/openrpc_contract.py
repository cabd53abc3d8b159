#!/usr/bin/env python3
"""The params schemas of docs/openrpc.json hold the engine to its contract.
For every required key the schemas name inside each example's params (the
plan included), the example without that key is refused with -32602
"Params do not match the contract: missing <path>"; for every enum met on
the way, each documented value is taken and an undocumented one refused at
its path.

    openrpc_contract.py DOCUMENT ENGINE LIBRARY WORKDIR
"""
import copy
import json
import sys

from doc_session import Session
from openrpc_schemas import Document, params_of, substituted

PREFIX = "Params do not match the contract: "
STRANGER = "not_a_documented_value"


def position(key):
    return "Index %d" % key if isinstance(key, int) else key


def walk(document, schema, value, path, found):
    """Appends ("required", path, key) and ("enum", path, values) for the
    schema's demands on value; path is a list of keys and array indexes."""
    schema = document.resolve(schema)
    for part in schema.get("allOf", []):
        walk(document, part, value, path, found)
    for choice in ("anyOf", "oneOf"):
        if choice in schema:
            for branch in schema[choice]:
                if value is not None and not document.problems(branch, value):
                    walk(document, branch, value, path, found)
    if "enum" in schema and isinstance(value, str):
        found.append(("enum", tuple(path), tuple(v for v in schema["enum"] if isinstance(v, str))))
    if isinstance(value, dict):
        properties = schema.get("properties", {})
        for key in properties:
            if key in value:
                found.append(("required" if key in schema.get("required", []) else "optional", tuple(path), key))
        for key, v in value.items():
            if key in properties:
                walk(document, properties[key], v, path + [key], found)
            elif isinstance(schema.get("additionalProperties"), dict):
                walk(document, schema["additionalProperties"], v, path + [key], found)
    if isinstance(value, list) and isinstance(schema.get("items"), dict):
        for i, v in enumerate(value):
            walk(document, schema["items"], v, path + [i], found)


def at(value, path):
    for key in path:
        value = value[key]
    return value


def dotted(path):
    return ".".join(position(k) for k in path)


def cases(document, method, params):
    """(params to send, what the answer must show, label) for one example."""
    name = method["name"]
    found = []
    walk(document, document.params_schema(name), params, [], found)
    # A few methods read their params by hand and word the missing key themselves.
    missing = method.get("x-missing-key-message")
    record = document.resolve(document.params_schema(name))
    order = list(record["properties"])
    seen = set()
    for kind, path, detail in found:
        if (kind, path, detail) in seen or (kind == "optional" and ("required", path, detail) in found):
            continue
        seen.add((kind, path, detail))
        if kind in ("required", "optional"):
            sent = copy.deepcopy(params)
            del at(sent, path)[detail]
            message = missing or PREFIX + "missing " + dotted(path) + "." + detail
            yield sent, ("refused" if kind == "required" else "not-refused", message), \
                "without %s.%s" % (dotted(path), detail)
            continue
        # A required top-level key read after the enum, left out, makes the
        # engine stop reading there, so a value it takes costs no work.
        later = [k for k in order[order.index(path[0]) + 1:] if k in record.get("required", []) and k in params]
        for v in detail:
            sent = copy.deepcopy(params)
            at(sent, path[:-1])[path[-1]] = v
            if later:
                del sent[later[-1]]
            yield sent, ("taken", PREFIX + dotted(path) + ": "), "%s = %s" % (dotted(path), v)
        sent = copy.deepcopy(params)
        at(sent, path[:-1])[path[-1]] = STRANGER
        yield sent, ("refused-at", PREFIX + dotted(path) + ": "), "%s = %s" % (dotted(path), STRANGER)


def verdict(expect, answer):
    kind, text = expect
    error = answer.get("error")
    if kind == "refused":
        if error and error["code"] == -32602 and error["message"] == text:
            return None
    elif kind == "refused-at":
        if error and error["code"] == -32602 and error["message"].startswith(text):
            return None
    elif kind == "not-refused":
        if not (error and error["message"] == text):
            return None
    elif kind == "taken":
        if not (error and error["code"] == -32602 and error["message"].startswith(text)):
            return None
    return "answered %s" % json.dumps(error if error else answer.get("result"))[:300]


def main(path, engine, library, work):
    document = Document(path)
    session = Session(engine, library, work)
    faults = []
    count = 0
    try:
        pending = []
        for name, method in document.methods.items():
            for pairing in method["examples"]:
                params = substituted(params_of(pairing), session.names)
                for problem in document.problems(document.params_schema(name), params):
                    faults.append("%s, example %r: params %s: %s" % (name, pairing["name"], "/".join(map(str, problem.path)), problem.message))
                # The bound placeholders of other examples don't matter here:
                # every case is refused or taken before a key is looked up.
                for sent, expect, label in cases(document, method, params):
                    target = session.engine_for(method)
                    label = "%s, example %r, %s" % (name, pairing["name"], label)
                    count += 1
                    if target is session.process():
                        pending.append((target.send(name, sent), expect, label))
                    else:
                        problem = verdict(expect, target.call(name, sent))
                        if problem:
                            faults.append("%s: %s" % (label, problem))
        for ident, expect, label in pending:
            problem = verdict(expect, session.process().answer(ident))
            if problem:
                faults.append("%s: %s" % (label, problem))
    finally:
        session.close()
    for fault in faults:
        print(fault)
    print("%d cases, %d faults" % (count, len(faults)))
    return 1 if faults or not count else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
