"""The media the audio and analysis examples of docs/openrpc.json name, made
at test time: speech, three scenes, a face and a caption, each small enough
that its whole answer can stand in the document."""
import hashlib
import os
import subprocess

FFMPEG = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
X264 = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "veryfast"]
PORTRAIT = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png"
CAPTION_FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_analysis_media(folder):
    """The placeholders $SPEECH, $SCENES, $FACE and $CAPTIONS with their paths, and each *_HASH
    with its content hash."""
    speech = os.path.join(folder, "speech.wav")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "160", "-w", speech, "Hello world."], check=True)
    scenes = os.path.join(folder, "scenes.mp4")
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1",
                             "-f", "lavfi", "-i", "smptebars=size=320x240:rate=25:duration=1",
                             "-f", "lavfi", "-i", "color=c=0x803020:size=320x240:rate=25:duration=1",
                             "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1,format=yuv420p"] + X264 + [scenes], check=True)
    face = os.path.join(folder, "face.mp4")
    subprocess.run(FFMPEG + ["-loop", "1", "-framerate", "25", "-i", PORTRAIT, "-t", "1", "-vf", "scale=512:512"]
                   + X264 + [face], check=True)
    captions = os.path.join(folder, "captions.mp4")
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "color=c=0x305070:size=640x360:rate=25:duration=2", "-vf",
                             "drawtext=text='SUBSCRIBE NOW':fontcolor=white:fontsize=40:x=(w-text_w)/2:y=h-80:"
                             "fontfile=" + CAPTION_FONT] + X264 + [captions], check=True)
    names = {}
    for key, path in (("$SPEECH", speech), ("$SCENES", scenes), ("$FACE", face), ("$CAPTIONS", captions)):
        names[key] = path
        names[key + "_HASH"] = digest(path)
    return names
