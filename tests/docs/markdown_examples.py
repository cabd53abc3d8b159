#!/usr/bin/env python3
"""Holds the example lines of the Markdown docs to the real engine.

    markdown_examples.py ENGINE SOURCE-TREE WORK-FOLDER [--show]

The convention, stated at the top of docs/protocol.md:
- A fenced block marked `json` whose lines start with "→" (sent) or "←"
  (received) is a session: its "→" lines are sent together, in order, to one
  engine per Markdown file, and every answer is awaited before the next block.
- Every request shows its answer. An answer shown must equal the engine's,
  except that "…" stands for any value. A notification shown must equal one
  the block's requests received. A "→" line that is not JSON shows a
  malformed line: its answer is shown like any other.
- The params of a request answered with a result follow the params schema
  of docs/openrpc.json, where the tree has one.
- Requests are awaited by their integer ids; answers without an id (to
  lines the engine refuses) are awaited as many as the block shows.
- A fenced block marked `json $NAME` is one JSON document that "$NAME" then
  stands for; any other block marked `json` is parsed and not sent.
- "$VIDEO", "$LOGO", "$MUSIC" (files made here), their hashes
  "$VIDEO_HASH", "$LOGO_HASH", "$MUSIC_HASH", and "$WORK" (a folder for
  outputs) are given; any other "$NAME" first met in an answer takes the
  value the engine answered there. A placeholder that is a whole string
  stands for its value; inside a longer string, for its text.

--show prints what the engine answered to each request, with the given
placeholders put back, for writing the docs.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import queue

from openrpc_schemas import Document

ANY = "…"
SENT = "→"
RECEIVED = "←"
PLACEHOLDER = re.compile(r"\$([A-Z][A-Z0-9_]*)")
FENCE = re.compile(r"^```(\S*)\s*(.*)$")


class DocFault(Exception):
    pass


def make_media(work):
    media = os.path.join(work, "media")
    os.makedirs(media, exist_ok=True)
    video = os.path.join(media, "clip.mp4")
    logo = os.path.join(media, "logo.png")
    music = os.path.join(media, "music.wav")
    ffmpeg = ["ffmpeg", "-v", "error", "-y"]
    # A 1 kHz tone at -20 dBFS under four seconds of test pattern, with a
    # silent second from 2 s to 3 s. x264 codes another stream for each count
    # of its threads, which it takes from the cores unless told: a fixed count
    # makes the same clip, and the answers shown, on any machine.
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=4",
                             "-f", "lavfi", "-i", "aevalsrc='if(between(t,2,3),0,0.1*sin(2*PI*1000*t))':s=48000:d=4",
                             "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-threads", "4",
                             "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709",
                             "-c:a", "aac", "-shortest", video], check=True)
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=size=256x128", "-frames:v", "1", logo], check=True)
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "sine=frequency=220:sample_rate=48000:duration=6",
                             "-ac", "2", music], check=True)
    given = {"WORK": work}
    for name, path in (("VIDEO", video), ("LOGO", logo), ("MUSIC", music)):
        with open(path, "rb") as f:
            given[name] = path
            given[name + "_HASH"] = hashlib.sha256(f.read()).hexdigest()
    return given


def blocks(path):
    """Yields (line number, info words, lines) for each fenced block marked json."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened:
            i += 1
            continue
        start, language, rest = i + 1, opened.group(1), opened.group(2).split()
        i += 1
        body = []
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        i += 1
        if language == "json":
            yield start, rest, body


class Placeholders:
    def __init__(self, given):
        self.values = dict(given)

    def fill(self, value, where, bind_unknown=False):
        """The value with its placeholders filled; unknown ones fail, or stay for binding."""
        if isinstance(value, dict):
            return {k: self.fill(v, where, bind_unknown) for k, v in value.items()}
        if isinstance(value, list):
            return [self.fill(v, where, bind_unknown) for v in value]
        if not isinstance(value, str):
            return value
        whole = PLACEHOLDER.fullmatch(value)
        if whole and whole.group(1) in self.values:
            return self.values[whole.group(1)]
        if whole and bind_unknown:
            return value

        def text(match):
            name = match.group(1)
            if name not in self.values:
                raise DocFault("%s: $%s is not known here" % (where, name))
            known = self.values[name]
            return known if isinstance(known, str) else json.dumps(known)
        return PLACEHOLDER.sub(text, value)

    def unfill(self, value):
        """The engine's value with the given paths and hashes written as placeholders."""
        if isinstance(value, dict):
            return {k: self.unfill(v) for k, v in value.items()}
        if isinstance(value, list):
            return [self.unfill(v) for v in value]
        if isinstance(value, str):
            for name in ("VIDEO_HASH", "LOGO_HASH", "MUSIC_HASH", "VIDEO", "LOGO", "MUSIC", "WORK"):
                known = self.values.get(name)
                if isinstance(known, str) and known:
                    value = value.replace(known, "$" + name)
        return value

    def differences(self, shown, got, at=""):
        """Where the shown value and the engine's differ; binds unknown placeholders."""
        if shown == ANY:
            return []
        if isinstance(shown, str):
            whole = PLACEHOLDER.fullmatch(shown)
            if whole and whole.group(1) not in self.values:
                self.values[whole.group(1)] = got
                return []
        if isinstance(shown, dict) and isinstance(got, dict):
            found = []
            for key in sorted(set(shown) | set(got)):
                if key not in got:
                    found.append("%s.%s is shown but not answered" % (at, key))
                elif key not in shown:
                    found.append("%s.%s is answered but not shown" % (at, key))
                else:
                    found += self.differences(shown[key], got[key], at + "." + key)
            return found
        if isinstance(shown, list) and isinstance(got, list):
            if len(shown) != len(got):
                return ["%s holds %d values, the engine answered %d" % (at, len(shown), len(got))]
            found = []
            for n, (a, b) in enumerate(zip(shown, got)):
                found += self.differences(a, b, "%s[%d]" % (at, n))
            return found
        if isinstance(shown, str) and isinstance(got, str) and shown != got:
            filled = self.fill(shown, at)
            return [] if filled == got else ["%s is %r, the engine answered %r" % (at, filled, got)]
        same = shown == got and type(shown) is type(got)
        if not same and isinstance(shown, (int, float)) and isinstance(got, (int, float)):
            same = not isinstance(shown, bool) and not isinstance(got, bool) and shown == got
        return [] if same else ["%s is %s, the engine answered %s" % (at, json.dumps(shown), json.dumps(got))]


class Engine:
    def __init__(self, path, work, name):
        cache = os.path.join(work, "cache-" + name)
        shutil.rmtree(cache, ignore_errors=True)
        # Examples never download: a request that needs speech models finds an
        # address that refuses at once.
        environment = dict(os.environ, GGML_NO_BACKTRACE="1", KORVEL_MODELS_URL="http://127.0.0.1:9/v1/models",
                           http_proxy="", https_proxy="", HTTP_PROXY="", HTTPS_PROXY="")
        self.process = subprocess.Popen([path, "--cache-dir", cache, "--models-dir", os.path.join(work, "models")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.decode("utf-8"))
        self.lines.put(None)

    def send(self, line):
        self.process.stdin.write(line.encode("utf-8") + b"\n")
        self.process.stdin.flush()

    def receive(self, timeout):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise DocFault("no answer within %d s" % timeout)
        if line is None:
            raise DocFault("the engine ended its output")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        return self.process.wait(timeout=30)


def parse(text, where):
    try:
        return json.loads(text)
    except json.JSONDecodeError as e:
        raise DocFault("%s: not JSON: %s" % (where, e))


def run_session(engine, placeholders, where, body, show, schemas=None):
    """Sends a block's lines, awaits their answers and compares the shown
    ones; the params of every request answered with a result are held to
    the document's params schemas when they are given."""
    sent, shown = [], []
    for n, line in enumerate(body):
        text = line.strip()
        if not text:
            continue
        here = "%s+%d" % (where, n + 1)
        if text.startswith(SENT):
            sent.append((here, text[len(SENT):].strip()))
        elif text.startswith(RECEIVED):
            shown.append((here, parse(text[len(RECEIVED):].strip(), here)))
        else:
            raise DocFault("%s: a session line starts with %s or %s" % (here, SENT, RECEIVED))
    # Requests with an integer id are awaited by it; refused lines are
    # answered without one, as many as the block shows.
    waiting = set()
    requests = {}
    unnamed_left = sum(1 for _, line in shown if "method" not in line and line.get("id") is None)
    for here, text in sent:
        try:
            request = placeholders.fill(json.loads(text), here)
        except json.JSONDecodeError:
            engine.send(text)
            continue
        ident = request.get("id")
        if "method" in request and isinstance(ident, int) and not isinstance(ident, bool):
            if ident in waiting:
                raise DocFault("%s: two requests of one block share the id %r" % (here, ident))
            waiting.add(ident)
            requests[ident] = (here, request)
        engine.send(json.dumps(request, ensure_ascii=False))
    answers, notifications, unnamed = {}, [], []
    while waiting or unnamed_left > 0:
        message = engine.receive(60)
        if "method" in message:
            notifications.append(message)
        elif message.get("id") is None:
            unnamed.append(message)
            unnamed_left -= 1
        else:
            answers[message["id"]] = message
            waiting.discard(message["id"])
    if show:
        last = {}
        for heard in notifications:
            last[heard["params"].get("id")] = heard
        for message in list(last.values()) + list(unnamed) + list(answers.values()):
            print("%s %s %s" % (where, RECEIVED, json.dumps(placeholders.unfill(message), ensure_ascii=False,
                                                              sort_keys=True, separators=(",", ":"))))
    faults = []
    if schemas:
        for ident, answer in answers.items():
            here, request = requests.get(ident, (where, {}))
            if "result" not in answer or request.get("method") not in schemas.methods:
                continue
            for problem in schemas.params_problems(request["method"], request.get("params")):
                faults.append("%s: params at /%s: %s" % (here, "/".join(map(str, problem.path)), problem.message[:160]))
    for here, line in shown:
        if "method" in line:
            if not any(not placeholders.differences(line, heard) for heard in notifications):
                faults.append("%s: no notification like it was received" % here)
            continue
        if line.get("id") is None:
            got = unnamed.pop(0) if unnamed else None
        else:
            got = answers.pop(line["id"], None)
        if got is None:
            faults.append("%s: no answer with this id" % here)
            continue
        faults += ["%s: %s" % (here, d) for d in placeholders.differences(line, got)]
    for ident in answers:
        faults.append("%s: the answer to id %r is not shown" % (where, ident))
    for _ in unnamed:
        faults.append("%s: an answer without id is not shown" % where)
    return faults


def check_file(engine_path, root, path, given, show, schemas=None):
    name = os.path.relpath(path, root)
    placeholders = Placeholders(given)
    engine = None
    faults, requests = [], 0
    try:
        for start, info, body in blocks(path):
            where = "%s:%d" % (name, start)
            session = any(line.lstrip().startswith((SENT, RECEIVED)) for line in body)
            if not session:
                document = parse("\n".join(body), where)
                if info and PLACEHOLDER.fullmatch(info[0]):
                    placeholders.values[info[0][1:]] = placeholders.fill(document, where)
                continue
            if engine is None:
                engine = Engine(engine_path, given["WORK"], re.sub(r"\W", "-", name))
            requests += sum(1 for line in body if line.lstrip().startswith(SENT))
            faults += run_session(engine, placeholders, where, body, show, schemas)
    except DocFault as fault:
        faults.append(str(fault))
    finally:
        if engine is not None:
            status = engine.close()
            if status != 0:
                faults.append("%s: the engine ended with status %d" % (name, status))
    return faults, requests


def main():
    arguments = [a for a in sys.argv[1:] if a != "--show"]
    if len(arguments) != 3:
        sys.exit(__doc__)
    engine_path, root, work = arguments
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    given = make_media(work)
    document = os.path.join(root, "docs", "openrpc.json")
    schemas = Document(document) if os.path.isfile(document) else None
    documents = [os.path.join(root, "README.md")]
    documents += sorted(os.path.join(root, "docs", f) for f in os.listdir(os.path.join(root, "docs"))
                        if f.endswith(".md"))
    failed = False
    for path in documents:
        faults, requests = check_file(engine_path, root, path, given, "--show" in sys.argv, schemas)
        print("%s: %d requests, %s" % (os.path.relpath(path, root), requests,
                                       "as shown" if not faults else "%d faults" % len(faults)))
        for fault in faults:
            print("  " + fault)
        failed = failed or bool(faults)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
