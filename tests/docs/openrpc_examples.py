#!/usr/bin/env python3
"""Every Example Pairing of docs/openrpc.json, sent to the real engine:
the answer is a result, follows the method's result schema and equals the
example's result except at the pointers the pairing lists in x-inexact;
every method the process or the library serves is in the document.

    openrpc_examples.py DOCUMENT ENGINE LIBRARY WORKDIR
"""
import json
import sys

from doc_session import Session
from openrpc_schemas import Document, differences, params_of, resolve_pointer, substituted


def main(path, engine, library, work):
    document = Document(path)
    session = Session(engine, library, work)
    faults = []
    sent = 0
    try:
        for name, method in document.methods.items():
            for pairing in method["examples"]:
                label = "%s, example %r" % (name, pairing["name"])
                params = substituted(params_of(pairing), session.names)
                answer = session.engine_for(method).call(name, params)
                sent += 1
                if "error" in answer:
                    faults.append("%s: answered %s" % (label, json.dumps(answer["error"])))
                    continue
                result = answer["result"]
                for problem in document.answer_problems(document.result_schema(name), result):
                    faults.append("%s: result %s: %s" % (label, "/".join(map(str, problem.path)), problem.message))
                for placeholder, pointer in pairing.get("x-bind", {}).items():
                    session.names[placeholder] = resolve_pointer(result, pointer)
                expected = substituted(pairing["result"]["value"], session.names)
                for d in differences(expected, result, pairing.get("x-inexact", [])):
                    faults.append("%s: %s" % (label, d))
        # Every method either engine serves is documented.
        served = set()
        for engine in (session.process(), session.in_process()):
            hello = engine.call("engine.hello", {"contractVersion": document.doc["info"]["x-contract-version"]})
            served.update(hello.get("result", {}).get("capabilities", []))
        for name in sorted(served - set(document.methods)):
            faults.append("%s is served, and it is not in the document" % name)
    finally:
        session.close()
    for fault in faults:
        print(fault)
    print("%d examples sent, %d faults" % (sent, len(faults)))
    return 1 if faults or not sent else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
