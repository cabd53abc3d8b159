#!/usr/bin/env python3
"""Every answer the black-box tests received (logged by their harness into
KORVEL_ANSWER_LOG) follows docs/openrpc.json: a result follows its method's
result schema, an error carries a code and sentence its method documents, a
notification (`$/progress`) follows its params schema, and every
method that answers is in the document. A method the engine does not know
may only be answered -32601.

    answer_log.py DOCUMENT LOG_FOLDER
"""
import collections
import glob
import json
import os
import sys

from openrpc_schemas import Document

METHOD_NOT_FOUND = -32601


def main(path, folder):
    document = Document(path)
    validators = {}
    notifications = {n["name"]: n["params"] for n in document.doc.get("x-notifications", [])}
    faults = collections.Counter()
    examples = {}
    answers = collections.Counter()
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
                    problem = next(iter(document.problems(schema, entry["params"])), None) if schema else None
                    if not schema or problem:
                        fault = "%s: %s" % (name, problem.message[:200] if problem else "not in the document")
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
                        validators[method] = document.validator(document.result_schema(method))
                    problem = next(iter(validators[method].iter_errors(entry["result"])), None)
                    if problem:
                        fault = "%s result at /%s: %s" % (method, "/".join(map(str, problem.path)), problem.message[:200])
                if fault:
                    faults[fault] += 1
                    examples.setdefault(fault, entry)
    for fault, count in faults.most_common():
        print("%s (%d answers), for instance params %s" % (fault, count, json.dumps(examples[fault].get("params"))[:300]))
    print("%d answers of %d methods checked, %d faults" % (sum(answers.values()), len(answers), sum(faults.values())))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
