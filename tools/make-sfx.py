#!/usr/bin/env python3
"""Makes the twelve built-in completion sounds in ui-pure/assets/sfx-k3/.

Each clip is synthesised here from a few sine partials with short envelopes (no recorded
material), written as 16-bit mono WAV and encoded with Debian's `lame` (apt install lame) as
a small constant-rate MP3. The MP3s are committed; run this again only to change a sound:

    tools/make-sfx.py [output folder]
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 44100


def tone(freq, dur, amp=0.5, attack=0.01, release=0.08, vibrato=0.0, slide=0.0, partials=(1.0, 0.35, 0.12)):
    """One note: partials of `freq`, an attack/release envelope, optional vibrato and a pitch
    slide of `slide` semitones over the note."""
    n = int(dur * RATE)
    out = []
    phase = 0.0
    for i in range(n):
        t = i / RATE
        f = freq * (2 ** (slide * (t / dur) / 12.0))
        if vibrato:
            f *= 1 + vibrato * math.sin(2 * math.pi * 6.0 * t)
        phase += 2 * math.pi * f / RATE
        env = min(1.0, t / attack) if attack > 0 else 1.0
        tail = dur - t
        if tail < release:
            env *= max(0.0, tail / release)
        s = sum(a * math.sin(phase * (k + 1)) for k, a in enumerate(partials))
        out.append(amp * env * s / sum(partials))
    return out


def rest(dur):
    return [0.0] * int(dur * RATE)


def seq(*parts):
    out = []
    for p in parts:
        out.extend(p)
    return out


def note(name):
    """Equal-tempered frequency of a note name such as "C5" or "F#4"."""
    names = {"C": -9, "C#": -8, "D": -7, "D#": -6, "E": -5, "F": -4, "F#": -3, "G": -2, "G#": -1, "A": 0, "A#": 1, "B": 2}
    pitch, octave = name[:-1], int(name[-1])
    return 440.0 * 2 ** ((names[pitch] + 12 * (octave - 4)) / 12.0)


def notes(names, dur, gap=0.02, **kw):
    return seq(*[seq(tone(note(n), dur, **kw), rest(gap)) for n in names])


SOUNDS = {
    "青禾唐笑": lambda: seq(notes(["E5", "G5", "C6"], 0.12, amp=0.45), tone(note("E6"), 0.45, amp=0.4, release=0.35)),
    "卧槽的": lambda: seq(tone(note("A4"), 0.18, slide=-3), tone(note("F4"), 0.38, slide=-5, vibrato=0.02, release=0.2)),
    "嘻嘻嘻": lambda: notes(["A5", "C#6", "E6"], 0.08, gap=0.05, amp=0.35, partials=(1.0, 0.2)),
    "曼波": lambda: seq(tone(note("G4"), 0.16), rest(0.03), tone(note("D5"), 0.3, release=0.2)),
    "曼波duang": lambda: tone(note("C5"), 0.6, slide=-12, vibrato=0.03, release=0.3, partials=(1.0, 0.5, 0.25)),
    "曼波wow": lambda: tone(note("C4"), 0.7, slide=12, vibrato=0.01, release=0.25, partials=(1.0, 0.6, 0.4, 0.2)),
    "曼波傻笑": lambda: seq(*[tone(note("B5" if i % 2 else "G5"), 0.06, attack=0.004, release=0.03) for i in range(8)]),
    "曼波哈基米": lambda: notes(["C5", "E5", "G5", "B5"], 0.1, amp=0.4),
    "曼波啊米诺斯": lambda: seq(notes(["D5", "F5", "A5", "F5"], 0.1), tone(note("D6"), 0.32, release=0.25)),
    "曼波我嘞个豆": lambda: seq(notes(["A5", "G5", "E5"], 0.09), tone(note("B5"), 0.3, slide=2, release=0.2)),
    "曼波普通人": lambda: seq(tone(note("E4"), 0.22), rest(0.05), tone(note("E4"), 0.3, release=0.2)),
    "曼波欧耶": lambda: seq(tone(note("C5"), 0.14), tone(note("E5"), 0.14), tone(note("G5"), 0.42, vibrato=0.015, release=0.3)),
}


def write_wav(path, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32000)) for s in samples))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "ui-pure", "assets", "sfx-k3")
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, make in SOUNDS.items():
            wav = os.path.join(tmp, "clip.wav")
            write_wav(wav, seq(make(), rest(0.05)))
            mp3 = os.path.join(out_dir, name + ".mp3")
            subprocess.run(["lame", "--quiet", "--noreplaygain", "-m", "m", "-b", "64", "--resample", "44.1", wav, mp3], check=True)
            print("%s %d" % (mp3, os.path.getsize(mp3)))


if __name__ == "__main__":
    main()
