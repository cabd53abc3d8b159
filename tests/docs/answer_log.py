#!/usr/bin/env python3
"""Every answer the black-box tests received (logged by their harness into
KORVEL_ANSWER_LOG) follows docs/openrpc.json: a result follows its method's
result schema, an error carries a code and sentence its method documents, a
notification (`$/progress`) follows its params schema and counts in the unit
the document gives for its request, and every method that answers is in the
document. A method the engine does not know may only be answered -32601.
The params of every request that the engine answered with a result follow
the method's params schema: the tests' requests are a corpus of real ones.

    answer_log.py DOCUMENT LOG_FOLDER
"""
import collections
import glob
import json
import os
import sys

from openrpc_schemas import Document

METHOD_NOT_FOUND = -32601


def documented_unit(document, request):
    """The unit the document gives for the progress of a request, or None."""
    method = document.methods.get(request.get("method"))
    units = method.get("x-progress-unit") if method else None
    if isinstance(units, dict):
        return units.get(request.get("kind"))
    return units


def main(path, folder):
    document = Document(path)
    validators = {}
    notifications = {n["name"]: n["params"] for n in document.doc.get("x-notifications", [])}
    faults = collections.Counter()
    examples = {}
    answers = collections.Counter()
    requests = 0
    for name in sorted(glob.glob(os.path.join(folder, "answers-*.jsonl"))):
        with open(name, encoding="utf-8") as f:
            for line in f:
                if not line.strip():
                    continue
                entry = json.loads(line)
                if "notification" in entry:
                    name = entry["notification"]
                    answers[name] += 1
                    schema = notifications.get(name)
                    problem = next(iter(document.answer_problems(schema, entry["params"])), None) if schema else None
                    fault = None
                    if not schema or problem:
                        fault = "%s: %s" % (name, problem.message[:200] if problem else "not in the document")
                    elif "request" in entry:
                        unit = documented_unit(document, entry["request"])
                        if unit and entry["params"].get("unit") != unit:
                            fault = "%s of %s%s counts %s, the document says %s" % (
                                name, entry["request"]["method"],
                                " " + entry["request"]["kind"] if entry["request"].get("kind") else "",
                                entry["params"].get("unit"), unit)
                    if fault:
                        faults[fault] += 1
                        examples.setdefault(fault, entry)
                    continue
                method = entry["method"]
                answers[method] += 1
                fault = None
                if method not in document.methods:
                    if "error" not in entry or entry["error"]["code"] != METHOD_NOT_FOUND:
                        fault = "%s answers, and it is not in the document" % method
                elif "error" in entry:
                    if not document.documents_error(method, entry["error"]):
                        fault = "%s answered %d \"%s\", which it does not document" % (
                            method, entry["error"]["code"], entry["error"]["message"][:160])
                else:
                    if method not in validators:
                        validators[method] = document.answer_validator(document.result_schema(method))
                    problem = next(iter(validators[method].iter_errors(entry["result"])), None)
                    if problem:
                        fault = "%s result at /%s: %s" % (method, "/".join(map(str, problem.path)), problem.message[:200])
                    elif isinstance(entry.get("params"), dict):
                        requests += 1
                        problem = next(iter(document.params_problems(method, entry["params"])), None)
                        if problem:
                            fault = "%s params at /%s: %s" % (method, "/".join(map(str, problem.path)), problem.message[:200])
                if fault:
                    faults[fault] += 1
                    examples.setdefault(fault, entry)
    for fault, count in faults.most_common():
        print("%s (%d answers), for instance params %s" % (fault, count, json.dumps(examples[fault].get("params"))[:300]))
    print("%d answers of %d methods checked, the params of %d requests, %d faults" % (
        sum(answers.values()), len(answers), requests, sum(faults.values())))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
