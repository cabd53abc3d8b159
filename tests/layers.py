#!/usr/bin/env python3
"""Fails when a source file includes from a folder above its own, when
Core includes a library or a standard header of files or threads, or when a
file outside the process entry changes the process's environment.

The order is the one CONTRIBUTING.md's Layout section writes down, so the
document and the tree cannot drift apart.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)


def layer_order(contributing):
    for line in contributing.read_text().splitlines():
        if line.startswith("- Layers, bottom first:"):
            return [name.rstrip("/") for name in re.findall(r"`([^`]+/)`", line)]
    sys.exit(f"{contributing}: no '- Layers, bottom first:' line")


def layer_of(path, order):
    # The deepest named folder that holds the file.
    best = None
    for index, folder in enumerate(order):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(order[best]):
                best = index
    return best


def resolve(included, source):
    for base in (root, root / "include", source.parent):
        candidate = base / included
        if candidate.is_file():
            return candidate.resolve().relative_to(root.resolve()).as_posix()
    return None  # a library's header


# Core is platform-free: no files, threads or media libraries. Of the
# libraries only these reach it: vector dispatch, text, digests and the
# public headers.
CORE_LIBRARIES = ("hwy/", "unicode/", "openssl/", "korvel-engine/")
CORE_C_HEADERS = {"stddef.h", "stdint.h", "locale.h", "emmintrin.h"}
CORE_FORBIDDEN = {"mutex", "shared_mutex", "condition_variable", "thread", "future", "semaphore", "latch",
                  "barrier", "stop_token", "fstream", "filesystem"}


def core_fault(header):
    if header.startswith(CORE_LIBRARIES) or header in CORE_C_HEADERS:
        return None
    if "/" in header or "." in header:
        return "a library's header"
    if header in CORE_FORBIDDEN:
        return "a header of files or threads"
    return None


# glibc's getenv takes no lock: only the process entry, before any thread,
# changes the environment. In a host's process it is the host's.
ENVIRONMENT_ENTRY = "engine"
ENVIRONMENT_CHANGE = re.compile(r"\b(?:g_)?(setenv|unsetenv|putenv|clearenv)\s*\(")


def main():
    order = layer_order(root / "CONTRIBUTING.md")
    include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
    system = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
    faults = []
    tops = sorted({folder.split("/")[0] for folder in order})
    for source in sorted(path for top in tops for path in (root / top).rglob("*")):
        if source.suffix not in (".h", ".hpp", ".c", ".cpp") or not source.is_file():
            continue
        relative = source.relative_to(root).as_posix()
        own = layer_of(relative, order)
        if own is None:
            continue  # tests, benches, examples, the build
        for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
            change = ENVIRONMENT_CHANGE.search(line.split("//")[0])
            if change and order[own] != ENVIRONMENT_ENTRY:
                faults.append(f"{relative}:{number}: {order[own]}/ calls {change.group(1)}, which changes the environment "
                              f"other threads read; only {ENVIRONMENT_ENTRY}/ may")
            library = system.match(line)
            if library and order[own].split("/")[0] == "Core":
                fault = core_fault(library.group(1))
                if fault:
                    faults.append(f"{relative}:{number}: Core includes <{library.group(1)}>, {fault}")
            match = include.match(line)
            target = match and resolve(match.group(1), source)
            if not target:
                continue
            theirs = layer_of(target, order)
            if theirs is None or theirs > own:
                faults.append(f"{relative}:{number}: {order[own]}/ includes {target}, from a layer above it")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
