#!/usr/bin/env python3
"""The params schemas of docs/openrpc.json hold the engine to its contract.
For every required key the schemas name inside each example's params (the
plan included), the example without that key is refused with -32602
"Params do not match the contract: missing <path>"; an optional key left
out is not refused; for every enum met on the way, each documented value is
taken and an undocumented one refused at its path.

Marks the document may carry: x-missing-key-message on a method (it reads
its params by hand and words a missing key itself), x-missing-message on a
property (the sentence a missing key answers), x-contract-root on a schema
(the value is read apart from the params, so paths inside it start there),
x-refused-with on an enum (the engine reads any string and refuses one the
enum lacks with this sentence, so the stranger is refused with it).

    openrpc_contract.py DOCUMENT ENGINE LIBRARY WORKDIR
"""
import copy
import json
import sys

from doc_session import Session
from openrpc_schemas import Document, params_of, sentence_pattern, substituted

PREFIX = "Params do not match the contract: "
STRANGER = "not_a_documented_value"


class Demand:
    """One thing the schemas ask of an example: a key that must be there or
    may be left out, or an enum's values. `where` is the place in the
    params; `named` the path the engine names it by."""

    def __init__(self, kind, where, named, detail, message=None):
        self.kind, self.where, self.named, self.detail, self.message = kind, where, named, detail, message

    def key(self):
        return (self.kind, self.where, self.detail)


def walk(document, schema, value, where, named, found):
    if schema.get("x-contract-root"):
        named = ()
    schema_here = document.resolve(schema)
    if schema_here.get("x-contract-root"):
        named = ()
    for part in schema_here.get("allOf", []):
        walk(document, part, value, where, named, found)
    for choice in ("anyOf", "oneOf"):
        for branch in schema_here.get(choice, []):
            if value is not None and not document.problems(branch, value):
                walk(document, branch, value, where, named, found)
    if "enum" in schema_here and isinstance(value, str):
        if "x-refused-with" in schema_here:
            found.append(Demand("refused-with", where, named, schema_here["x-refused-with"]))
        else:
            found.append(Demand("enum", where, named, tuple(v for v in schema_here["enum"] if isinstance(v, str))))
    if isinstance(value, dict):
        properties = schema_here.get("properties", {})
        required = schema_here.get("required", [])
        for key, v in value.items():
            if key in properties:
                found.append(Demand("required" if key in required else "optional", where, named, key,
                                    properties[key].get("x-missing-message")))
                walk(document, properties[key], v, where + (key,), named + (key,), found)
            elif isinstance(schema_here.get("additionalProperties"), dict):
                walk(document, schema_here["additionalProperties"], v, where + (key,), named + (key,), found)
    if isinstance(value, list) and isinstance(schema_here.get("items"), dict):
        for i, v in enumerate(value):
            walk(document, schema_here["items"], v, where + (i,), named + (i,), found)


def at(value, where):
    for key in where:
        value = value[key]
    return value


def dotted(named):
    return ".".join("Index %d" % k if isinstance(k, int) else k for k in named)


def cases(document, method, params):
    """(params to send, what the answer must show, label) for one example."""
    name = method["name"]
    found = []
    walk(document, document.params_schema(name), params, (), (), found)
    record = document.resolve(document.params_schema(name))
    order = list(record["properties"])
    required_here = {d.key()[1:] for d in found if d.kind == "required"}
    seen = set()
    for d in found:
        if d.key() in seen or (d.kind == "optional" and d.key()[1:] in required_here):
            continue
        seen.add(d.key())
        label_path = dotted(d.where)
        if d.kind in ("required", "optional"):
            sent = copy.deepcopy(params)
            del at(sent, d.where)[d.detail]
            message = d.message or method.get("x-missing-key-message") or \
                PREFIX + "missing " + dotted(d.named) + "." + d.detail
            yield sent, ("refused" if d.kind == "required" else "not-refused", message), \
                "without %s.%s" % (label_path, d.detail)
            continue
        if d.kind == "refused-with":
            # Read as any string; the documented values are the examples' work.
            sent = copy.deepcopy(params)
            at(sent, d.where[:-1])[d.where[-1]] = STRANGER
            yield sent, ("refused-like", d.detail), "%s = %s" % (label_path, STRANGER)
            continue
        # A required top-level key read after the enum, left out, makes the
        # engine stop reading there, so a value it takes costs no work.
        later = [k for k in order[order.index(d.where[0]) + 1:] if k in record.get("required", []) and k in params]
        refused_at = PREFIX + dotted(d.named) + ": "
        for v in d.detail:
            sent = copy.deepcopy(params)
            at(sent, d.where[:-1])[d.where[-1]] = v
            if later:
                del sent[later[-1]]
            yield sent, ("taken", refused_at), "%s = %s" % (label_path, v)
        sent = copy.deepcopy(params)
        at(sent, d.where[:-1])[d.where[-1]] = STRANGER
        yield sent, ("refused-at", refused_at), "%s = %s" % (label_path, STRANGER)


def verdict(expect, answer):
    kind, text = expect
    error = answer.get("error")
    if kind == "refused":
        if error and error["code"] == -32602 and error["message"] == text:
            return None
    elif kind == "refused-at":
        if error and error["code"] == -32602 and error["message"].startswith(text):
            return None
    elif kind == "refused-like":
        if error and error["code"] == -32602 and sentence_pattern(text).match(error["message"]):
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
                # Placeholders bound by other examples don't matter here:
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
