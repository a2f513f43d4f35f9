#!/usr/bin/python3
"""Names the voice prompts the simulated board played, in playing order.

Each playback is captured as ROOT/sim/audio/ao<dev>_<n>.wav (n counts up). A
capture is named after the prompt file under
ROOT/customer/Desktop/voice_warning whose samples it starts with; "?" when none
matches. Prints one line per capture: number, prompt name, file.

As a module: played_prompts(root) -> [(n, name, path), ...].
"""
import argparse
import os
import re

CAPTURE = re.compile(r"^ao(\d+)_(\d+)\.wav$")


def pcm(path):
    """The bytes after the 44-byte header."""
    with open(path, "rb") as f:
        return f.read()[44:]


def played_prompts(root, dev=0):
    clips = {}
    folder = os.path.join(root, "customer/Desktop/voice_warning")
    if os.path.isdir(folder):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".wav"):
                data = pcm(os.path.join(folder, name))
                if data:
                    clips[name[:-4]] = data
    audio = os.path.join(root, "sim/audio")
    found = []
    if os.path.isdir(audio):
        for name in os.listdir(audio):
            m = CAPTURE.match(name)
            if m and int(m.group(1)) == dev:
                found.append((int(m.group(2)), os.path.join(audio, name)))
    out = []
    for n, path in sorted(found):
        data = pcm(path)
        prompt = next((k for k, clip in clips.items() if data.startswith(clip)), "?")
        out.append((n, prompt, path))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("root", help="the root folder of the simulated board")
    a = ap.parse_args()
    for n, prompt, path in played_prompts(os.path.abspath(a.root)):
        print(f"{n:4d}  {prompt}  {path}")


if __name__ == "__main__":
    main()
