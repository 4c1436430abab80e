#!/usr/bin/python3
"""Writes music.wav: three seconds of a music-like stereo signal (44100 Hz, 16-bit), the audio
example the README feeds to an audio service. Deterministic: the same file on every run.

A plucked melody with harmonics on the left, a bass line on the right, a chord in both and a
little noise, so that the encoder has tones, attacks and a noise floor to code.
"""

import math
import random
import struct
import sys
import wave

RATE = 44100
SECONDS = 3.0


def note(f0: float, t: float, start: float, length: float, harmonics: int) -> float:
    if t < start or t >= start + length:
        return 0.0
    u = t - start
    env = min(1.0, u * 200.0) * math.exp(-3.0 * u / length)
    return env * sum(math.sin(2 * math.pi * f0 * h * u) / h for h in range(1, harmonics + 1))


def main(path: str) -> None:
    rng = random.Random(24)
    melody = [440.0, 494.0, 523.3, 587.3, 659.3, 587.3, 523.3, 494.0, 440.0, 392.0, 440.0, 523.3]
    bass = [110.0, 110.0, 146.8, 130.8]
    frames = bytearray()
    for i in range(int(RATE * SECONDS)):
        t = i / RATE
        lead = note(melody[int(t / 0.25) % len(melody)], t, int(t / 0.25) * 0.25, 0.25, 6)
        low = note(bass[int(t / 0.75) % len(bass)], t, int(t / 0.75) * 0.75, 0.75, 3)
        chord = sum(math.sin(2 * math.pi * f * t) for f in (261.6, 329.6, 392.0)) / 3
        noise = rng.uniform(-1.0, 1.0)
        left = 0.45 * lead + 0.15 * low + 0.12 * chord + 0.02 * noise
        right = 0.15 * lead + 0.45 * low + 0.12 * chord + 0.02 * noise
        frames += struct.pack("<hh", int(max(-1.0, min(1.0, left)) * 30000), int(max(-1.0, min(1.0, right)) * 30000))
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))


if __name__ == "__main__":
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        # --help (or anything unexpected) writes nothing: a file named after an option helps no one.
        asked = sys.argv[1:] in (["--help"], ["-h"])
        print(f"usage: make_music_wav.py [OUT.wav]   (default music.wav)\n{__doc__}",
              file=sys.stdout if asked else sys.stderr)
        sys.exit(0 if asked else 2)
    main(sys.argv[1] if len(sys.argv) > 1 else "music.wav")
