#!/usr/bin/env python3
"""The README's set-up is two commands, each with how long it takes on a
fresh machine, and the demo builds only what it runs: the engine, not the
tests and benches.

    setup_commands.py SOURCE-TREE
"""
import os
import re
import sys


def main(root):
    faults = []
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    setup = re.search(r"^## Set-up[^\n]*\n(.*?)^## ", readme, re.S | re.M)
    if not setup:
        print("README.md has no set-up section")
        return 1
    commands = re.findall(r"^```sh\n(.*?)```", setup.group(1), re.S | re.M)
    if [c.strip() for c in commands] != ["./scripts/demo", "./scripts/test"]:
        faults.append("the set-up is not the two commands ./scripts/demo and ./scripts/test: %r" % commands)
    for command in ("`./scripts/demo`", "`./scripts/test`"):
        said = [line for line in setup.group(1).splitlines() if command in line and "minute" in line]
        if not said:
            faults.append("the set-up does not say how long %s takes" % command)

    with open(os.path.join(root, "scripts", "demo"), encoding="utf-8") as f:
        demo = f.read()
    builds = re.findall(r'scripts/build" [^\n]*', demo)
    if not builds:
        faults.append("scripts/demo builds nothing")
    for line in builds:
        targets = re.search(r"--target (.*?) --", line)
        named = targets.group(1).split() if targets else []
        if named != ["korvel-engine"]:
            faults.append("scripts/demo builds %s, not only the engine it runs" % (named or "every target"))
    for fault in faults:
        print(fault)
    print("%d faults" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
