#!/usr/bin/env python3
"""docs/openrpc.json as @open-rpc/test-coverage reads it: the tool's examples
rule pairs each example's params with the method's params by position, sends
them over the engine's standard input and output (tests/docs/test-coverage
/run.js) and holds each answer to the example's result, or else to the
method's result schema. The examples' placeholders are filled first, as the
other document tests fill them, and the window keys the examples bind are
taken from the engine's answers; methods served only in process are left
out, the tool having no way to reach them.

The tool and the packages it needs beside the typed-client tools are the
pinned tarballs of scripts/deps/openrpc.sh, copied into a node_modules
folder here.

    openrpc_coverage.py SOURCE-TREE ENGINE DEPS-DIR WORK-FOLDER [NODE]
"""
import json
import os
import re
import shutil
import subprocess
import sys

from doc_session import Session
from openrpc_schemas import Document, params_of, resolve_pointer, substituted
from typed_client import node_modules, tools

HERE = os.path.dirname(os.path.abspath(__file__))


def coverage_packages(root):
    with open(os.path.join(root, "scripts", "deps", "openrpc.sh"), encoding="utf-8") as f:
        listed = re.search(r"<<'COVERAGE'\n(.*?)\nCOVERAGE\n", f.read(), re.S)
    if not listed:
        raise SystemExit("scripts/deps/openrpc.sh lists no test-coverage packages")
    return [line.split()[0] for line in listed.group(1).splitlines() if line.strip()]


def add_coverage(root, deps, modules):
    """The tool beside the typed-client tools; a package those hold in
    another version goes in the tool's own node_modules."""
    held = {p.rsplit("@", 1)[0] for p in tools(deps)}
    tool = os.path.join(modules, "@open-rpc", "test-coverage")
    for package in coverage_packages(root):
        name = package.rsplit("@", 1)[0]
        cached = os.path.join(deps, re.sub(r"[/@]", "_", package))
        if not os.path.isfile(os.path.join(cached, ".verified")):
            raise SystemExit("%s is missing: scripts/install-deps fetches it (scripts/deps/openrpc.sh)" % cached)
        unpacked = [d for d in os.listdir(cached) if os.path.isfile(os.path.join(cached, d, "package.json"))]
        place = os.path.join(tool, "node_modules", name) if name in held else os.path.join(modules, name)
        shutil.copytree(os.path.join(cached, unpacked[0]), place, symlinks=False)


def filled_document(path, session):
    """The document with its examples' placeholders filled, the bound ones
    from the answers of the examples that bind them."""
    document = Document(path)
    doc = json.loads(json.dumps(document.doc))
    for method in doc["methods"]:
        for pairing in method["examples"]:
            if pairing.get("x-bind") and not method.get("x-in-process"):
                answer = session.process().call(method["name"], substituted(params_of(pairing), session.names))
                for placeholder, pointer in pairing["x-bind"].items():
                    session.names[placeholder] = resolve_pointer(answer["result"], pointer)
    for method in doc["methods"]:
        for pairing in method["examples"]:
            for param in pairing["params"]:
                param["value"] = substituted(param["value"], session.names)
            pairing["result"]["value"] = substituted(pairing["result"]["value"], session.names)
    return doc


def main(root, engine, deps, work, node="node"):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    modules = node_modules(root, deps, work)
    add_coverage(root, deps, modules)
    for name in ("run.js", "unused-faker.js"):
        shutil.copy(os.path.join(HERE, "test-coverage", name), work)
    document = os.path.join(root, "docs", "openrpc.json")
    session = Session(engine, None, os.path.join(work, "session"))
    try:
        doc = filled_document(document, session)
    finally:
        session.close()
    filled = os.path.join(work, "openrpc.json")
    with open(filled, "w", encoding="utf-8") as f:
        json.dump(doc, f)
    in_process = ",".join(m["name"] for m in doc["methods"] if m.get("x-in-process"))
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", GGML_NO_BACKTRACE="1",
               KORVEL_MODELS_URL="http://127.0.0.1:9/v1/models")
    done = subprocess.run([node, "run.js", filled, os.path.abspath(engine), os.path.join(work, "cache"), os.path.join(work, "models"),
                           in_process], cwd=work, capture_output=True, text=True, timeout=600, env=env)
    print(done.stdout + done.stderr, end="")
    examples = sum(len(m["examples"]) for m in doc["methods"] if not m.get("x-in-process"))
    if done.returncode != 0 or not re.search(r"^%d passed, 0 failed$" % examples, done.stdout, re.M):
        print("the tool's examples rule did not pass every one of the %d examples" % examples)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
