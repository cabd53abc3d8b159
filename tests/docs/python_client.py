#!/usr/bin/env python3
"""Runs the Python example client against the built engine on a clip made
here, and checks what it wrote.

    python_client.py ENGINE CLIENT WORK-FOLDER
"""
import os
import shutil
import subprocess
import sys


def main():
    engine, client, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=480x270:rate=25:duration=3",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=3",
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25",
                    "-c:a", "aac", "-shortest", clip], check=True)
    out = os.path.join(work, "out")
    run = subprocess.run([sys.executable, client, engine, clip, out], capture_output=True, text=True, timeout=300)
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)
    faults = []
    if run.returncode != 0:
        faults.append("the client ended with status %d" % run.returncode)
    windows = [f for f in os.listdir(out) if f.startswith("window-")] if os.path.isdir(out) else []
    # Two cuts of 1.5 s: each window has a video and an audio piece.
    if len(windows) < 4:
        faults.append("the client wrote %d window pieces" % len(windows))
    for name, magic, at in (("frame.jpg", b"\xff\xd8\xff", 0), ("export.mp4", b"ftyp", 4), ("mix.m4a", b"ftyp", 4)):
        path = os.path.join(out, name)
        if not os.path.isfile(path):
            faults.append("%s was not written" % name)
            continue
        with open(path, "rb") as f:
            if f.read(at + len(magic))[at:] != magic:
                faults.append("%s is not the file it should be" % name)
    if "export: 75 frames of 480x270" not in run.stdout:
        faults.append("the export is not 75 frames of 480x270")
    for fault in faults:
        print("FAIL " + fault)
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
