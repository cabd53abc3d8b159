#!/usr/bin/env python3
"""A client of korvel-engine over standard input and output, with nothing
but the standard library: it probes a clip, lists the preview windows of a
plan and renders them, draws one frame, mixes the sound and exports.

    python3 client.py ENGINE CLIP WORK-FOLDER

ENGINE is the korvel-engine program, CLIP a movie with sound of two seconds
or more, WORK-FOLDER where the engine's cache and the outputs go.
"""
import json
import os
import queue
import subprocess
import sys
import threading


class EngineError(Exception):
    def __init__(self, method, error):
        super().__init__("%s: %d %s" % (method, error["code"], error["message"]))
        self.code = error["code"]


class Engine:
    """One engine process; requests may be sent from any thread."""

    def __init__(self, program, cache, models):
        self.process = subprocess.Popen([program, "--cache-dir", cache, "--models-dir", models],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.lock = threading.Lock()
        self.waiting = {}
        self.progress = {}
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            message = json.loads(line)
            if message.get("method") == "$/progress":
                params = message["params"]
                with self.lock:
                    report = self.progress.get(params["id"])
                if report:
                    report(params)
            elif "id" in message:
                with self.lock:
                    answers = self.waiting.pop(message["id"], None)
                if answers:
                    answers.put(message)
        # The engine is gone: every call still waiting fails.
        with self.lock:
            for answers in self.waiting.values():
                answers.put({"error": {"code": -32603, "message": "The engine ended."}})
            self.waiting.clear()

    def call(self, method, params, progress=None):
        answers = queue.Queue()
        with self.lock:
            self.next_id += 1
            ident = self.next_id
            self.waiting[ident] = answers
            if progress:
                self.progress[ident] = progress
        line = json.dumps({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        with self.lock:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
        answer = answers.get()
        with self.lock:
            self.progress.pop(ident, None)
        if "error" in answer:
            raise EngineError(method, answer["error"])
        return answer["result"]

    def close(self):
        # End of input: the engine finishes and exits with status 0.
        self.process.stdin.close()
        return self.process.wait()


def plan_for(probe, asset):
    """Two cuts of the clip with a caption over the second, its sound as the voice."""
    half = probe["durationUs"] // 2
    end = probe["durationUs"]
    neutral = {"center": {"x": 0.5, "y": 0.5}, "scale": 1.0}

    def cut(src_start, src_end, out_start, transition):
        return {"assetId": asset, "srcStartUs": src_start, "srcEndUs": src_end,
                "outStartUs": out_start, "outEndUs": out_start + src_end - src_start, "speed": 1.0,
                "transform": {"keyframes": [dict(neutral, outUs=out_start)]}, "transitionIn": transition}

    def voice(track, src_start, src_end, out_start):
        return {"id": track, "role": "voice", "assetId": asset, "generated": None,
                "srcStartUs": src_start, "srcEndUs": src_end, "outStartUs": out_start,
                "outEndUs": out_start + src_end - src_start, "speed": 1.0, "gain": [], "isolation": None}

    caption = {"id": "title", "role": "caption", "outStartUs": half, "outEndUs": end,
               "lines": [{"runs": [{"text": "Made by a client", "outStartUs": half, "outEndUs": end,
                                    "keyword": False}]}],
               "box": {"x": 0.1, "y": 0.75, "w": 0.8, "h": 0.15},
               "style": {"font": "inter", "weight": 700, "italic": False, "sizePct": 6, "lineHeight": 1.2,
                         "letterSpacingEm": 0, "color": "#ffffff", "shadow": None},
               "activeWordHighlight": False}
    fps = probe["fps"] or {"num": 30, "den": 1}
    return {
        "version": 1,
        "canvas": {"format": "horizontal" if probe["width"] >= probe["height"] else "vertical",
                   "width": probe["width"] // 2 * 2, "height": probe["height"] // 2 * 2, "fps": fps},
        "durationUs": end,
        "segments": [cut(0, half, 0, None),
                     cut(half, end, half, {"style": "smooth", "durationUs": 300000})],
        "videoOverlays": [],
        "textItems": [caption],
        "colorStack": [{"kind": "look", "look": "cool_film", "strength": 0.6, "outStartUs": half}],
        "background": None,
        "audioMix": {"tracks": [voice("voice", 0, half, 0), voice("voice2", half, end, half)],
                     "targetLufs": -16, "truePeakDb": -1},
        "timeMap": {"entries": []},
    }


def show_progress(what):
    def report(params):
        if params["total"]:
            print("  %s: %s %d of %d %s" % (what, params["phase"], params["done"], params["total"], params["unit"]))
    return report


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, clip, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    engine = Engine(program, os.path.join(work, "cache"), os.path.join(work, "models"))
    try:
        hello = engine.call("engine.hello", {"contractVersion": 9})
        print("engine %s, contract %d" % (hello["engineVersion"], hello["contractVersion"]))

        probe = engine.call("asset.probe", {"path": clip})
        print("probe: %s %dx%d, %.2f s, sound: %s" % (probe["kind"], probe["width"], probe["height"],
                                                      probe["durationUs"] / 1e6, probe["hasAudio"]))
        sources = {"clip": {"path": clip, "contentHash": probe["contentHash"]}}
        plan = plan_for(probe, "clip")
        render = {"plan": plan, "sources": sources, "variant": "after"}

        windows = engine.call("render.segments", render)["segments"]
        for window in windows:
            for track, extension in (("video", "mp4"), ("audio", "m4a")):
                out = os.path.join(work, "window-%d.%s" % (window["outStartUs"], extension))
                piece = engine.call("render.segment", dict(render, key=window["key"], track=track,
                                                           outStartUs=window["outStartUs"],
                                                           outEndUs=window["outEndUs"], outPath=out))
                how = "copied" if piece.get("copied") else "cached" if piece.get("cached") else "rendered"
                print("window %.2f-%.2f s %s: %d frames, %d bytes, %s" % (
                    window["outStartUs"] / 1e6, window["outEndUs"] / 1e6, track, piece["frameCount"],
                    piece["byteLength"], how))

        at = plan["durationUs"] * 3 // 4
        frame = engine.call("render.frame", dict(render, atUs=at, maxLongEdge=640,
                                                 outPath=os.path.join(work, "frame.jpg")))
        print("frame at %.2f s: %dx%d in %s" % (frame["ptsUs"] / 1e6, frame["width"], frame["height"], frame["path"]))

        # A plan with sound is exported with its mix.
        mix = engine.call("audio.mix", {"plan": plan, "sources": sources, "outPath": os.path.join(work, "mix.m4a")},
                          show_progress("mix"))
        print("mix: %.1f LUFS, true peak %.1f dB" % (mix["integratedLufs"], mix["truePeakDb"]))
        movie = engine.call("render.export", {"plan": plan, "sources": sources, "codec": "h264",
                                              "videoBitrate": 2000000, "audioPath": mix["path"],
                                              "outPath": os.path.join(work, "export.mp4")},
                            show_progress("export"))
        print("export: %d frames of %dx%d, %d bytes in %s" % (movie["frameCount"], movie["width"], movie["height"],
                                                              movie["byteLength"], movie["path"]))
    except EngineError as failure:
        print(failure, file=sys.stderr)
        engine.close()
        sys.exit(1)
    sys.exit(engine.close())


if __name__ == "__main__":
    main()
