"""Media and engines for the tests that send the document's examples: two
small movies made with ffmpeg, the placeholders the examples name, and the
engine that serves each method (render.live only in process)."""
import hashlib
import os
import shutil
import subprocess

from engine_client import InProcessEngine, ProcessEngine

try:
    # The media of the audio and analysis examples, where those are documented.
    from analysis_media import make_analysis_media
except ImportError:
    make_analysis_media = None


# The digit whose 64 repeats stand for each file's content hash in the
# examples (the document's x-example-placeholders says the same).
HASH_STAND_INS = {"$CLIP": "a", "$BROLL": "b", "$SPEECH": "c", "$SCENES": "d", "$FACE": "e", "$CAPTIONS": "f"}


def make_media(folder):
    video = os.path.join(folder, "video.mp4")
    broll = os.path.join(folder, "broll.mp4")
    ffmpeg = ["ffmpeg", "-v", "error", "-y"]
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2",
                             "-f", "lavfi", "-i", "sine=frequency=440:duration=2",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                             "-color_primaries", "bt709", "-color_trc", "bt709", "-c:a", "aac", "-shortest", video],
                   check=True)
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2",
                             "-vf", "negate", "-c:v", "libx264", "-pix_fmt", "yuv420p", broll], check=True)
    mask = os.path.join(folder, "mask.mp4")
    subprocess.run(ffmpeg + ["-f", "lavfi", "-i", "color=c=gray:size=320x180:rate=30:duration=2",
                             "-c:v", "libx264", "-pix_fmt", "yuv420p", mask], check=True)
    return video, broll, mask


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Session:
    def __init__(self, engine_binary, library, work):
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.work = work
        self.out = os.path.join(work, "out")
        os.makedirs(self.out)
        video, broll, mask = make_media(work)
        self.names = {"$CLIP": video, "$BROLL": broll, "$MASK": mask, "$OUT": self.out,
                      "$CLIP_HASH": digest(video), "$BROLL_HASH": digest(broll)}
        if make_analysis_media:
            self.names.update(make_analysis_media(work))
        # A content hash stands in the examples as a value its pattern takes.
        for name, digit in HASH_STAND_INS.items():
            self.names[digit * 64] = self.names.pop(name + "_HASH")
        self.engine_binary = engine_binary
        self.library = library
        self._process = None
        self._in_process = None

    def process(self):
        if not self._process:
            self._process = ProcessEngine(self.engine_binary, os.path.join(self.work, "cache"),
                                          os.path.join(self.work, "models"))
        return self._process

    def in_process(self):
        if not self._in_process:
            self._in_process = InProcessEngine(self.library, os.path.join(self.work, "cache-live"),
                                               os.path.join(self.work, "models"))
        return self._in_process

    def engine_for(self, method):
        return self.in_process() if method.get("x-in-process") else self.process()

    def close(self):
        if self._process:
            self._process.close()
        if self._in_process:
            self._in_process.close()
