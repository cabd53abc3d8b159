#!/usr/bin/env python3
"""Requests docs/openrpc.json allows, answered as it says. From each
example's params, a seeded generator changes one field at a time, to another
value its schema takes or to one just outside it. A request the schemas
take is answered with a result that follows the method's result schema, or
refused with a code and sentence its method lists; never with an internal
error. A request they don't take is refused with -32602.

Then the plan's faults, each carried by every method that carries a plan:
every one answers the same code and sentence. The window key, checked
before any work on either track. And every file path the params can hold,
found by the engine's own rule for naming one: an empty one and one holding
U+0000 are refused by the schemas and by the engine, with the sentence that
names the path's key, which the method lists.

    openrpc_mutations.py DOCUMENT ENGINE LIBRARY WORKDIR
"""
import copy
import json
import os
import random
import re
import string
import sys

from doc_session import Session
from openrpc_schemas import Document, params_of, sentence_pattern, substituted

SEED = 64
PER_EXAMPLE = 24
CONTRACT = "Params do not match the contract: "
INVALID_PARAMS = -32602
INTERNAL_ERROR = -32603
# Methods whose work is not the plan's or needs what the tests never fetch.
LEFT_OUT = {"models.install", "matte.build", "engine.hello"}


def is_path_key(key):
    """Whether the engine reads a key's string, or each string of its list,
    as a file path (JSONReader::namesPath)."""
    return key in ("path", "dir", "folder") or key.endswith(("Path", "Paths", "Dir", "Folder"))


def kept(where):
    """Files the requests read or write stay the examples' own: a changed
    path would write where the test can't clean up, or read what isn't there."""
    return any(isinstance(k, str) and (is_path_key(k) or k == "contentHash") for k in where)


class Schemas:
    """The schema parts that hold at one place of a value, resolved."""

    def __init__(self, document):
        self.document = document

    def parts(self, schema, value):
        schema = self.document.resolve(schema)
        out = [schema]
        for part in schema.get("allOf", []):
            out += self.parts(part, value)
        for choice in ("anyOf", "oneOf"):
            branches = [b for b in schema.get(choice, []) if not self.document.problems(b, value)]
            if branches:
                out += self.parts(branches[0], value)
        return out

    def places(self, schema, value, where=()):
        """(where, schema parts) for every leaf of value the schemas describe."""
        parts = self.parts(schema, value)
        if isinstance(value, dict):
            for key, v in value.items():
                for p in parts:
                    if key in p.get("properties", {}):
                        yield from self.places(p["properties"][key], v, where + (key,))
                        break
                    if isinstance(p.get("additionalProperties"), dict):
                        yield from self.places(p["additionalProperties"], v, where + (key,))
                        break
        elif isinstance(value, list):
            for p in parts:
                if isinstance(p.get("items"), dict):
                    for i, v in enumerate(value):
                        yield from self.places(p["items"], v, where + (i,))
                    break
        else:
            yield where, parts


def merged(parts):
    rule = {}
    for p in parts:
        for key in ("type", "enum", "minimum", "maximum", "pattern", "multipleOf"):
            if key in p:
                rule.setdefault(key, p[key])
    return rule


def types_of(rule, value):
    kinds = rule.get("type")
    if kinds is None:
        return [type(value).__name__]
    return kinds if isinstance(kinds, list) else [kinds]


def pattern_value(pattern, rng):
    if pattern == "^#[0-9A-Fa-f]{6}$":
        return "#" + "".join(rng.choice("0123456789abcdefABCDEF") for _ in range(6))
    if pattern == "^[0-9a-f]{64}$":
        return "".join(rng.choice("0123456789abcdef") for _ in range(64))
    return None


def taken(rule, value, rng):
    """Another value the rule takes, near the example's so that the work
    stays small."""
    if "enum" in rule:
        others = [v for v in rule["enum"] if v != value]
        return rng.choice(others) if others else value
    kinds = types_of(rule, value)
    if "pattern" in rule:
        return pattern_value(rule["pattern"], rng)
    if isinstance(value, bool) or kinds == ["boolean"]:
        return not value if isinstance(value, bool) else rng.choice([True, False])
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        low, high = rule.get("minimum"), rule.get("maximum")
        step = rule.get("multipleOf")
        candidates = [0, -1, 1, value - 1, value + 1, value // 2 if isinstance(value, int) else value / 2,
                      value * 3 // 2 if isinstance(value, int) else value * 1.5]
        if low is not None:
            candidates.append(low)
        if high is not None and (low is None or high - low <= 1000):
            candidates.append(high)
        if "number" in kinds and "integer" not in kinds:
            candidates += [value + 0.25, -0.5]
        fits = [c for c in candidates if (low is None or c >= low) and (high is None or c <= high)
                and (not step or c % step == 0)]
        return rng.choice(fits) if fits else value
    if isinstance(value, str):
        return rng.choice(["", "x", value + "x", "".join(rng.choice(string.ascii_letters) for _ in range(9))])
    if value is None and "null" in kinds:
        return None
    return value


def refused(rule, value, rng):
    """A value the rule does not take, when one is close at hand."""
    if "enum" in rule and isinstance(value, str):
        return "not_" + value
    if "pattern" in rule:
        return value[:-1] if value else "x"
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        outside = []
        if "maximum" in rule:
            outside.append(rule["maximum"] + (1 if isinstance(value, int) and isinstance(rule["maximum"], int) else 0.5))
        if "minimum" in rule:
            outside.append(rule["minimum"] - (1 if isinstance(value, int) and isinstance(rule["minimum"], int) else 0.5))
        if rule.get("multipleOf") == 2 and isinstance(value, int):
            outside.append(value + 1)
        return rng.choice(outside) if outside else None
    return None


def put(params, where, value):
    target = params
    for key in where[:-1]:
        target = target[key]
    target[where[-1]] = value


def mutations(document, method, params, rng):
    schemas = Schemas(document)
    places = [(w, merged(p)) for w, p in schemas.places(document.params_schema(method), params)
              if not kept(w)]
    value_at = lambda w: eval_path(params, w)
    for _ in range(PER_EXAMPLE if places else 0):
        where, rule = rng.choice(places)
        old = value_at(where)
        change = refused(rule, old, rng) if rng.random() < 0.3 else None
        if change is None:
            change = taken(rule, old, rng)
        sent = copy.deepcopy(params)
        put(sent, where, change)
        yield sent, "%s = %s" % ("/".join(map(str, where)), json.dumps(change)[:40])


def eval_path(value, where):
    for key in where:
        value = value[key]
    return value


def documented_reason(document, message):
    """A contract refusal of params the schemas take is documented only when
    the document words its reason."""
    reason = message[len(CONTRACT):].split(": ", 1)[-1]
    head = re.split(r"\d", reason)[0].strip()
    return len(head) > 8 and head in document.text


def listed_params_problems(document, method, params):
    """Problems by the method's params list, as OpenRPC tools read it."""
    listed = [document.resolve(p) for p in document.methods[method]["params"]]
    schema = {"type": "object", "properties": {p["name"]: p["schema"] for p in listed},
              "required": [p["name"] for p in listed if p.get("required")]}
    return document.problems(schema, params)


def judge(document, method, params, answer):
    error = answer.get("error")
    valid = not document.params_problems(method, params)
    if valid != (not listed_params_problems(document, method, params)):
        return "the params list and the params record disagree on these params"
    if not valid:
        if not error or error["code"] != INVALID_PARAMS:
            return "schema-invalid params answered %s" % json.dumps(error or answer.get("result"))[:200]
        return None
    if error:
        if error["code"] == INTERNAL_ERROR:
            return "answered an internal error: %s" % error["message"][:200]
        if not document.documents_error(method, error):
            return "answered %d %r, which %s does not list" % (error["code"], error["message"][:200], method)
        if error["message"].startswith(CONTRACT) and not documented_reason(document, error["message"]):
            return "refused by the contract though the schemas take it: %s" % error["message"][:200]
        return None
    problems = document.answer_problems(document.result_schema(method), answer["result"])
    if problems:
        return "result at /%s: %s" % ("/".join(map(str, problems[0].path)), problems[0].message[:200])
    return None


# A plan fault, the sentence every method that carries the plan answers,
# and whether the sound alone (audio.mix) meets it.
def with_item(plan, change):
    plan["textItems"] = plan["textItems"] or [copy.deepcopy(TEXT_ITEM)]
    change(plan["textItems"][0])


TEXT_ITEM = {"id": "t1", "role": "caption", "outStartUs": 0, "outEndUs": 1000000,
             "lines": [{"runs": [{"text": "Hi", "outStartUs": 0, "outEndUs": 1000000, "keyword": False}]}],
             "box": {"x": 0.1, "y": 0.7, "w": 0.8, "h": 0.2},
             "style": {"font": "inter", "weight": 700, "italic": False, "sizePct": 8, "lineHeight": 1.2,
                       "letterSpacingEm": 0, "color": "#ffffff", "shadow": None},
             "activeWordHighlight": False}


def item_fault(change):
    return lambda plan: with_item(plan, lambda item: (item.update(id="t1"), change(item)))


def gain_fault(db):
    def change(plan):
        tracks = plan["audioMix"]["tracks"]
        if not tracks:
            tracks.append({"id": "voice", "role": "voice", "assetId": "clip", "generated": None, "srcStartUs": 0,
                           "srcEndUs": 1000000, "outStartUs": 0, "outEndUs": 1000000, "speed": 1, "gain": [],
                           "isolation": None})
        tracks[0]["id"] = "voice"
        tracks[0]["gain"] = [{"outUs": 0, "gainDb": db}]
    return change


PLAN_FAULTS = [
    ("an entrance the plan lacks", item_fault(lambda i: i.update(entrance="swoosh")), False,
     "Text item t1 can't enter: the plan has no entrance named swoosh."),
    ("a timed run and no entrance", item_fault(lambda i: (i.pop("entrance", None), i["lines"][0]["runs"][0].update(enterUs=0))),
     False, "Text item t1 can't enter: one of its runs has an enterUs, and the item names no entrance."),
    ("an entrance and an untimed run",
     lambda plan: (plan.update(textEntrances={"pop": {"durationUs": 100000, "easing": {"x1": 0, "y1": 0, "x2": 1, "y2": 1},
                                                     "from": {"opacity": 0, "shiftYShare": 0, "scale": 1, "blurPct": 0},
                                                     "fade": {"durationUs": 0, "easing": {"x1": 0, "y1": 0, "x2": 1, "y2": 1}}}}),
                   item_fault(lambda i: (i.update(entrance="pop"), [r.pop("enterUs", None) for l in i["lines"] for r in l["runs"]]))(plan)),
     False, "Text item t1 can't enter: it names an entrance, and one of its runs has no enterUs."),
    ("a negative size", item_fault(lambda i: i["style"].update(sizePct=-1000)), False, "Text item t1 has a negative size."),
    # Too large on the canvas, though not in a frame drawn smaller.
    ("a size the canvas can't hold", item_fault(lambda i: i["style"].update(sizePct=20000)), False,
     "Text item t1 is too large to lay out."),
    ("a canvas of one pixel", lambda plan: plan["canvas"].update(width=1), False,
     "The canvas must be 2 to 8192 pixels on each side."),
    ("a colour name", item_fault(lambda i: i["style"].update(color="white")), False, "white is not a color like #rrggbb."),
    ("a weight the face lacks", item_fault(lambda i: i["style"].update(font="inter", weight=950)), False,
     "Inter is bundled in weights 100 to 900, not 950."),
    ("a look that does not exist", lambda plan: plan["colorStack"].append({"kind": "look", "look": "swoosh", "strength": 1}),
     False, "The look swoosh does not exist."),
    ("a ceiling past 200 dB", lambda plan: plan["audioMix"].update(truePeakDb=200.5), True,
     "The audio mix has a true-peak ceiling out of range."),
    ("a gain of -1200 dB", gain_fault(-1200), True, "Audio track voice has a gain out of range."),
    ("a gain of 200.5 dB", gain_fault(200.5), True, "Audio track voice has a gain out of range."),
    ("a recipe the engine does not make",
     lambda plan: plan["audioMix"]["tracks"].append({
         "id": "sfx", "role": "sound_effect", "assetId": None, "generated": {"recipe": "swoosh", "seed": 1},
         "srcStartUs": 0, "srcEndUs": 500000, "outStartUs": 0, "outEndUs": 500000, "speed": 1, "gain": [],
         "isolation": None}),
     True, "Unknown sound recipe: swoosh."),
    ("a microsecond past four hours", lambda plan: plan.update(durationUs=14400000001), True,
     "The plan's duration must be between 0 and 4 hours."),
    ("999 microseconds past four hours", lambda plan: plan.update(durationUs=14400000999), True,
     "The plan's duration must be between 0 and 4 hours."),
]

# One example per plan-carrying road (render.segment once per track).
CARRIERS = [("render.segments", 0), ("render.segment", 0), ("render.segment", 1), ("render.frame", 0),
            ("render.export", 0), ("render.measureText", 0), ("render.textLayout", 0), ("render.live", 0),
            ("audio.mix", 0)]


def plan_faults(document, session, faults):
    count = 0
    for label, change, sound, sentence in PLAN_FAULTS:
        for name, index in CARRIERS:
            if name == "audio.mix" and not sound:
                continue
            method = document.methods[name]
            params = substituted(params_of(method["examples"][index]), session.names)
            change(params["plan"])
            if "ids" in params:
                params["ids"] = [item["id"] for item in params["plan"]["textItems"]]
            # An export of a plan with sound asks for its mix first, among its own params.
            if name == "render.export" and params["plan"]["audioMix"]["tracks"]:
                params["audioPath"] = session.names["$CLIP"]
            answer = session.engine_for(method).call(name, params)
            count += 1
            error = answer.get("error")
            if not error or (error["code"], error["message"]) != (INVALID_PARAMS, sentence):
                faults.append("%s, %s (example %d): answered %s, not -32602 %r" % (
                    label, name, index, json.dumps(error or answer.get("result"))[:200], sentence))
            elif not document.documents_error(name, error):
                faults.append("%s: %s does not list %r" % (label, name, sentence))
    return count


def window_keys(document, session, faults):
    """A key that is not one is refused before any work, on either track."""
    method = document.methods["render.segment"]
    count = 0
    for index in range(len(method["examples"])):
        params = substituted(params_of(method["examples"][index]), session.names)
        for key in ("bGyWXK5Xt", "A" * 64, "1" * 63):
            sent = dict(params, key=key, outPath=params["outPath"] + ".never")
            answer = session.process().call("render.segment", sent)
            count += 1
            error = answer.get("error")
            if not error or error["message"] != "The segment key must be 64 lowercase hexadecimal characters.":
                faults.append("render.segment, track %s, key %r: answered %s" % (
                    params["track"], key, json.dumps(error or answer.get("result"))[:200]))
    return count


# The paths the engine refuses, each with the reason it answers: a NUL
# after the example's own path, so that an engine that took it would still
# write where the test cleans up.
BAD_PATHS = [("empty", lambda good: "", "A file path can't be empty."),
             ("holding U+0000", lambda good: good + "\u0000", "A file path can't hold the character U+0000.")]


class PathPlaces:
    """Every file path a method's params can hold, found from the schemas
    by the engine's rule for naming one: copies of an example's params, each
    with one path changed, and the name the engine gives that path. A place
    the example leaves empty (no mattes, no mix file) is filled with the
    least value its schema takes."""

    def __init__(self, document):
        self.document = document
        self._holds = {}

    def holds_path(self, schema):
        """Whether a path key can be met anywhere below the schema."""
        key = json.dumps(schema, sort_keys=True)
        if key not in self._holds:
            self._holds[key] = False
            here = self.document.resolve(schema)
            below = list(here.get("properties", {}).values()) + \
                [s for k in ("allOf", "anyOf", "oneOf") for s in here.get(k, [])] + \
                [here[k] for k in ("additionalProperties", "items") if isinstance(here.get(k), dict)]
            self._holds[key] = any(is_path_key(k) for k in here.get("properties", {})) or \
                any(self.holds_path(s) for s in below)
        return self._holds[key]

    def least(self, schema):
        """Near enough the smallest value the schema takes: its required
        keys, the first type or branch that is not null, the least number."""
        here = self.document.resolve(schema)
        if "allOf" in here:
            parts = [self.least(p) for p in here["allOf"]]
            if all(isinstance(p, dict) for p in parts):
                return {k: v for p in parts for k, v in p.items()}
            return parts[0]
        for choice in ("anyOf", "oneOf"):
            if choice in here:
                return self.least(next(b for b in here[choice] if self.document.resolve(b).get("type") != "null"))
        if "enum" in here:
            return here["enum"][0]
        kinds = here.get("type", "object")
        kind = next(k for k in (kinds if isinstance(kinds, list) else [kinds]) if k != "null")
        if kind == "object":
            return {k: self.least(here["properties"][k]) for k in here.get("required", [])}
        if kind == "array":
            return []
        if kind == "string":
            return pattern_value(here.get("pattern"), random.Random(SEED)) or "x"
        if kind in ("integer", "number"):
            return here.get("minimum", 0)
        return False

    def lists(self, schema):
        here = self.document.resolve(schema)
        branches = [here] + [self.document.resolve(b) for k in ("allOf", "anyOf", "oneOf") for b in here.get(k, [])]
        return any(b.get("type") == "array" or "items" in b for b in branches)

    def copies(self, schema, value, named, change):
        """(value with one path below changed to change(its old value), the
        engine's name of that path), for every path below the schema."""
        if schema.get("x-contract-root"):
            named = ()
        here = self.document.resolve(schema)
        if here.get("x-contract-root"):
            named = ()
        if value is None:
            value = self.least(here)
        for part in here.get("allOf", []):
            yield from self.copies(part, value, named, change)
        for choice in ("anyOf", "oneOf"):
            taking = [b for b in here.get(choice, []) if not self.document.problems(b, value)]
            if taking:
                yield from self.copies(taking[0], value, named, change)
        if isinstance(value, dict):
            for key, sub in here.get("properties", {}).items():
                old = value.get(key)
                if is_path_key(key) and (isinstance(old, list) or self.lists(sub)):
                    # A list of paths: the engine names its item.
                    yield dict(value, **{key: [change(old[0] if old else None)] + (old or [])[1:]}), named + (key, "Index 0")
                elif is_path_key(key):
                    yield dict(value, **{key: change(old)}), named + (key,)
                elif self.holds_path(sub):
                    for inner, name in self.copies(sub, old, named + (key,), change):
                        yield dict(value, **{key: inner}), name
            more = here.get("additionalProperties")
            if isinstance(more, dict) and self.holds_path(more):
                for key, old in (value or {"k": None}).items():
                    for inner, name in self.copies(more, old, named + (key,), change):
                        yield dict(value, **{key: inner}), name
        elif isinstance(value, list) and isinstance(here.get("items"), dict) and self.holds_path(here["items"]):
            for inner, name in self.copies(here["items"], value[0] if value else None, named + ("Index 0",), change):
                yield [inner] + value[1:], name


def lists_path_refusal(document, method, error):
    """The method lists this refusal by its own sentence, not only as any
    fault of the contract."""
    return any(e["code"] == error["code"] and "<reason>" not in e["message"]
               and sentence_pattern(e["message"]).match(error["message"])
               for e in document.methods[method]["errors"])


def file_paths(document, session, faults):
    """Each path of every method whose params hold one, sent empty and with
    a NUL: the schemas and the engine both refuse it, naming its key."""
    places = PathPlaces(document)
    fallback = os.path.join(session.work, "never")
    good = lambda old: old if isinstance(old, str) and old else fallback
    count = 0
    for name, method in document.methods.items():
        schema = document.params_schema(name)
        if not places.holds_path(schema):
            continue
        for pairing in method["examples"]:
            params = substituted(params_of(pairing), session.names)
            twins = list(places.copies(schema, params, (), good))
            for how, make, reason in BAD_PATHS:
                sent_all = places.copies(schema, params, (), lambda old: make(good(old)))
                seen = set()
                for (twin, named), (sent, _) in zip(twins, sent_all):
                    where = ".".join(named)
                    if where in seen:
                        continue
                    seen.add(where)
                    label = "%s, example %r, %s %s" % (name, pairing["name"], where, how)
                    problems = document.params_problems(name, twin)
                    if problems:
                        faults.append("%s: the schemas refuse the params around it: /%s: %s" % (
                            label, "/".join(map(str, problems[0].path)), problems[0].message[:160]))
                        continue
                    expected = "%s%s: %s" % (CONTRACT, where, reason)
                    # A client may check by the params record or by the params list.
                    if not document.params_problems(name, sent) or not listed_params_problems(document, name, sent):
                        faults.append("%s: the schemas take it, and the engine is to refuse it" % label)
                    answer = session.engine_for(method).call(name, sent)
                    count += 1
                    error = answer.get("error")
                    if not error or (error["code"], error["message"]) != (INVALID_PARAMS, expected):
                        faults.append("%s: answered %s, not -32602 %r" % (
                            label, json.dumps(error or answer.get("result"))[:200], expected))
                    elif not lists_path_refusal(document, name, error):
                        faults.append("%s: %s does not list %r" % (label, name, expected))
    if not count:
        faults.append("no method's params hold a file path by the schemas")
    return count


def main(path, engine, library, work):
    document = Document(path)
    with open(path, encoding="utf-8") as f:
        document.text = f.read()
    session = Session(engine, library, work)
    rng = random.Random(SEED)
    faults = []
    count = 0
    served = refused_valid = paths = 0
    try:
        for name, method in document.methods.items():
            if name in LEFT_OUT:
                continue
            for pairing in method["examples"]:
                base = substituted(params_of(pairing), session.names)
                # The example binds what later examples name (window keys).
                answer = session.engine_for(method).call(name, base)
                for placeholder, pointer in pairing.get("x-bind", {}).items():
                    if "result" in answer:
                        session.names[placeholder] = eval_path(answer["result"], [
                            int(p) if p.isdigit() else p for p in pointer.split("/")[1:]])
                for sent, label in mutations(document, name, base, rng):
                    answer = session.engine_for(method).call(name, sent)
                    count += 1
                    if "result" in answer:
                        served += 1
                    elif not document.params_problems(name, sent):
                        refused_valid += 1
                    problem = judge(document, name, sent, answer)
                    if problem:
                        faults.append("%s, example %r, %s: %s" % (name, pairing["name"], label, problem))
        count += plan_faults(document, session, faults)
        count += window_keys(document, session, faults)
        paths = file_paths(document, session, faults)
        count += paths
    finally:
        session.close()
    for fault in faults:
        print(fault)
    print("%d requests (%d served, %d valid ones refused as listed, %d with a bad file path), %d faults" % (
        count, served, refused_valid, paths, len(faults)))
    return 1 if faults or not count else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
