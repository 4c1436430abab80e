#!/usr/bin/python3
"""How loud the band SBR rebuilds comes back against its input, on program material, for every SBR tuning.

  tools/encoder/fidelity.py BINARY [--against BINARY] [--jobs N] [--modes M,...] [--rates R,...]
                            [--bitrates B,...] [--tunings MODE:RATE:BITRATE,...] [--only NAME,...]
                            [--seconds S] [--after S] [--faad] [--core] [--csv FILE]
  tools/encoder/fidelity.py BINARY --tones [--against BINARY] [--levels=L,...] [--freqs F,...]
                            [--tone-grid few|all] [--modes ...] [--rates ...] [--bitrates ...] [--tunings ...]

The tunings: every channel mode and coding rate the encoder codes with SBR, at two bit rates per row of
the SBR tuning table (src/encoder/sbr/SbrTuning.cpp, read at start: a row's lowest and highest whole
kbit/s inside the range the encoder accepts for the mode and rate; two-channel modes tuned as mono take
the mono rows at twice their rates), and the bit rates in NAMED. The material, generated from fixed seeds
(the same samples every run, 6 s by default): two music-like mixtures (harmonic instruments with vibrato,
a bass, drums, a reverberant tail, panned in stereo), speech from espeak-ng in four voices (its 22050 Hz
output resampled, its top band copied up to 19.6 kHz: see extended()), pink noise and a chord of steady
sines; and recorded instruments, pieces written as MIDI files and played by fluidsynth on Debian's General
MIDI soundfont (a steel-string guitar with a bass, a nylon-string guitar with a fretless bass and a
harpsichord, mallets, a piano, a band with drums, bells, an alarm's fast repeated high note: see
recorded.py), and the voice recordings of alsa-utils, each peaking at -3 dBFS; a mono mode codes the
mixtures' mid channel. Each case is coded, decoded by ffmpeg to float (faad
too with --faad), aligned with the input (taken to the coding rate) by cross-correlation within 256
samples of the delay the encoder states, and cut into 20 ms frames (a Hann window of 40 ms centred on
each). Per third-octave band whose centre lies between the crossover and the top of the coded band, over
its part above the crossover: the decoded level minus the input's, in dB, over the frames where the
input's band stands above -60 dBFS and within 40 dB of its own loudest frame; printed as the mean and the
mean absolute error (MAE), and the same for the whole band from the crossover to the top ("HB"). The steady
sines are judged on "HB" only (SBR plays a tone at its band's centre, not at the tone's frequency). With
--core, the core's own third-octave bands from 1 kHz to the crossover are judged the same way ("core 1k",
...): the rebuilt band copies them, and bits a hold spends on one band are another band's holes. With
--after S only the frames from S seconds on are judged: a stream's first word out of digital silence comes
before anything louder was played; it keeps its level where it lasts, but a first burst too short to tell
from a click, with no louder vowel yet within the encoder's look-ahead, is held as one. --after 0.3 shows
the figures with the stream's start apart (the goal counts the whole stream).

The crossover is measured, not looked up: pink noise through each tuning (one of the materials), the
coherence of the decoded signal with the input per QMF channel (coding rate / 128 wide): the core codes the
waveform (about 0.5), SBR rebuilds the band from energies alone (under 0.01); the crossover is the lowest
channel from which the coherence stays under 0.05 up to the top. The top is the bandwidth the encoder prints.

With --against, the second binary codes the same cases, its figures are printed under each line, then the
differences; a band whose mean is more than 0.5 dB under the other's (the other's counted at most at the
input's: 0 dB) or whose MAE is more than 0.3 dB over it is flagged "!" and counted. A band either build judges on fewer than 15 frames (0.3 s: speech's top band,
32 dB under its voice, passes the floor in a syllable or two) is marked "~" instead, neither flagged nor
counted: its mean is one sound's, not the band's. Exit status 1 when any band is flagged.

--tones scans steady sines instead, 4 s long, from 4 to 16 kHz in 250 Hz steps and at 11818.1 Hz, at
-1, -1.9, -6 and -20 dBFS (peak), the same in both channels of the two-channel modes, every mode at each
coding rate (--tone-grid few: the lowest and highest bit rate of each mode and rate, and stereo at 44100 Hz
at 32000 and 64000 bit/s; all: every tuning). Per case, each channel's level per 20 ms frame after the
first 0.3 s and before the SBR frame that holds the tone's end (2048 samples at the coding rate, and a frame
more: the sine's cut is a transient, and a frame of several envelopes is coded at the stream's 3 dB
resolution, which moves a level on an odd 1.5 dB step by exactly 1.5 dB), against its median there (the
steady level): the deepest dip and highest rise, where (the input's time: the stated delay taken off), the
frames off by more than 1.5 dB, and the steady level against the input's ("q" where it lies more than 6 dB
under: a tone lost altogether is steady too). A tone holds when every frame is within 1.5 dB; those above
the crossover and under the top (the rebuilt band) are marked "sbr", the rest listed too. Exit status 1
when one within the rebuilt band does not hold.

Exit status: 0 nothing flagged; 1 a band flagged (a tone that does not hold, with --tones), or the
material could not be made (espeak-ng, fluidsynth,
its soundfont or the voice recordings missing); 2 usage error (the command line).

A tool for judging the encoder, not a test: tests/encoder/api/test_sbr_fidelity.py holds a few of its
cases (imports its material and measures) against figures it measured on the earlier encoder; a change
to the material or the measure here asks for those figures to be measured again."""
import argparse
import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as sps

RATE = 44100
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TUNING_SOURCE = os.path.join(TOP, "src", "encoder", "sbr", "SbrTuning.cpp")
# Channel mode -> coding rate -> the bit rates the encoder accepts with SBR (both ends included): the peak
# survey's table.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peak_survey import SBR_RANGES  # noqa: E402
import recorded  # noqa: E402
MATERIALS = ["music-a", "music-b", "speech-m", "speech-f", "pink", "tones", "speech-m2", "speech-f2",
             *recorded.PIECES, "voice"]
# SBR plays a tone back as a sinusoid at its band's centre, not at the tone's frequency: the tones' third-octave
# bands would measure where the sinusoid went, so only the whole rebuilt band is judged on them.
HB_ONLY = {"tones"}
FRAME_SECONDS = 0.02
# Frames before this many seconds are not judged (--after); 0 judges the whole stream.
JUDGED_AFTER = 0.0
FLOOR_DBFS = -60.0  # an input band under this in a frame is not judged there
FLOOR_UNDER_PEAK = 40.0  # nor one this far under its own loudest frame
COHERENCE_SBR = 0.05  # the core's top channel at the lowest rates 0.05-0.2, the first rebuilt one under 0.04
MEAN_SLACK = 0.5  # against the other build: a band's mean this far under it is flagged
MAE_SLACK = 0.3  # and its MAE this far over it
THIN_FRAMES = 15  # a band judged on fewer frames than this by either build is not flagged
TONE_HOLD = 1.5
TONE_SETTLE = 0.3
SBR_FRAME_SAMPLES = 2048  # output samples of one SBR frame at the coding rate
TONE_SECONDS = 4.0
TONE_QUIET = 6.0  # a steady level this far under the input's is marked: a tone lost holds "steady" too
FAAD_LEAD = 2048  # faad drops its first decoded frame
# Bit rates a station uses, between the rows' ends above: in the grid too.
NAMED = [("stereo", 44100, 32000), ("stereo", 44100, 48000), ("stereo", 44100, 64000), ("mono", 44100, 24000),
         ("mono", 24000, 16000), ("dual-mono", 44100, 64000), ("stereo-mono-sbr", 44100, 48000)]


# ---- the tunings ----

def tuning_rows(path=TUNING_SOURCE):
    """(bit rate from, to (excluded), core rate, channels) of each row of the SBR tuning table."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*\{\s*0,\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+),", line)
            if m:
                rows.append(tuple(int(v) for v in m.groups()))
    if not rows:
        sys.exit(f"fidelity: no tuning rows read from {path}")
    return rows


def tunings(modes=None, rates=None, bitrates=None):
    """(mode, coding rate, bit rate) of every tuning: per table row, its lowest and highest whole kbit/s
    inside the accepted range (a bit rate on a row's first value codes a few bit/s under it, in the row
    below, so the lowest taken is one kbit/s over)."""
    out = []
    rows = tuning_rows()
    for mode, by_rate in SBR_RANGES.items():
        if modes and mode not in modes:
            continue
        channels, factor = (2, 1) if mode == "stereo" else (1, 1 if mode == "mono" else 2)
        for rate, (lo, hi) in by_rate.items():
            if rates and rate not in rates:
                continue
            picked = set()
            for start, stop, core, ch in rows:
                if core * 2 != rate or ch != channels:
                    continue
                a = max(lo, (start * factor // 1000 + 1) * 1000)
                b = min(hi, ((stop * factor - 1) // 1000) * 1000)
                if a <= b:
                    picked.update((a, b))
            picked.update(b for m, r, b in NAMED if (m, r) == (mode, rate))
            out += [(mode, rate, b) for b in sorted(picked) if not bitrates or b in bitrates]
    return out


def tone_tunings(grid, modes=None, rates=None, bitrates=None):
    every = tunings(modes, rates, bitrates)
    if grid == "all" or bitrates:
        return every
    out = []
    for mode, by_rate in SBR_RANGES.items():
        for rate in by_rate:
            mine = [t for t in every if t[:2] == (mode, rate)]
            if mine:
                out += [mine[0]] + ([mine[-1]] if len(mine) > 1 else [])
    out += [t for t in NAMED if t[0] == "stereo" and t[2] != 48000 and t in every]
    return list(dict.fromkeys(out))


# ---- the material ----

def pan(x, position):
    """A mono part placed between left (-1) and right (+1) at constant power."""
    angle = (position + 1) * np.pi / 4
    return np.stack([np.cos(angle) * x, np.sin(angle) * x], 1)


def adsr(n, attack, release, sustain=0.8, decay=0.15):
    t = np.arange(n) / RATE
    env = np.minimum(t / attack, 1.0)
    env = np.where(t > attack, sustain + (1 - sustain) * np.exp(-(t - attack) / decay), env)
    tail = np.clip((n / RATE - t) / release, 0.0, 1.0)
    return env * tail


def harmonic_note(f, seconds, rng, tilt=1.2, vibrato=(5.5, 0.004), top=16000.0, pluck=0.0):
    """A note of partials up to `top` (amplitude 1/k^tilt) with vibrato of (rate Hz, relative depth)
    starting softly after 80 ms; with pluck > 0 each partial decays, the higher ones faster."""
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    rate, depth = vibrato
    onset = np.clip((t - 0.08) / 0.2, 0.0, 1.0)
    bend = depth * onset * np.sin(2 * np.pi * rate * t + rng.uniform(0, 2 * np.pi))
    phase = 2 * np.pi * f * np.cumsum(1.0 + bend) / RATE
    x = np.zeros(n)
    for k in range(1, int(top / f) + 1):
        a = k ** -tilt
        if pluck:
            a = a * np.exp(-t * pluck * (1 + 0.3 * k))
        x += a * np.sin(k * phase + rng.uniform(0, 2 * np.pi))
    return x


def noise_hit(rng, seconds, lo, hi, decay):
    n = int(seconds * RATE)
    sos = sps.butter(4, [lo / (RATE / 2), min(hi, 0.98 * RATE / 2) / (RATE / 2)], btype="band", output="sos")
    return sps.sosfilt(sos, rng.standard_normal(n)) * np.exp(-np.arange(n) / RATE / decay)


def kick(seconds=0.35):
    t = np.arange(int(seconds * RATE)) / RATE
    f = 50 + 100 * np.exp(-t / 0.03)
    return np.sin(2 * np.pi * np.cumsum(f) / RATE) * np.exp(-t / 0.09)


def reverb(x, rng, seconds=1.6, rt60=1.2, mix=0.25):
    """A diffuse tail: the mix convolved with decaying noise, a different draw in each channel, dulled."""
    n = int(seconds * RATE)
    decay = np.exp(-6.9 * np.arange(n) / RATE / rt60)
    sos = sps.butter(2, 9000 / (RATE / 2), output="sos")
    out = x.copy()
    for c in range(2):
        ir = sps.sosfilt(sos, rng.standard_normal(n)) * decay
        ir *= mix / np.sqrt(np.sum(ir**2))
        out[:, c] += sps.fftconvolve(x[:, c], ir)[: len(x)]
    return out


def place(out, part, start):
    start = int(start * RATE)
    if start >= len(out):
        return
    m = min(len(part), len(out) - start)
    out[start : start + m] += part[:m]


def music_a(seconds, rng):
    """Four chords at 120 bpm on a bright organ-like part with vibrato (left), a lead line (right), bass,
    kick, snare and hi-hats, in a room."""
    n = int(seconds * RATE)
    out = np.zeros((n, 2))
    chords = [(261.63, 329.63, 392.00), (220.00, 261.63, 329.63), (174.61, 220.00, 261.63),
              (196.00, 246.94, 293.66)]
    lead = [523.25, 587.33, 659.26, 783.99, 659.26, 587.33, 523.25, 493.88]
    for bar in range(int(np.ceil(seconds / 2))):
        chord = chords[bar % 4]
        for f in chord:
            note = harmonic_note(f, 2.0, rng, tilt=1.3, vibrato=(rng.uniform(5, 6.5), 0.004))
            place(out, pan(0.05 * note * adsr(len(note), 0.04, 0.2), -0.5), 2.0 * bar)
        bass = harmonic_note(chord[0] / 4, 2.0, rng, tilt=2.0, vibrato=(5.0, 0.0), top=3000)
        place(out, pan(0.25 * bass * adsr(len(bass), 0.01, 0.1, 0.6, 0.3), 0.0), 2.0 * bar)
        for i in range(8):
            f = lead[(i + bar) % len(lead)]
            note = harmonic_note(f, 0.25, rng, tilt=1.0, vibrato=(6.0, 0.006))
            place(out, pan(0.06 * note * adsr(len(note), 0.01, 0.06), 0.6), 2.0 * bar + 0.25 * i)
        for beat in range(4):
            at = 2.0 * bar + 0.5 * beat
            if beat % 2 == 0:
                place(out, pan(0.5 * kick(), 0.0), at)
            else:
                n = int(0.3 * RATE)
                body = np.sin(2 * np.pi * 185 * np.arange(n) / RATE)
                snare = noise_hit(rng, 0.3, 1000, 9000, 0.06) + 0.5 * body * np.exp(-np.arange(n) / RATE / 0.05)
                place(out, pan(0.3 * snare, 0.1), at)
            for half in (0.0, 0.25):
                place(out, pan(0.12 * noise_hit(rng, 0.12, 7000, 20000, 0.03), 0.4), at + half)
    out = reverb(out, rng)
    return 0.7 * out / np.max(np.abs(out))


def music_b(seconds, rng):
    """A slower minor piece at 96 bpm: plucked notes with bright decaying partials (left), a wide pad of
    detuned voices with slow vibrato, a ride cymbal (right), claps, a bass, in a longer room."""
    n = int(seconds * RATE)
    out = np.zeros((n, 2))
    beat = 60 / 96
    roots = [110.0, 87.31, 130.81, 98.00]
    pluck_steps = [1, 1.5, 2, 3, 2.378, 2, 1.5, 3]
    for bar in range(int(np.ceil(seconds / (4 * beat)))):
        root = roots[bar % 4]
        at = 4 * beat * bar
        for voice, ratio in enumerate((2, 2.378, 3, 4)):
            for detune in (0.997, 1.003):
                note = harmonic_note(root * ratio * detune, 4 * beat, rng, tilt=1.1,
                                     vibrato=(rng.uniform(4.0, 5.5), 0.003))
                place(out, pan(0.018 * note * adsr(len(note), 0.25, 0.4, 0.9), -0.8 + 0.5 * voice), at)
        for i, step in enumerate(pluck_steps):
            note = harmonic_note(root * 2 * step, 0.8, rng, tilt=0.9, vibrato=(5.0, 0.002), pluck=3.0)
            place(out, pan(0.1 * note * adsr(len(note), 0.002, 0.05, 1.0, 1.0), -0.6), at + i * beat / 2)
        bass = harmonic_note(root / 2, 4 * beat, rng, tilt=1.8, vibrato=(4.0, 0.0), top=2500)
        place(out, pan(0.3 * bass * adsr(len(bass), 0.02, 0.2, 0.5, 0.4), 0.0), at)
        for b in range(4):
            place(out, pan(0.1 * noise_hit(rng, 1.0, 5000, 16000, 0.35), 0.7), at + b * beat)
            if b % 2:
                for d in (0.0, 0.012, 0.021):
                    place(out, pan(0.2 * noise_hit(rng, 0.2, 800, 6000, 0.04), -0.1), at + b * beat + d)
            else:
                place(out, pan(0.45 * kick(), 0.0), at + b * beat)
    out = reverb(out, rng, seconds=2.4, rt60=1.8, mix=0.35)
    return 0.7 * out / np.max(np.abs(out))


SENTENCES = {
    "speech-m": ("en-us+m3", 165, "Good morning, this is the news at six. Heavy showers are spreading from the west, "
                 "with strong gusts along the coast. Traffic is slow on the ring road, so leave a little earlier."),
    "speech-f": ("en-gb+f3", 150, "Next, some music for a Sunday: the station's choice of fresh sounds, chosen by "
                 "listeners this week. Stay with us; the sports results follow at half past seven."),
    # Two more voices, faster and slower, that no hold was tuned on: what the holds take from speech shows
    # on them too.
    "speech-m2": ("en+m3", 150, "Traffic on the northern bypass is moving slowly after an earlier accident; "
                  "expect delays until six."),
    "speech-f2": ("en+f4", 170, "Tomorrow brings scattered showers in the west, clearing by the afternoon, "
                  "with highs of fourteen degrees."),
}


@functools.lru_cache(maxsize=None)
def espeak(name):
    voice, speed, text = SENTENCES[name]
    if shutil.which("espeak-ng") is None:
        sys.exit("fidelity: espeak-ng is needed for the speech material (scripts/setup installs it)")
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", wav, text], check=True,
                       capture_output=True)
        rate, y = wavfile.read(wav)
    y = y.astype(float) / 32768
    if rate != RATE:
        g = np.gcd(RATE, rate)
        y = sps.resample_poly(y, RATE // g, rate // g)
    return extended(y)


def extended(y):
    """espeak-ng speaks at 22050 Hz: nothing over 11 kHz, an edge every SBR envelope straddling it would smear.
    Its 6.4-10.8 kHz band shifted up by 4.4 and 8.8 kHz (single sideband, 16 and 32 dB down, continuing its
    slope) carries the voice's sibilance to 19.6 kHz, with the voice's own timing."""
    def keep(x, lo, hi):
        edges = [e / (RATE / 2) for e in (lo, hi) if 0 < e < RATE / 2]
        kind = "band" if len(edges) == 2 else ("lowpass" if hi < RATE / 2 else "highpass")
        return sps.sosfiltfilt(sps.butter(8, edges if len(edges) == 2 else edges[0], btype=kind, output="sos"), x)

    t = np.arange(len(y)) / RATE
    source = sps.hilbert(keep(y, 6400, 10800), 1 << int(np.ceil(np.log2(len(y)))))[: len(y)]
    out = keep(y, 0, 10800)
    for shift, gain in ((4400, 0.16), (8800, 0.025)):
        out += gain * keep(np.real(source * np.exp(2j * np.pi * shift * t)), 6400 + shift, 10800 + shift)
    return out


def speech(name, seconds):
    """espeak-ng's voice (extended over 11 kHz), centred, repeated to the length, peaking at -3 dBFS."""
    y = espeak(name)
    n = int(seconds * RATE)
    x = np.tile(y, n // len(y) + 1)[:n]
    x = 0.7 * x / np.max(np.abs(x))
    return np.stack([x, x], 1)


def pink(seconds, rng):
    white = rng.standard_normal((int(seconds * RATE), 2))
    x = sps.lfilter([0.049922035, -0.095993537, 0.050612699, -0.004408786],
                    [1.0, -2.494956002, 2.017265875, -0.522189400], white, axis=0)
    return 0.1 * x / np.sqrt(np.mean(x**2))  # -20 dBFS RMS


def steady_chord(seconds, rng):
    t = np.arange(int(seconds * RATE)) / RATE
    x = sum(0.1 * np.sin(2 * np.pi * f * t + rng.uniform(0, 2 * np.pi)) for f in (500, 3000, 7000, 11818.1, 14500))
    return np.stack([x, 0.8 * x], 1)


CACHE = os.environ.get("KESTROM_FIDELITY_CACHE")


def material(name, seconds):
    """The named signal at 44100 Hz, two channels, always the same samples for a name and length."""
    if CACHE:
        path = os.path.join(CACHE, f"{name}-{seconds:g}.npy")
        if not os.path.exists(path):
            np.save(path + ".tmp.npy", make_material(name, seconds))
            os.replace(path + ".tmp.npy", path)
        return np.load(path)
    return make_material(name, seconds)


def make_material(name, seconds):
    rng = np.random.default_rng(MATERIALS.index(name) + 1)
    if name == "music-a":
        return music_a(seconds, rng)
    if name == "music-b":
        return music_b(seconds, rng)
    if name.startswith("speech"):
        return speech(name, seconds)
    if name == "pink":
        return pink(seconds, rng)
    if name in recorded.PIECES or name == "voice":
        try:
            x = recorded.voice(seconds, RATE) if name == "voice" else recorded.render(name, seconds, RATE)
        except ValueError as e:
            sys.exit(f"fidelity: {e}")
        return 0.7 * x / np.max(np.abs(x))
    return steady_chord(seconds, rng)


def tone(freq, dbfs, seconds=TONE_SECONDS):
    t = np.arange(int(seconds * RATE)) / RATE
    x = 10 ** (dbfs / 20) * np.sin(2 * np.pi * freq * t)
    return np.stack([x, x], 1)


# ---- coding and decoding ----

def to_pcm(x):
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)


def encode(binary, pcm, mode, rate, bitrate, tmp):
    """Codes the 16-bit samples; the stream's path, the bandwidth and delay the encoder prints, or None and
    its complaint."""
    src, out = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.aac")
    wavfile.write(src, RATE, pcm[:, :1] if mode == "mono" else pcm)
    run = subprocess.run([binary, "--transport", "adts", "--mode", mode, "--rate", str(rate), "--bitrate",
                          str(bitrate), src, out], capture_output=True, text=True)
    if run.returncode:
        return None, run.stderr.strip().splitlines()[-1] if run.stderr.strip() else f"exit {run.returncode}"
    bw = re.search(r"bandwidth (\d+) Hz", run.stderr)
    delay = re.search(r"delay (\d+) samples", run.stderr)
    return (out, float(bw.group(1)) if bw else rate / 2, int(delay.group(1)) if delay else 0), None


def decode_all(paths, decoder):
    """Each stream decoded to float: (rate, samples, None) or (None, None, the decoder's complaint). ffmpeg
    takes them all in one run (its start costs ten times the decoding of a few seconds)."""
    wavs = [f"{p}.{decoder}.wav" for p in paths]
    if decoder == "ffmpeg":
        cmd = ["ffmpeg", "-v", "error", "-y"]
        for p in paths:
            cmd += ["-f", "aac", "-i", p]
        for i, w in enumerate(wavs):
            cmd += ["-map", f"{i}:a", "-c:a", "pcm_f32le", "-f", "wav", w]
        runs = [subprocess.run(cmd, capture_output=True, text=True)] * len(paths)
    else:
        runs = [subprocess.run(["faad", "-q", "-b", "4", "-o", w, p], capture_output=True, text=True)
                for p, w in zip(paths, wavs)]
    out = []
    for run, wav in zip(runs, wavs):
        said = (run.stdout + run.stderr).strip() if decoder == "ffmpeg" or run.returncode else ""
        if run.returncode or said or not os.path.exists(wav):
            out.append((None, None, f"{decoder}: {said[:200] or 'no output'}"))
            continue
        rate, y = wavfile.read(wav)
        out.append((rate, y.astype(float).reshape(len(y), -1), None))
    return out


def at_rate(x, rate):
    """The input as the coding rate holds it (a polyphase resampler; the bands judged lie well under its
    cut-off)."""
    if rate == RATE:
        return x
    g = np.gcd(RATE, rate)
    return sps.resample_poly(x, rate // g, RATE // g, axis=0)


def align(ref, y, expected, lead=0):
    """The decoded signal shifted onto the reference by the lag of the largest cross-correlation of the
    channels' sums, searched within 256 samples of the delay the encoder states (less a decoder's `lead`, the
    samples it drops at the start); and that lag. A steady signal correlates as well one period off: the
    stated delay keeps the search from wandering."""
    # A decoder may play a mono stream with SBR as two equal channels (it allows for parametric stereo).
    y = y[:, : ref.shape[1]]
    first, last = max(0, expected - lead - 256), min(len(y) - 1, expected - lead + 256)
    a = ref.sum(axis=1)[: 4 * RATE]
    b = y.sum(axis=1)[: len(a) + last]
    size = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    c = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    lag = first + int(np.argmax(c[first : last + 1]))
    out = y[lag : lag + len(ref)]
    if len(out) < len(ref):
        out = np.concatenate([out, np.zeros((len(ref) - len(out), y.shape[1]))])
    return out, lag


# ---- measuring ----

def third_octaves(rate):
    """(name, low edge, high edge) of the base-ten third-octave bands from 1 kHz to the Nyquist frequency."""
    out = []
    for i in range(0, 14):
        fc = 1000 * 10 ** (i / 10)
        lo, hi = fc * 10 ** (-1 / 20), fc * 10 ** (1 / 20)
        if hi > rate / 2:
            break
        nominal = [1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000][i]
        out.append((f"{nominal / 1000:g}k", lo, hi))
    return out


def frame_powers(x, rate):
    """Per channel, per 20 ms frame (a Hann window twice as long centred on it), the power per FFT bin
    scaled so that a full-scale sine reads 0 dB in its band; and the bins' frequencies."""
    n = int(round(FRAME_SECONDS * rate))
    length = 2 * n
    w = np.hanning(length)
    frames = len(x) // n
    pad = np.concatenate([np.zeros((n // 2, x.shape[1])), x, np.zeros((length, x.shape[1]))])
    idx = np.arange(frames)[:, None] * n + np.arange(length)[None, :]
    seg = pad[idx] * w[None, :, None]  # frames x length x channels
    spec = np.abs(np.fft.rfft(seg, axis=1)) ** 2
    spec *= 2 * 2 / (length * np.sum(w**2))  # mean square, then over a full-scale sine's 0.5
    return spec, np.fft.rfftfreq(length, 1 / rate)


def band_power(spec, freqs, lo, hi):
    sel = (freqs >= lo) & (freqs < hi)
    return spec[:, sel, :].sum(axis=1)  # frames x channels


def pieces(rate):
    """The frequency axis cut at every third-octave band's edge and every QMF channel's: (low, high) each."""
    edges = {k * rate / 128 for k in range(65)} | {e for _, lo, hi in third_octaves(rate) for e in (lo, hi)}
    edges = sorted(edges)
    return list(zip(edges[:-1], edges[1:]))


def piece_powers(spec, freqs, rate):
    """Power per piece of pieces(rate): pieces x frames x channels."""
    total = np.concatenate([np.zeros((spec.shape[0], 1, spec.shape[2])), np.cumsum(spec, axis=1)], axis=1)
    cuts = np.searchsorted(freqs, [e for piece in pieces(rate) for e in piece])
    return np.stack([total[:, hi] - total[:, lo] for lo, hi in zip(cuts[::2], cuts[1::2])])


def qmf_coherence(ref, y, rate):
    """Coherence of the decoded signal with the input per QMF channel (64 of them up to the Nyquist
    frequency), averaged over the channels of the signal."""
    f, coh = sps.coherence(ref, y, fs=rate, nperseg=1024, axis=0)
    coh = coh.mean(axis=1) if coh.ndim > 1 else coh
    width = rate / 128
    return [float(np.mean(coh[(f >= k * width) & (f < (k + 1) * width)])) for k in range(64)]


def crossover_of(coherence, rate, top):
    """The lowest QMF channel above 1.5 kHz from which the coherence stays under COHERENCE_SBR up to the
    top, in Hz."""
    width = rate / 128
    last = min(int(top / width), 64)
    first = int(1500 / width)
    for k in range(first, last):
        if all(c < COHERENCE_SBR for c in coherence[k:last]):
            return k * width
    return top


def measure_tuning(job):
    """One tuning's cases: each material coded, decoded, aligned, and the per-frame band powers of input and
    output; per material {"top", "decoders": {decoder: {...} or {"fault"}}} or {"refused"}."""
    binary, mode, rate, bitrate, names, seconds, decoders = job
    out, coded = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            x = material(name, seconds)  # from the parent's cache where it wrote one
            if mode == "mono":
                x = x.mean(axis=1, keepdims=True)
            pcm = to_pcm(x)
            os.makedirs(os.path.join(tmp, name))
            stream, complaint = encode(binary, pcm, mode, rate, bitrate, os.path.join(tmp, name))
            if stream is None:
                out[name] = {"refused": complaint}
            else:
                out[name] = {"top": stream[1], "decoders": {}}
                coded[name] = (pcm, stream)
        for decoder in decoders:
            decoded = decode_all([stream[0] for _, stream in coded.values()], decoder)
            for (name, (pcm, (_, _, delay))), (drate, y, complaint) in zip(coded.items(), decoded):
                if y is None or drate != rate:
                    out[name]["decoders"][decoder] = {"fault": complaint or f"{decoder} played {drate} Hz"}
                    continue
                ref = at_rate(pcm.astype(float) / 32767, rate)
                y, lag = align(ref, y, delay, FAAD_LEAD if decoder == "faad" else 0)
                spec_in, freqs = frame_powers(ref, rate)
                spec_out, _ = frame_powers(y, rate)
                res = {"lag": lag - delay, "pieces": pieces(rate), "in": piece_powers(spec_in, freqs, rate),
                       "out": piece_powers(spec_out, freqs, rate)}
                if name == "pink":
                    res["coherence"] = qmf_coherence(ref, y, rate)
                out[name]["decoders"][decoder] = res
    return job, out


def judged(p_in, p_out):
    """Mean, MAE and count of the per-frame level differences over the frames the floor lets through."""
    first = int(round(JUDGED_AFTER / FRAME_SECONDS))
    p_in, p_out = p_in[first:], p_out[first:]
    lin, lout = 10 * np.log10(np.maximum(p_in, 1e-20)), 10 * np.log10(np.maximum(p_out, 1e-20))
    keep = (lin > FLOOR_DBFS) & (lin > lin.max(axis=0, keepdims=True) - FLOOR_UNDER_PEAK)
    d = (lout - lin)[keep]
    if len(d) == 0:
        return None
    return float(np.mean(d)), float(np.mean(np.abs(d))), int(len(d))


def figures(res, rate, crossover, top, hb_only=False, core=False):
    """Per third-octave band whose centre lies between the crossover and the top, over its part above the
    crossover (a band the crossover cuts is judged on what SBR rebuilds of it): (mean, MAE, frames); and
    "HB", the whole band from the crossover to the top. With core, first the core's own third-octave bands
    from 1 kHz up to the crossover ("core 1k", ...): the rebuilt band is copied from them, and what a
    starved core leaves as holes the copies lack too."""
    out = {}
    for b, lo, hi in (third_octaves(rate) if core else []):
        sel = [i for i, (a, c) in enumerate(res["pieces"]) if a >= lo - 1 and c <= min(hi, crossover) + 1]
        if np.sqrt(lo * hi) < crossover and sel and (f := judged(res["in"][sel].sum(axis=0),
                                                                 res["out"][sel].sum(axis=0))):
            out["core " + b] = f
    cut = [(lo >= crossover - 1 and hi <= top + 1) for lo, hi in res["pieces"]]

    def within(lo, hi):
        return [i for i, (a, b) in enumerate(res["pieces"]) if cut[i] and a >= lo - 1 and b <= hi + 1]

    for b, lo, hi in ([] if hb_only else third_octaves(rate)):
        if crossover <= np.sqrt(lo * hi) <= top and (sel := within(lo, hi)):
            f = judged(res["in"][sel].sum(axis=0), res["out"][sel].sum(axis=0))
            if f:
                out[b] = f
    if sel := within(crossover, top):
        f = judged(res["in"][sel].sum(axis=0), res["out"][sel].sum(axis=0))
        if f:
            out["HB"] = f
    return out


def fmt_tuning(case):
    mode, rate, bitrate = case[:3]
    return f"{mode} {rate} {bitrate // 1000}k"


def report_fidelity(cases, results, binaries, decoders, csv, core=False):
    """Prints the table; the count of bands flagged against the second binary."""
    flagged = thin = 0
    rows_csv = []
    names = ["main", "ref"]
    for tuning in dict.fromkeys(c[:3] for c in cases):
        for decoder in decoders:
            # The crossover per binary, from the pink noise case.
            xover, tops = {}, {}
            for bi in range(len(binaries)):
                noise = results[bi].get(tuning + ("pink",))
                d = noise["decoders"].get(decoder) if noise and "refused" not in noise else None
                if d and "coherence" in d:
                    xover[bi] = crossover_of(d["coherence"], tuning[1], noise["top"])
                    tops[bi] = noise["top"]
            if not xover:
                why = results[0].get(tuning + ("pink",), {}).get("refused", "no pink noise case")
                print(f"{fmt_tuning(tuning)} [{decoder}]: {why}")
                continue
            crossover = max(xover.values())
            top = min(tops.values())
            head = f"{fmt_tuning(tuning)} [{decoder}] crossover " + "/".join(f"{xover[b]:.0f}" for b in sorted(xover)) \
                + " Hz, top " + "/".join(f"{tops[b]:.0f}" for b in sorted(tops)) + " Hz"
            print(head)
            for c in cases:
                if c[:3] != tuning:
                    continue
                figs = []
                for bi in range(len(binaries)):
                    r = results[bi][c]
                    if "refused" in r:
                        figs.append(r["refused"])
                    elif "fault" in r["decoders"][decoder]:
                        figs.append(r["decoders"][decoder]["fault"])
                    else:
                        figs.append(figures(r["decoders"][decoder], tuning[1], crossover, top, c[3] in HB_ONLY,
                                            core and c[3] not in HB_ONLY))
                line = f"  {c[3]:<9}"
                if isinstance(figs[0], str):
                    print(line + " " + figs[0])
                    continue
                bands = list(figs[0])
                print(line + " " + "  ".join(f"{b:>4} {figs[0][b][0]:+5.1f} ({figs[0][b][1]:.1f})" for b in bands))
                for b in bands:
                    rows_csv.append([*tuning, decoder, c[3], b, names[0], *figs[0][b]])
                if len(figs) > 1:
                    if isinstance(figs[1], str):
                        print(f"  {'ref':<9} {figs[1]}")
                        continue
                    print(f"  {'ref':<9} " + "  ".join(
                        f"{b:>4} {figs[1][b][0]:+5.1f} ({figs[1][b][1]:.1f})" if b in figs[1] else f"{b:>4}      -     "
                        for b in bands))
                    cells = []
                    for b in bands:
                        if b not in figs[1]:
                            cells.append(f"{b:>4}      -     ")
                            continue
                        rows_csv.append([*tuning, decoder, c[3], b, names[1], *figs[1][b]])
                        # A level the other build plays over the input's is no level to keep.
                        dm = figs[0][b][0] - min(figs[1][b][0], 0.0)
                        de = figs[0][b][1] - figs[1][b][1]
                        few = min(figs[0][b][2], figs[1][b][2]) < THIN_FRAMES
                        bad = not few and (dm < -MEAN_SLACK or de > MAE_SLACK)
                        flagged += bad
                        thin += few
                        cells.append(f"{b:>4} {dm:+5.1f} ({de:+.1f}){'!' if bad else '~' if few else ' '}")
                    print(f"  {'delta':<9} " + "  ".join(cells))
    if csv:
        with open(csv, "w", encoding="utf-8") as f:
            f.write("mode,rate,bitrate,decoder,material,band,build,mean_db,mae_db,frames\n")
            for row in rows_csv:
                f.write(",".join(str(v) if not isinstance(v, float) else f"{v:.3f}" for v in row) + "\n")
    if thin:
        print(f"{thin} band{'s' if thin != 1 else ''} judged on fewer than {THIN_FRAMES} frames (~), not flagged")
    return flagged


# ---- steady tones ----

def tone_levels(y, rate, lag):
    """Per channel, the level of each 20 ms frame (rectangular) from the aligned start, in dB."""
    n = int(round(FRAME_SECONDS * rate))
    y = y[lag:]
    frames = len(y) // n
    ms = np.mean(y[: frames * n].reshape(frames, n, -1) ** 2, axis=1)
    return 10 * np.log10(np.maximum(ms, 1e-20) / 0.5)


def tone_cases(job):
    """Steady sines of one tuning and level: per frequency, the deepest dip and highest rise of a 20 ms frame
    after the first 0.3 s and before the SBR frame of the tone's end against the steady level (each channel's
    median there), where they fall (the input's time), the frames off by more than TONE_HOLD, and the steady
    level against the input's."""
    binary, mode, rate, bitrate, freqs, dbfs, decoder = job
    out, coded = {}, {}
    with tempfile.TemporaryDirectory() as tmp:
        for freq in freqs:
            where = os.path.join(tmp, f"{freq:g}")
            os.makedirs(where)
            stream, complaint = encode(binary, to_pcm(tone(freq, dbfs)), mode, rate, bitrate, where)
            if stream is None:
                out[freq] = {"refused": complaint}
            else:
                coded[freq] = stream
        decoded = decode_all([c[0] for c in coded.values()], decoder)
    for (freq, (_, top, delay)), (drate, y, complaint) in zip(coded.items(), decoded):
        if y is None:
            out[freq] = {"fault": complaint}
            continue
        lag = delay - (FAAD_LEAD if decoder == "faad" else 0)
        levels = tone_levels(y[:, : 1 if mode == "mono" else 2], drate, lag)
        first = int(round(TONE_SETTLE / FRAME_SECONDS))
        last = int((TONE_SECONDS - SBR_FRAME_SAMPLES / drate - FRAME_SECONDS) / FRAME_SECONDS)
        body = levels[first:last]
        steady = np.median(body, axis=0)
        dev = body - steady
        low = np.unravel_index(np.argmin(dev), dev.shape)
        high = np.unravel_index(np.argmax(dev), dev.shape)
        out[freq] = {"top": top, "steady": float(np.min(steady)) - dbfs, "dip": float(dev[low]),
                     "dip_at": (first + low[0]) * FRAME_SECONDS, "rise": float(dev[high]),
                     "rise_at": (first + high[0]) * FRAME_SECONDS,
                     "frames_out": int(np.sum(np.any(np.abs(dev) > TONE_HOLD, axis=1)))}
    return job, out


def tone_scan(args, binaries):
    levels = [float(v) for v in args.levels.split(",")]
    freqs = [float(v) for v in args.freqs.split(",")] if args.freqs else \
        sorted([float(f) for f in range(4000, 16001, 250)] + [11818.1])
    grid = args.explicit or tone_tunings(args.tone_grid, args.modes, args.rates, args.bitrates)
    decoder = "faad" if args.faad_tones else "ffmpeg"
    # The crossover of each tuning from pink noise, as the fidelity table takes it.
    probes = [(b, *t, ["pink"], 3.0, ("ffmpeg",)) for b in binaries for t in grid]
    jobs = [(b, *t, tuple(f for f in freqs if f < 0.47 * t[1]), l, decoder) for b in binaries for t in grid
            for l in levels]
    with Pool(args.jobs) as pool:
        probe_results = progress(pool.imap_unordered(measure_tuning, probes), len(probes), "crossover probes")
        results = {}
        for job, out in progress(pool.imap_unordered(tone_cases, jobs), len(jobs), "tunings x levels"):
            results.update({(job[0], *job[1:4], f, job[5], decoder): r for f, r in out.items()})
    xover = {}
    for job, out in probe_results:
        d = out["pink"].get("decoders", {}).get("ffmpeg")
        if d and "coherence" in d:
            xover[(job[0],) + job[1:4]] = crossover_of(d["coherence"], job[2], out["pink"]["top"])
    bad = {b: 0 for b in binaries}
    counted = {b: 0 for b in binaries}
    lost = {b: 0 for b in binaries}
    print(f"steady tones, {TONE_SECONDS:.0f} s, decoded by {decoder}: per case the deepest dip and highest rise of a "
          f"20 ms frame after {TONE_SETTLE} s against the steady level (s), the frames more than {TONE_HOLD} dB off "
          f"(n), the steady level against the input's (lvl); sbr: within the rebuilt band")
    for t in grid:
        for l in levels:
            print(f"{fmt_tuning(t)} at {l:g} dBFS, crossover "
                  + "/".join(f"{xover.get((b,) + t, float('nan')):.0f}" for b in binaries) + " Hz")
            for f in freqs:
                if f >= 0.47 * t[1]:
                    continue
                cells = []
                for b in binaries:
                    r = results[(b, *t, f, l, decoder)]
                    if "dip" not in r:
                        cells.append(r.get("refused") or r.get("fault"))
                        continue
                    inside = xover.get((b,) + t, r["top"]) < f < r["top"]
                    holds = r["dip"] >= -TONE_HOLD and r["rise"] <= TONE_HOLD
                    if inside:
                        counted[b] += 1
                        bad[b] += not holds
                    quiet = inside and r["steady"] < -TONE_QUIET
                    lost[b] += quiet
                    cells.append(f"{'sbr' if inside else '   '} {r['dip']:+6.1f} at {r['dip_at']:4.2f} s "
                                 f"{r['rise']:+5.1f} at {r['rise_at']:4.2f} s n {r['frames_out']:3d} "
                                 f"lvl {r['steady']:+6.1f}{'' if holds else ' !'}{' q' if quiet else ''}")
                print(f"  {f:8.1f} Hz  " + "   | ".join(cells))
    for b in binaries:
        print(f"{b}: {bad[b]} of {counted[b]} tones within the rebuilt band leave {TONE_HOLD} dB; {lost[b]} play "
              f"steadily more than {TONE_QUIET:g} dB under their input (q)")
    return bad[binaries[0]]


def progress(results, total, what):
    """The results in a list, a line on standard error at every tenth of them."""
    out = []
    for r in results:
        out.append(r)
        if len(out) * 10 // total != (len(out) - 1) * 10 // total:
            print(f"fidelity: {len(out)} of {total} {what}", file=sys.stderr, flush=True)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--against", help="another kestrom-encode (the reference), run on the same cases")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) - 2))
    parser.add_argument("--modes", help="comma list of " + ", ".join(SBR_RANGES))
    parser.add_argument("--rates", help="comma list of coding rates (44100, 32000, 24000, 22050)")
    parser.add_argument("--bitrates", help="comma list of bit rates (only those of the grid are run)")
    parser.add_argument("--tunings", help="comma list of MODE:RATE:BITRATE, in place of the grid")
    parser.add_argument("--only", help="comma list of materials: " + ", ".join(MATERIALS))
    parser.add_argument("--seconds", type=float, default=6.0, help="length of each material (6)")
    parser.add_argument("--faad", action="store_true", help="decode with faad too")
    parser.add_argument("--csv", help="write every band's figures to this file too")
    parser.add_argument("--after", type=float, default=0.0,
                        help="judge only the frames after this many seconds (the stream's start apart)")
    parser.add_argument("--core", action="store_true", help="judge the core's bands from 1 kHz to the crossover too")
    parser.add_argument("--tones", action="store_true", help="scan steady tones instead")
    parser.add_argument("--levels", default="-1,-1.9,-6,-20", help="tone levels in dBFS (peak), as --levels=-1.9,-6")
    parser.add_argument("--freqs", help="tone frequencies in Hz (default 4000-16000 by 250 and 11818.1)")
    parser.add_argument("--tone-grid", choices=["few", "all"], default="few")
    parser.add_argument("--faad-tones", action="store_true", help="decode the tones with faad instead")
    args = parser.parse_args()

    def numbers(option, text, convert):
        try:
            return [convert(v) for v in text.split(",")]
        except ValueError:
            parser.error(f"{option} takes a comma list of numbers, not {text}")

    if args.jobs < 1:
        parser.error(f"--jobs takes 1 or more, not {args.jobs}")
    for option, text in (("--levels", args.levels), ("--freqs", args.freqs)):
        if text:
            numbers(option, text, float)  # read by the tone scan
    args.modes = args.modes.split(",") if args.modes else None
    if args.modes and (unknown := [m for m in args.modes if m not in SBR_RANGES]):
        parser.error(f"no mode {', '.join(unknown)}; the modes are {', '.join(SBR_RANGES)}")
    args.rates = numbers("--rates", args.rates, int) if args.rates else None
    args.bitrates = numbers("--bitrates", args.bitrates, int) if args.bitrates else None
    explicit = args.explicit = []
    for t in args.tunings.split(",") if args.tunings else []:
        try:
            mode, rate, bitrate = t.split(":")
            explicit.append((mode, int(rate), int(bitrate)))
        except ValueError:
            parser.error(f"--tunings takes MODE:RATE:BITRATE, not {t}")
        if mode not in SBR_RANGES:
            parser.error(f"no mode {mode}; the modes are {', '.join(SBR_RANGES)}")
    only = args.only.split(",") if args.only else list(MATERIALS)
    if unknown := [m for m in only if m not in MATERIALS]:
        parser.error(f"no material {', '.join(unknown)}; the materials are {', '.join(MATERIALS)}")
    if "pink" not in only:
        only.append("pink")  # the crossover is measured on it
    if not 0.0 <= args.after < args.seconds:
        parser.error(f"--after takes 0 to under --seconds ({args.seconds:g}), not {args.after:g}")
    global JUDGED_AFTER
    JUDGED_AFTER = args.after
    binaries = [os.path.abspath(args.binary)] + ([os.path.abspath(args.against)] if args.against else [])
    for b in binaries:
        if not os.access(b, os.X_OK):
            parser.error(f"{b} is not an executable")
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())} on {os.cpu_count()} cores")
    if args.tones:
        status = tone_scan(args, binaries)
        print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
        return 1 if status else 0
    decoders = ("ffmpeg", "faad") if args.faad else ("ffmpeg",)
    grid = explicit or tunings(args.modes, args.rates, args.bitrates)
    if not grid:
        parser.error("no tuning left after --modes/--rates/--bitrates")
    cases = [t + (m,) for t in grid for m in only]
    cache = tempfile.TemporaryDirectory()
    global CACHE
    CACHE = os.environ["KESTROM_FIDELITY_CACHE"] = cache.name
    with Pool(args.jobs) as pool:
        pool.starmap(material, [(m, args.seconds) for m in only])
        jobs = [(b, *t, only, args.seconds, decoders) for b in binaries for t in grid]
        flat = progress(pool.imap_unordered(measure_tuning, jobs), len(jobs), "tunings")
    results = [{} for _ in binaries]
    for job, out in flat:
        for name, r in out.items():
            results[binaries.index(job[0])][tuple(job[1:4]) + (name,)] = r
    print(f"{binaries[0]} (first line)" + (f" against {binaries[1]} (ref; delta: first minus ref, "
          f"! where the mean is more than {MEAN_SLACK} dB under (ref's counted at most at 0 dB) or the MAE more "
          f"than {MAE_SLACK} dB over, "
          f"~ where either judges the band on fewer than {THIN_FRAMES} frames)"
          if len(binaries) > 1 else ""))
    print(f"per band: mean of the decoded level minus the input's per 20 ms frame (MAE), dB; frames where the "
          f"input's band is under {FLOOR_DBFS:g} dBFS or {FLOOR_UNDER_PEAK:g} dB under its loudest skipped; "
          f"HB: crossover to top")
    flagged = report_fidelity(cases, results, binaries, decoders, args.csv, args.core)
    if len(binaries) > 1:
        print(f"{flagged} bands flagged")
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    return 1 if flagged else 0


if __name__ == "__main__":
    sys.exit(main())
