#!/usr/bin/env python3
"""docs/openrpc.json is an OpenRPC document by the pinned meta-schema, its
schemas are draft-07 schemas whose references all resolve, and every
method carries by-name params, a result, its errors and an example; every
example's params and result follow their schemas as written; no error
sentence carries a note of its own; the progress units protocol.md writes
down are the document's.

    openrpc_document.py DOCUMENT DEPS_DIR
"""
import os
import re
import sys

import jsonschema

from openrpc_schemas import Document, openrpc_validator, params_of


def references(value, found):
    if isinstance(value, dict):
        if isinstance(value.get("$ref"), str):
            found.add(value["$ref"])
        for v in value.values():
            references(v, found)
    elif isinstance(value, list):
        for v in value:
            references(v, found)
    return found


def objects_with_required(value, path):
    if isinstance(value, dict):
        if isinstance(value.get("required"), list) and "properties" in value:
            yield path, value
        for k, v in value.items():
            yield from objects_with_required(v, path + "/" + k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            yield from objects_with_required(v, "%s/%d" % (path, i))


def progress_table(protocol):
    """(method, kind or None, unit) for each row of the progress table of protocol.md."""
    with open(protocol, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 3 or not cells[0].startswith("`"):
                continue
            method = re.match(r"`([^`]+)`", cells[0]).group(1)
            unit = re.search(r'"([a-z]+)"', cells[2])
            if not unit:
                continue
            kinds = re.findall(r'"([a-z_]+)"', cells[0]) or [None]
            for kind in kinds:
                yield method, kind, unit.group(1)


def progress_faults(document, protocol):
    """The units protocol.md writes down are the document's x-progress-unit."""
    faults = []
    written = {}
    for method, kind, unit in progress_table(protocol):
        written[(method, kind)] = unit
    for name, method in document.methods.items():
        units = method.get("x-progress-unit")
        given = units.items() if isinstance(units, dict) else [(None, units)] if units else []
        for kind, unit in given:
            if written.get((name, kind)) != unit:
                faults.append("%s%s counts %s in the document, %s in protocol.md" % (
                    name, " " + kind if kind else "", unit, written.get((name, kind))))
    for (name, kind), unit in written.items():
        if name in document.methods and "x-progress-unit" not in document.methods[name]:
            continue
        if name not in document.methods:
            faults.append("protocol.md gives the progress of %s, which the document lacks" % name)
    return faults


def main(path, deps):
    protocol = os.path.join(os.path.dirname(path), "protocol.md")
    faults = []
    document = Document(path)
    doc = document.doc
    for error in openrpc_validator(deps).iter_errors(doc):
        where = "/".join(map(str, error.absolute_path)) or "(root)"
        faults.append("meta-schema: at %s: %s" % (where, error.message[:160]))

    for name, schema in doc["components"]["schemas"].items():
        try:
            jsonschema.Draft7Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            faults.append("schema %s: %s" % (name, e.message))
    for path, schema in objects_with_required(doc["components"]["schemas"], "components/schemas"):
        unknown = [k for k in schema["required"] if k not in schema.get("properties", {})]
        if unknown:
            faults.append("%s requires %s, which it does not describe" % (path, unknown))
    for ref in sorted(references(doc, set())):
        try:
            document.resolver.resolve(ref)
        except jsonschema.RefResolutionError:
            faults.append("reference %s does not resolve" % ref)

    for name, method in document.methods.items():
        if method.get("paramStructure") != "by-name":
            faults.append("%s: params are not by-name" % name)
        if not method.get("errors"):
            faults.append("%s: no errors" % name)
        if not method.get("examples"):
            faults.append("%s: no example" % name)
        # A note in the sentence would keep the pattern from matching the
        # message; notes go in the method's description.
        for error in method.get("errors", []):
            if re.search(r" \([^()<>]*\)\.?$", error["message"]):
                faults.append("%s: the sentence %r carries a note" % (name, error["message"]))
        record = document.resolve(document.params_schema(name))
        declared = {p["name"]: p for p in (document.resolve(p) for p in method["params"])}
        if set(declared) != set(record["properties"]):
            faults.append("%s: params %s differ from its record's keys %s" % (name, sorted(declared), sorted(record["properties"])))
        for key, p in declared.items():
            if p.get("required", False) != (key in record.get("required", [])):
                faults.append("%s: param %s is required in one place only" % (name, key))
        for pairing in method.get("examples", []):
            unknown = set(params_of(pairing)) - set(declared)
            if unknown:
                faults.append("%s, example %r: params %s are not declared" % (name, pairing["name"], sorted(unknown)))
            # As written, placeholders and all: a client's schema check reads them so.
            for problem in document.params_problems(name, params_of(pairing)):
                faults.append("%s, example %r: params at /%s: %s" % (
                    name, pairing["name"], "/".join(map(str, problem.path)), problem.message[:160]))
            for problem in document.answer_problems(document.result_schema(name), pairing["result"]["value"]):
                faults.append("%s, example %r: result at /%s: %s" % (
                    name, pairing["name"], "/".join(map(str, problem.path)), problem.message[:160]))
    if os.path.isfile(protocol):
        faults += progress_faults(document, protocol)
    for fault in faults:
        print(fault)
    print("%d methods, %d schemas, %d faults" % (len(document.methods), len(doc["components"]["schemas"]), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
