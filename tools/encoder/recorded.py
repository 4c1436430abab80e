"""Recorded instruments and voice for tools/encoder/fidelity.py: short pieces written here as MIDI files and
played by fluidsynth on Debian's General MIDI soundfont (its sampled instruments: plucked strings, mallets,
piano, a band with drums, bells), and the voice recordings alsa-utils ships.

A piece is a two-second bar (4 beats at 120 bpm) of a few parts, repeated to the length asked for; fluidsynth
renders it to float samples (no dither) with its reverb and chorus at fixed settings and one thread, so the
same piece always gives the same samples. The voice is the recordings read one after another, resampled to
the tool's rate."""
import os
import shutil
import struct
import subprocess
import tempfile
import warnings

import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as sps

SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"
VOICE_DIR = "/usr/share/sounds/alsa"
VOICE_FILES = ["Front_Center.wav", "Front_Left.wav", "Front_Right.wav", "Rear_Center.wav", "Side_Left.wav"]
TICKS = 480  # per beat
BEAT = 0.5  # seconds (120 bpm)
BAR = 4  # beats
DRUMS = 9  # the General MIDI percussion channel
# fluidsynth's settings that shape the sound, fixed here so that a newer default cannot change the material.
SYNTH = ["-R", "1", "-C", "1", "-o", "synth.reverb.room-size=0.4", "-o", "synth.reverb.damp=0.3",
         "-o", "synth.reverb.width=0.8", "-o", "synth.reverb.level=0.35", "-o", "synth.chorus.nr=3",
         "-o", "synth.chorus.level=1.2", "-o", "synth.chorus.speed=0.3", "-o", "synth.chorus.depth=4",
         "-o", "synth.cpu-cores=1", "-o", "synth.polyphony=256", "-O", "float"]


# ---- a MIDI file ----

def varlen(n):
    out = [n & 0x7F]
    while n > 0x7F:
        n >>= 7
        out.append(0x80 | (n & 0x7F))
    return bytes(reversed(out))


def track(events):
    """One track chunk from (tick, bytes) events, in time order, ended after the last."""
    body, now = b"", 0
    for tick, data in sorted(events, key=lambda e: (e[0], e[1][0] & 0xF0 != 0x80)):
        body += varlen(tick - now) + data
        now = tick
    body += b"\x00\xff\x2f\x00"
    return b"MTrk" + struct.pack(">I", len(body)) + body


def midi_file(parts, beats):
    """A type 1 MIDI file: a tempo track, then per part (channel, program, pan 0-127, [(beat, length in beats,
    key, velocity)]) its program, pan and notes; every track ends at `beats`."""
    end = int(beats * TICKS)
    tempo = [(0, b"\xff\x51\x03" + int(BEAT * 1e6).to_bytes(3, "big")), (end, b"\xff\x01\x00")]
    tracks = [track(tempo)]
    for channel, program, pan, notes in parts:
        ev = [(0, bytes([0xB0 | channel, 10, pan])), (0, bytes([0xB0 | channel, 91, 40])),
              (0, bytes([0xB0 | channel, 93, 0]))]
        if channel != DRUMS:
            ev.append((0, bytes([0xC0 | channel, program])))
        for at, length, key, velocity in notes:
            start = int(round(at * TICKS))
            if start >= end:
                continue
            stop = min(end, start + max(1, int(round(length * TICKS))))
            ev += [(start, bytes([0x90 | channel, key, velocity])), (stop, bytes([0x80 | channel, key, 0]))]
        ev.append((end, b"\xff\x01\x00"))
        tracks.append(track(ev))
    return b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), TICKS) + b"".join(tracks)


def bars(pattern, count, bar=BAR):
    """The bar's notes (beat within the bar, length, key, velocity), or a list of bars played in turn, over
    `count` bars."""
    bars_ = pattern if isinstance(pattern[0], list) else [pattern]
    return [(b * bar + at, length, key, vel) for b in range(count) for at, length, key, vel in bars_[b % len(bars_)]]


def arpeggio(chord, step, length, velocity, start=0.0, per_bar=BAR):
    """The chord's keys up and down in `step` beats over one bar, each ringing `length` beats."""
    order = chord + chord[-2:0:-1]
    return [(start + i * step, length, order[i % len(order)], velocity - 6 * (i % 2))
            for i in range(int((per_bar - start) / step))]


# ---- the pieces ----

def halves(chords, part):
    """Bars of two chords each, two beats apiece: part(chord) gives a chord's notes within its two beats."""
    return [part(x) + [(2 + at, ln, k, v) for at, ln, k, v in part(y)] for x, y in zip(chords[::2], chords[1::2])]


def guitar_steel(n):
    """Open chords fingerpicked on a steel-string guitar (eighths, each string ringing on), a bass on the roots."""
    chords = [[40, 47, 52, 56, 59, 64], [43, 47, 50, 55, 59, 67], [45, 52, 57, 61, 64, 69], [38, 45, 50, 54, 57, 62]]
    guitar = halves(chords, lambda c: arpeggio(c, 0.5, 1.5, 96, per_bar=2))
    bass = halves(chords, lambda c: [(0, 1.5, c[0] - 12, 100), (1.5, 0.5, c[0] - 5, 90)])
    return [(0, 25, 50, bars(guitar, n)), (1, 32, 72, bars(bass, n))]


def guitar_nylon(n):
    """A nylon-string guitar's chords and melody, a fretless bass, a harpsichord's broken chords."""
    chords = [[45, 52, 57, 60, 64], [41, 48, 53, 57, 60], [43, 50, 55, 59, 62], [40, 47, 52, 56, 59]]
    guitar = halves(chords, lambda c: [(0, 1, k, 84) for k in c] + [(1, 0.5, c[-1] + 5, 100),
                                                                      (1.5, 0.5, c[-1] + 3, 96)])
    bass = halves(chords, lambda c: [(0, 1, c[0] - 12, 100), (1, 1, c[0] - 5, 90)])
    harpsichord = halves(chords, lambda c: arpeggio([k + 12 for k in c[1:]], 0.25, 0.3, 70, per_bar=2))
    return [(0, 24, 40, bars(guitar, n)), (1, 35, 64, bars(bass, n)), (2, 6, 90, bars(harpsichord, n))]


def mallets(n):
    """A glockenspiel's tune over a celesta's and a music box's broken chords, vibraphone chords, tubular bells
    on the bar."""
    tune = [84, 88, 91, 96, 93, 91, 88, 86]
    glock = [(i * 0.5, 0.45, tune[i], 90) for i in range(8)]
    celesta = arpeggio([72, 76, 79, 84], 0.25, 0.25, 76)
    box = arpeggio([79, 83, 86, 91], 1 / 3, 0.3, 80, start=1 / 6)
    vibes = [(0, 2, k, 70) for k in (60, 64, 67, 71)] + [(2, 2, k, 70) for k in (62, 65, 69, 72)]
    bells = [(0, 2, 72, 100), (2, 2, 67, 90)]
    return [(0, 9, 80, bars(glock, n)), (1, 8, 40, bars(celesta, n)), (2, 10, 100, bars(box, n)),
            (3, 11, 56, bars(vibes, n)), (4, 14, 64, bars(bells, n))]


def piano(n):
    """A piano: a left hand's broken chords under a right hand's tune in octaves."""
    chords = [[36, 43, 52, 55], [33, 40, 48, 52], [29, 36, 45, 48], [31, 38, 47, 50]]
    tune = {36: [76, 74], 33: [72, 76], 29: [77, 81], 31: [79, 74]}
    left = halves(chords, lambda c: arpeggio(c, 0.5, 0.9, 80, per_bar=2))
    right = halves(chords, lambda c: [(i, 1.0, k + o, 100 - 10 * o // 12) for i, k in enumerate(tune[c[0]])
                                      for o in (0, 12)])
    return [(0, 0, 54, bars(left, n)), (1, 0, 74, bars(right, n))]


def band(n):
    """A band: drums (kick, snare, hi-hats, a crash on the first bar), an electric bass, a clean electric guitar,
    strings and brass."""
    drums = [(b, 0.25, 36, 110) for b in (0, 1.5, 2)] + [(b, 0.25, 38, 105) for b in (1, 3)] + \
            [(i * 0.5, 0.2, 42, 80 + 15 * (i % 2 == 0)) for i in range(8)]
    crash = [(0, 1, 49, 100)]
    chords = [[48, 52, 55], [45, 48, 52], [41, 45, 48], [43, 47, 50]]
    bass = halves(chords, lambda c: [(i * 0.5, 0.45, c[0] - 12 + 12 * (i == 3), 100) for i in range(4)])
    guitar = halves(chords, lambda c: [(i * 0.5 + 0.25, 0.2, k + 12, 80) for i in range(4) for k in c])
    strings = halves(chords, lambda c: [(0, 2, k + 12, 70) for k in c])
    brass = halves(chords, lambda c: [(1, 0.4, c[2] + 12, 100), (1.5, 0.5, c[1] + 12, 100)])
    return [(DRUMS, 0, 64, bars(drums, n) + crash), (1, 33, 64, bars(bass, n)), (2, 27, 90, bars(guitar, n)),
            (3, 48, 40, bars(strings, n)), (4, 61, 76, bars(brass, n))]


def bells(n):
    """Tubular bells rung down a scale (a peal), a tinkle bell over them."""
    peal = [(i * 0.5, 2.0, k, 110) for i, k in enumerate((79, 77, 76, 74, 72, 71, 69, 67))]
    tinkle = [(i, 0.8, 96 + (i % 2) * 4, 90) for i in range(4)]
    return [(0, 14, 64, bars(peal, n)), (1, 112, 90, bars(tinkle, n))]


def alarm(n):
    """An alarm: one high note struck sixteen times a second for a second and a half, then still, as a bell
    alarm clock rings."""
    ring = [(i / 8, 0.1, 100 + (i % 2), 120) for i in range(24)]
    return [(0, 14, 64, bars(ring, n)), (1, 9, 64, bars([(at, 0.1, 108, 100) for at, *_ in ring], n))]


PIECES = {"guitar-steel": guitar_steel, "guitar-nylon": guitar_nylon, "mallets": mallets, "piano": piano,
          "band": band, "bells": bells, "alarm": alarm}


def needs():
    """What fluidsynth and its soundfont lack here, as a complaint naming the Debian package; None when both
    are there."""
    if shutil.which("fluidsynth") is None:
        return "fluidsynth is needed for the recorded instruments (Debian's fluidsynth; scripts/setup installs it)"
    if not os.path.exists(SOUNDFONT):
        return f"{SOUNDFONT} is needed for the recorded instruments (Debian's fluid-soundfont-gm; scripts/setup " \
               "installs it)"
    return None


def render(name, seconds, rate):
    """The piece played by fluidsynth: float samples, two channels, at `rate`, `seconds` long; a ValueError
    naming the package when fluidsynth or the soundfont is missing."""
    if complaint := needs():
        raise ValueError(complaint)
    count = int(np.ceil(seconds / (BAR * BEAT)))
    with tempfile.TemporaryDirectory() as tmp:
        mid, wav = os.path.join(tmp, "piece.mid"), os.path.join(tmp, "piece.wav")
        with open(mid, "wb") as f:
            f.write(midi_file(PIECES[name](count), count * BAR + 1))
        run = subprocess.run(["fluidsynth", "-ni", "-q", *SYNTH, "-F", wav, "-T", "wav", "-r", str(rate),
                              "-g", "0.4", SOUNDFONT, mid], capture_output=True, text=True)
        if run.returncode or not os.path.exists(wav):
            raise ValueError(f"fluidsynth could not render {name}: {(run.stderr or run.stdout).strip()[-300:]}")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", wavfile.WavFileWarning)  # fluidsynth's LIST chunk
            got, y = wavfile.read(wav)
    if got != rate:
        raise ValueError(f"fluidsynth rendered {name} at {got} Hz, not {rate}")
    y = y.astype(float).reshape(len(y), -1)[: int(seconds * rate)]
    if len(y) < int(seconds * rate):
        y = np.concatenate([y, np.zeros((int(seconds * rate) - len(y), y.shape[1]))])
    return y


def voice(seconds, rate):
    """The alsa-utils voice recordings one after another (a spoken channel name each), as many as the length
    takes, at `rate`, two equal channels; a ValueError naming the package when they are missing."""
    parts = []
    for name in VOICE_FILES:
        path = os.path.join(VOICE_DIR, name)
        if not os.path.exists(path):
            raise ValueError(f"{path} is needed for the recorded voice (Debian's alsa-utils; scripts/setup "
                             "installs it)")
        got, y = wavfile.read(path)
        y = y.astype(float) / 32768
        y = y.mean(axis=1) if y.ndim > 1 else y
        if got != rate:
            g = np.gcd(got, rate)
            y = sps.resample_poly(y, rate // g, got // g)
        parts.append(y)
    y = np.concatenate(parts)
    n = int(seconds * rate)
    y = np.tile(y, n // len(y) + 1)[:n]
    return np.stack([y, y], 1)
