#!/usr/bin/env python3
"""The sound recipes a plan may name are the engine's: the music beds and
effects that Core/Plan/AudioMix.hpp lists are each named where a
client reads them (the GeneratedAudio schema of docs/openrpc.json, in its
description and its enum, docs/plan.md and docs/audio.md), and none of
those names another.

    sound_recipes.py SOURCE-TREE
"""
import json
import os
import re
import sys


def engine_recipes(root):
    with open(os.path.join(root, "Core", "Plan", "AudioMix.hpp"), encoding="utf-8") as f:
        text = f.read()
    names = {}
    for group in ("effects", "beds"):
        match = re.search(r"std::array<std::string_view, \d+> " + group + r" = \{([^}]*)\}", text)
        if not match:
            raise SystemExit("AudioMix.hpp lists no " + group)
        names[group] = re.findall(r'"([a-z_]+)"', match.group(1))
    return names


def named_in(text):
    """The quoted snake_case names of a passage that lists recipes."""
    return set(re.findall(r'"([a-z]+(?:_[a-z]+)*)"', text))


def main(root):
    recipes = engine_recipes(root)
    every = set(recipes["effects"]) | set(recipes["beds"])
    with open(os.path.join(root, "docs", "openrpc.json"), encoding="utf-8") as f:
        recipe = json.load(f)["components"]["schemas"]["GeneratedAudio"]["properties"]["recipe"]
    schema = recipe["description"]
    places = {"GeneratedAudio in docs/openrpc.json": schema.split("An unknown one")[0],
              # The list a client's own validation reads.
              "GeneratedAudio's enum in docs/openrpc.json": " ".join('"%s"' % n for n in recipe.get("enum", []))}
    for page, opening in (("plan.md", "Recipes: "), ("audio.md", "A track with `generated` plays")):
        with open(os.path.join(root, "docs", page), encoding="utf-8") as f:
            line = next((l for l in f if l.startswith(opening)), None)
        if line is None:
            print("docs/%s has no line starting %r" % (page, opening))
            return 1
        # The sentence that lists them, before the refusals.
        places["docs/" + page] = re.split(r"Another name|A music bed needs", line)[0]
    faults = []
    for place, text in places.items():
        found = named_in(text)
        for name in sorted(every - found):
            faults.append("%s does not name the recipe %s" % (place, name))
        for name in sorted(found - every):
            faults.append("%s names %s, which the engine does not make" % (place, name))
    for fault in faults:
        print(fault)
    print("%d recipes, %d places, %d faults" % (len(every), len(places), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
