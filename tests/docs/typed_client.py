#!/usr/bin/env python3
"""docs/openrpc.json as a TypeScript team uses it: @open-rpc/typings (which
loads the document with @open-rpc/schema-utils-js) generates its types, each
schema under its title; tsc type-checks a small client that builds the
larger plan of docs/plan.md with them, and refuses a plan with a misspelt
key; the client then sends the plan to the engine, which answers it. The
plan the client sent is the one docs/plan.md shows, and every request it
sent follows the params schemas.

The tools are the pinned tarballs scripts/deps/openrpc.sh fetches into the
dependency cache; they are copied into a node_modules folder here.

    typed_client.py SOURCE-TREE ENGINE DEPS-DIR WORK-FOLDER [NODE]
"""
import json
import os
import re
import shutil
import subprocess
import sys

from markdown_examples import Placeholders, blocks, make_media
from openrpc_schemas import Document

HERE = os.path.dirname(os.path.abspath(__file__))


def tools(deps):
    """The NAME@VERSION of every tool package scripts/deps/openrpc.sh pins,
    as it wrote them down once each was fetched."""
    listed = os.path.join(deps, "openrpc-tools.list")
    if not os.path.isfile(listed):
        raise SystemExit("%s is missing: scripts/install-deps writes it (scripts/deps/openrpc.sh)" % listed)
    with open(listed, encoding="utf-8") as f:
        return [line.strip() for line in f if line.strip()]


def node_modules(root, deps, work):
    """Copies each pinned package out of the cache: nothing here points into it."""
    modules = os.path.join(work, "node_modules")
    for package in tools(deps):
        name = package.rsplit("@", 1)[0]
        cached = os.path.join(deps, re.sub(r"[/@]", "_", package))
        if not os.path.isfile(os.path.join(cached, ".verified")):
            raise SystemExit("%s is missing: scripts/install-deps fetches it (scripts/deps/openrpc.sh)" % cached)
        unpacked = [d for d in os.listdir(cached) if os.path.isfile(os.path.join(cached, d, "package.json"))]
        shutil.copytree(os.path.join(cached, unpacked[0]), os.path.join(modules, name), symlinks=False)
    return modules


def reached(doc, values):
    """The component schemas the values refer to, directly or through others:
    those a generator makes types of (records only x-params names are not)."""
    schemas = doc["components"]["schemas"]
    found, todo = set(), list(values)
    while todo:
        value = todo.pop()
        if isinstance(value, dict):
            ref = value.get("$ref")
            if isinstance(ref, str) and ref.startswith("#/components/schemas/"):
                name = ref.rsplit("/", 1)[1]
                if name not in found:
                    found.add(name)
                    todo.append(schemas[name])
            todo.extend(value.values())
        elif isinstance(value, list):
            todo.extend(value)
    return found


def run(command, work):
    done = subprocess.run(command, cwd=work, capture_output=True, text=True, timeout=600)
    return done.returncode, done.stdout + done.stderr


def plan_md(root, given):
    """The larger plan and its sources as docs/plan.md shows them, placeholders filled."""
    placeholders = Placeholders(given)
    found = {}
    for start, info, body in blocks(os.path.join(root, "docs", "plan.md")):
        if info and info[0] in ("$FULL", "$FULL_SOURCES"):
            found[info[0]] = placeholders.fill(json.loads("\n".join(body)), "plan.md:%d" % start)
    return found["$FULL"], found["$FULL_SOURCES"]


def main(root, engine, deps, work, node="node"):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    node_modules(root, deps, work)
    document = os.path.join(root, "docs", "openrpc.json")
    faults = []

    status, said = run([node, "node_modules/@open-rpc/typings/build/cli.js", "-d", document,
                        "--output-ts", "generated"], work)
    generated = os.path.join(work, "generated", "index.ts")
    if status != 0 or "Done!" not in said or not os.path.isfile(generated):
        print("@open-rpc/typings did not load the document:\n" + said)
        return 1
    with open(generated, encoding="utf-8") as f:
        types = f.read()
    doc = Document(document).doc
    used = reached(doc, [m["params"] for m in doc["methods"]] + [m["result"] for m in doc["methods"]])
    for name, schema in doc["components"]["schemas"].items():
        title = schema.get("title")
        if not title:
            faults.append("schema %s has no title" % name)
        elif name in used and not re.search(r"^export (interface|type) %s\b" % re.escape(title), types, re.M):
            faults.append("no type is named %s" % title)

    shutil.copy(os.path.join(HERE, "typed-client", "client.ts"), work)
    tsc = [node, "node_modules/typescript/bin/tsc", "--strict", "--target", "es2020", "--module", "commonjs",
           "--types", "node", "--outDir", "out"]
    status, said = run(tsc + ["client.ts"], work)
    if status != 0:
        print("tsc refused the client:\n" + said)
        return 1
    # The types hold a client to the params: a misspelt key does not compile.
    with open(os.path.join(work, "misspelt.ts"), "w", encoding="utf-8") as f:
        f.write('import { ColorStep } from "./generated/index";\n'
                'export const step: ColorStep = { kind: "look", look: "warm_cinema", strenght: 0.8 };\n')
    status, said = run(tsc + ["--noEmit", "misspelt.ts"], work)
    if status == 0 or "strenght" not in said:
        faults.append("tsc took a colour step with a misspelt key: %s" % said.strip()[:300])

    given = make_media(work)
    plan, sources = plan_md(root, given)
    with open(os.path.join(work, "sources.json"), "w", encoding="utf-8") as f:
        json.dump(sources, f)
    sent_log = os.path.join(work, "sent.jsonl")
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", GGML_NO_BACKTRACE="1")
    client = subprocess.run([node, "out/client.js", engine, work, "sources.json", sent_log], cwd=work,
                            capture_output=True, text=True, timeout=600, env=env)
    print(client.stdout, end="")
    if client.returncode != 0:
        faults.append("the client ended with status %d: %s" % (client.returncode, client.stderr.strip()[-600:]))
    schemas = Document(document)
    sent = []
    if os.path.isfile(sent_log):
        with open(sent_log, encoding="utf-8") as f:
            sent = [json.loads(line) for line in f if line.strip()]
    plans = [r["params"]["plan"] for r in sent if "plan" in r["params"]]
    if not plans:
        faults.append("the client sent no plan")
    elif plans[0] != plan:
        faults.append("the client's plan is not the larger plan of docs/plan.md")
    for request in sent:
        for problem in schemas.params_problems(request["method"], request["params"]):
            faults.append("%s params at /%s: %s" % (request["method"], "/".join(map(str, problem.path)),
                                                   problem.message[:160]))
    for fault in faults:
        print(fault)
    print("%d requests sent by the typed client, %d faults" % (len(sent), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
