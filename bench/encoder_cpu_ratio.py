#!/usr/bin/python3
"""CPU cost of kestrom-encode against an earlier build of the encoder, on the same generated signals
in the same run.

  bench/encoder_cpu_ratio.py [--seconds S] [--repeats N] [--jobs J] [--earlier COMMIT]
                             [--current BINARY] [--only NAME,...] [--instructions | --encoder-only]
  bench/encoder_cpu_ratio.py --hashes [--current BINARY] [--against BINARY]

The earlier encoder (by default commit 45c868d, the encoder before the peak mends on gated tones and
clicks) is checked out in a git worktree under build-bench/earlier-src and built in release mode in
build-bench/earlier; this tree is built in release mode in build-bench/current (or --current names a
binary). Both builds code every signal in every configuration, in turns (the order swapped on each
repeat, so a load that comes and goes falls on both), and each run's user plus system CPU time is
taken from the kernel's accounting of the child. Printed per case: each build's least CPU time over
the repeats, the median of the repeat-by-repeat ratios current/earlier (two runs side by side share
the load of their moment), their spread, and the floor: the spread of the earlier build's own repeats
(max/min), what the machine's load alone makes of one run. The load average is printed before and
after. --instructions counts instructions under valgrind's callgrind instead (Debian's valgrind), a
figure no load moves (slow: use short signals and one repeat). --encoder-only times the encoder
alone: bench/EncoderFramesCpu.cpp, built against each build's encoder libraries, reads the signal into
memory first and reports the CPU time of coding its frames only, so that the command lines' file
handling (which changed: the current one streams its input) drops out of the ratio. Allowed ratios: music-like,
speech-like, noise and steady tones (a chord, a quiet tone) 1.1; every other signal (gated tones, clicks,
sweeps) 1.5; the exit status is 1 when a ratio is over.

--hashes codes a grid of signals x modes x coding rates x bit rates (a few seconds each) with the
current build and prints one SHA-256 per case and one over all: a change meant to keep the output as
it is must leave every line as it was. With --against BINARY, for a change meant to move the output
only in its last bits: each stream that differs from the other binary's is decoded (ffmpeg) from both
and the largest difference of the decoded samples printed.

A benchmark, not a test: the test command does not run it. Needs python3-numpy and python3-scipy."""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as sps

RATE = 44100
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(TOP, "build-bench")
LIMIT_STEADY = 1.1  # music-like, speech-like, noise, steady tones
LIMIT_OTHER = 1.5


def gated(n, freq, on, off, level=0.5, phase=0.0):
    t = np.arange(n) / RATE
    period = on + off
    gate = (np.arange(n) % int(period * RATE)) < int(on * RATE)
    return level * np.sin(2 * np.pi * freq * t + phase) * gate


def music(n, rng):
    t = np.arange(n) / RATE
    chords = [(261.6, 329.6, 392.0), (220.0, 261.6, 329.6), (174.6, 220.0, 261.6), (196.0, 246.9, 293.7)]
    bar = (t * 2).astype(int) % 4
    out = []
    for c in range(2):
        x = np.zeros(n)
        for k in range(3):
            f = np.array([ch[k] for ch in chords])[bar]
            for h in range(1, 7):
                x += 0.05 / h * np.sin(2 * np.pi * f * h * t + k + 0.3 * c)
        x += 0.15 * np.sin(2 * np.pi * np.array([ch[0] for ch in chords])[bar] / 4 * t)
        beat = np.mod(t, 0.25)
        noise = sps.lfilter([0.2], [1.0, -0.8], rng.uniform(-1, 1, n))
        x += np.where((beat < 0.08) & ((t * 4).astype(int) % 2 == 1), 0.3 * np.exp(-beat * 40) * noise, 0.0)
        x += np.where(np.mod(t, 0.125) < 0.02, 0.08 * rng.uniform(-1, 1, n), 0.0)
        x += (-1) ** c * 0.05 * np.sin(2 * np.pi * 880 * t) * np.sin(2 * np.pi * 0.3 * t)
        out.append(x)
    return np.stack(out, 1)


def speech(n, rng):
    """Voiced syllables (a pulse train at a gliding pitch through three moving formants), fricative
    noise between them and pauses; the second channel a quieter, delayed copy."""
    t = np.arange(n) / RATE
    pitch = 140 + 40 * np.sin(2 * np.pi * 0.7 * t) + 20 * np.sin(2 * np.pi * 3.1 * t)
    phase = np.cumsum(pitch / RATE)
    pulses = (np.diff(np.floor(phase), prepend=0) > 0).astype(float)
    voiced = np.zeros(n)
    block = RATE // 50
    state = [np.zeros(2) for _ in range(3)]
    for b in range(0, n, block):
        seg = pulses[b : b + block]
        y = np.zeros(len(seg))
        for i, (lo, hi) in enumerate(((300, 900), (900, 2400), (2400, 3400))):
            f = lo + (hi - lo) * (0.5 + 0.5 * np.sin(2 * np.pi * (0.9 + 0.4 * i) * b / RATE + i))
            r = 0.97
            a = [1.0, -2 * r * np.cos(2 * np.pi * f / RATE), r * r]
            part, state[i] = sps.lfilter([1.0 - r], a, seg, zi=state[i])
            y += part
        voiced[b : b + block] = y
    syllable = np.clip(np.sin(2 * np.pi * 4.0 * t), 0, None) ** 0.5
    pause = (np.mod(t, 3.0) < 2.4).astype(float)
    hiss = sps.lfilter([1.0, -1.0], [1.0], rng.standard_normal(n)) * 0.03
    fricative = hiss * (np.mod(t + 0.125, 0.25) < 0.06)
    x = (voiced / (np.max(np.abs(voiced)) + 1e-9) * 0.6 * syllable + fricative) * pause
    return np.stack([x, 0.7 * np.roll(x, 40)], 1)


def noise(n, rng):
    white = rng.standard_normal((n, 2))
    pink = sps.lfilter([0.049922035, -0.095993537, 0.050612699, -0.004408786],
                       [1.0, -2.494956002, 2.017265875, -0.522189400], white, axis=0)
    return 0.25 * pink / np.max(np.abs(pink))


def chord(n, rng):
    """A steady chord of sines on both channels: E major over two octaves, across the crossover."""
    t = np.arange(n) / RATE
    x = sum(0.1 * np.sin(2 * np.pi * f * t + i) for i, f in enumerate((2637, 3322, 3951, 5274, 6645, 7902)))
    return np.stack([x, x], 1)


def quiet_tone(n, rng):
    """A steady tone just over the crossover, at -27 dBFS on both channels."""
    x = 10 ** (-27 / 20) * np.sin(2 * np.pi * 5130 * np.arange(n) / RATE)
    return np.stack([x, x], 1)


def random_gates(n, rng):
    """Per channel: gates of random length (30-300 ms) and gaps, each at a random frequency and level."""
    out = np.zeros((n, 2))
    for c in range(2):
        i = 0
        while i < n:
            on = int(rng.uniform(0.03, 0.3) * RATE)
            off = int(rng.uniform(0.03, 0.3) * RATE)
            f = rng.uniform(2000, 15000)
            seg = np.arange(min(on, n - i))
            out[i : i + len(seg), c] = rng.uniform(0.1, 0.7) * np.sin(2 * np.pi * f * seg / RATE)
            i += on + off
    return out


def clicks_impulse(n, rng):
    x = np.zeros(n)
    x[:: RATE // 4] = 0.9
    return np.stack([x, x], 1)


def clicks_noise(n, rng):
    x = np.zeros(n)
    burst = int(0.005 * RATE)
    for s in range(0, n - burst, int(0.12 * RATE)):
        x[s : s + burst] = rng.uniform(-1, 1, burst)
    x *= 0.7 / np.max(np.abs(x))
    return np.stack([x, np.roll(x, 7)], 1)


def sweep(n, f0, f1, span, method):
    t = np.mod(np.arange(n) / RATE, span)
    x = 0.5 * sps.chirp(t, f0, span, f1, method=method)
    return np.stack([x, x], 1)


# name, class ("steady": within 1.1; "other": within 1.5), generator
SIGNALS = [
    ("music", "steady", music),
    ("speech", "steady", speech),
    ("noise", "steady", noise),
    ("gated-5k-100ms", "other", lambda n, rng: np.stack([gated(n, 5000, 0.1, 0.1)] * 2, 1)),
    ("gated-7k-30ms", "other", lambda n, rng: np.stack([gated(n, 7000, 0.03, 0.03)] * 2, 1)),
    ("gated-3k-50ms", "other", lambda n, rng: np.stack([gated(n, 3000, 0.05, 0.05)] * 2, 1)),
    ("gated-11k-300ms", "other",
     lambda n, rng: np.stack([gated(n, 11000, 0.3, 0.3), gated(n, 11000, 0.3, 0.3, 0.45, 1.0)], 1)),
    ("gated-14k-left", "other",
     lambda n, rng: np.stack([gated(n, 14000, 0.3, 0.3), gated(n, 14000, 1.0, 0.0, 0.45)], 1)),
    ("gated-random", "other", random_gates),
    ("clicks-impulse", "other", clicks_impulse),
    ("clicks-noise", "other", clicks_noise),
    ("sweep-linear", "other", lambda n, rng: sweep(n, 50, 18000, 2.0, "linear")),
    ("sweep-log-fast", "other", lambda n, rng: sweep(n, 100, 16000, 0.3, "logarithmic")),
    # Last, so that the signals before keep their seeds.
    ("chord", "steady", chord),
    ("quiet-tone", "steady", quiet_tone),
]

# name, arguments
CONFIGS = [
    ("stereo-32k", ["--bitrate", "32000"]),
    ("stereo-48k", ["--bitrate", "48000"]),
    ("mono-24k", ["--mode", "mono", "--bitrate", "24000"]),
]


def write_signal(path, name, generator, seconds, seed):
    rng = np.random.default_rng(seed)
    x = generator(int(seconds * RATE), rng)
    wavfile.write(path, RATE, np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16))


def run(cmd, what):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"{what} failed ({r.returncode}): {' '.join(cmd)}\n{r.stdout}{r.stderr}")
    return r


def release_build(src, build, jobs):
    run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DKESTROM_TESTS=OFF",
         "-DKESTROM_GUI=OFF", "-DKESTROM_POSTGRES=OFF"], f"configuring {src}")
    run(["cmake", "--build", build, "-j", str(jobs), "--target", "kestrom-encode"], f"building {src}")
    return os.path.join(build, "bin", "kestrom-encode")


def earlier_binary(commit, jobs):
    src = os.path.join(BENCH, "earlier-src")
    if not os.path.isdir(src):
        os.makedirs(BENCH, exist_ok=True)
        run(["git", "-C", TOP, "worktree", "add", "--detach", src, commit], "git worktree add")
    want = run(["git", "-C", TOP, "rev-parse", commit + "^{commit}"], "git rev-parse").stdout.strip()
    have = run(["git", "-C", src, "rev-parse", "HEAD"], "git rev-parse").stdout.strip()
    if have != want:
        run(["git", "-C", src, "checkout", "--detach", want], "git checkout")
    return release_build(src, os.path.join(BENCH, "earlier"), jobs)


def cpu_seconds(cmd):
    """User plus system time of one run, from the kernel's accounting of the child."""
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"run failed ({child.returncode}): {' '.join(cmd)}")
    return usage.ru_utime + usage.ru_stime


def instructions(cmd):
    """Instructions of one run counted by valgrind's callgrind: the same under any load. valgrind offers
    no 512-bit registers, so this counts the path of a processor without them."""
    with tempfile.NamedTemporaryFile(suffix=".out") as out:
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out.name}"] + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            sys.exit(f"run failed ({r.returncode}): {' '.join(cmd)}\n{r.stderr}")
        for line in r.stderr.splitlines():
            if "Collected :" in line:
                return float(line.split(":")[-1])
    sys.exit("callgrind gave no count")


def frames_driver(binary, src, out):
    """bench/EncoderFramesCpu.cpp linked with the encoder libraries of the build that made binary."""
    build = os.path.dirname(os.path.dirname(os.path.abspath(binary)))
    libs = [os.path.join(build, "src", "encoder", d, f"libkestrom_encoder{s}.a")
            for d, s in (("api", ""), ("sbr", "_sbr"), ("core", "_core"))]
    run(["g++", "-O3", "-DNDEBUG", "-std=c++20", "-I" + os.path.join(src, "src", "encoder", "api"),
         "-I" + os.path.join(src, "src"), os.path.join(TOP, "bench", "EncoderFramesCpu.cpp")] + libs +
        ["-o", out], f"building the frames driver against {build}")
    return out


def driver_args(cargs):
    """A configuration's command-line options as the frames driver takes them."""
    bitrate = cargs[cargs.index("--bitrate") + 1]
    return (["--mono"] if "mono" in cargs else []) + [bitrate]


def encoder_seconds(cmd):
    """The CPU time the driver reports for coding the frames alone."""
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"run failed ({r.returncode}): {' '.join(cmd)}\n{r.stderr}")
    return float(r.stdout.split()[0])


def benchmark(args):
    current = args.current or release_build(TOP, os.path.join(BENCH, "current"), args.jobs)
    earlier = earlier_binary(args.earlier, args.jobs)
    if args.encoder_only:
        current = frames_driver(current, TOP, os.path.join(BENCH, "frames-current"))
        earlier = frames_driver(earlier, os.path.join(BENCH, "earlier-src"), os.path.join(BENCH, "frames-earlier"))
    only = set(args.only.split(",")) if args.only else None
    signals = [s for s in SIGNALS if only is None or s[0] in only]
    print(f"load average before: {' '.join(f'{v:.2f}' for v in os.getloadavg())} on {os.cpu_count()} cores")
    what = "the encoder alone (frames driver)" if args.encoder_only else "the whole command"
    print(f"earlier: {args.earlier}, current: {current}; {args.seconds} s per signal, {args.repeats} repeats; "
          f"timing {what}")
    over = []
    with tempfile.TemporaryDirectory() as tmp:
        # Copies, so that a rebuild while the benchmark runs changes neither.
        for which, binary in (("earlier", earlier), ("current", current)):
            copy = os.path.join(tmp, "kestrom-encode-" + which)
            shutil.copy2(binary, copy)
            if which == "earlier":
                earlier = copy
            else:
                current = copy
        cases = []
        for i, (name, cls, gen) in enumerate(signals):
            wav = os.path.join(tmp, name + ".wav")
            write_signal(wav, name, gen, args.seconds, 1000 + i)
            for cname, cargs in CONFIGS:
                cases.append((name, cls, cname, wav, cargs))
        times = {c[:3]: ([], []) for c in cases}
        out = os.path.join(tmp, "out.aac")
        for rep in range(args.repeats):
            for name, cls, cname, wav, cargs in cases:
                order = [0, 1] if rep % 2 == 0 else [1, 0]
                for which in order:
                    binary = earlier if which == 0 else current
                    if args.encoder_only:
                        seconds = encoder_seconds([binary] + driver_args(cargs) + [wav])
                    else:
                        measure = instructions if args.instructions else cpu_seconds
                        seconds = measure([binary] + cargs + [wav, out])
                    times[(name, cls, cname)][which].append(seconds)
        unit = "M instr" if args.instructions else "s"
        scale = 1e-6 if args.instructions else 1.0
        print(f"{'signal':<16} {'config':<11} {'earlier ' + unit:>13} {'current ' + unit:>13} {'ratio':>6} "
              f"{'spread':>13} {'floor':>6} limit")
        for (name, cls, cname), (te, tc) in times.items():
            ratios = [c / e for e, c in zip(te, tc)]
            # Runs side by side share the load of their moment: the median of the paired ratios.
            ratio = statistics.median(ratios)
            limit = LIMIT_STEADY if cls == "steady" else LIMIT_OTHER
            floor = max(te) / min(te)
            mark = "ok" if ratio <= limit else "OVER"
            if ratio > limit:
                over.append(f"{name} {cname}")
            print(f"{name:<16} {cname:<11} {min(te) * scale:13.3f} {min(tc) * scale:13.3f} "
                  f"{ratio:6.2f} {min(ratios):6.2f}-{max(ratios):<6.2f} {floor:6.2f} {limit} {mark}")
    print(f"load average after: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    if over:
        print("over the allowed ratio: " + "; ".join(over))
        return 1
    return 0


# The grid of --hashes: every mode, SBR coding rates and bit rates, and the core alone.
HASH_SIGNALS = ["music", "speech", "noise", "gated-5k-100ms", "gated-7k-30ms", "gated-14k-left",
                "gated-random", "clicks-impulse", "clicks-noise", "sweep-linear", "sweep-log-fast"]
HASH_CONFIGS = [
    ["--mode", "stereo", "--bitrate", "32000"],
    ["--mode", "stereo", "--bitrate", "48000"],
    ["--mode", "stereo", "--bitrate", "24000", "--rate", "32000"],
    ["--mode", "stereo-mono-sbr", "--bitrate", "32000"],
    ["--mode", "panning", "--bitrate", "24000", "--rate", "32000"],
    ["--mode", "dual-mono", "--bitrate", "48000"],
    ["--mode", "mono", "--bitrate", "12000"],
    ["--mode", "mono", "--bitrate", "16000", "--rate", "22050"],
    ["--mode", "stereo", "--bitrate", "64000", "--no-sbr"],
]


def decoded(path, tmp):
    """The stream decoded by ffmpeg (a black box) to float samples."""
    pcm = os.path.join(tmp, "decoded.f32")
    run(["ffmpeg", "-v", "error", "-y", "-f", "aac", "-i", path, "-f", "f32le", "-c:a", "pcm_f32le", pcm],
        "decoding")
    return np.fromfile(pcm, dtype="<f4")


def hashes(args):
    current = args.current or release_build(TOP, os.path.join(BENCH, "current"), args.jobs)
    total = hashlib.sha256()
    table = dict((s[0], s) for s in SIGNALS)
    changed, largest = 0, 0.0
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.aac")
        other = os.path.join(tmp, "other.aac")
        for i, name in enumerate(HASH_SIGNALS):
            wav = os.path.join(tmp, name + ".wav")
            write_signal(wav, name, table[name][2], args.seconds, 2000 + i)
            for cargs in HASH_CONFIGS:
                run([current] + cargs + [wav, out], "encoding")
                with open(out, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                total.update(digest.encode())
                line = f"{digest[:16]} {name} {' '.join(cargs)}"
                if args.against:
                    run([args.against] + cargs + [wav, other], "encoding")
                    with open(other, "rb") as f:
                        same = hashlib.sha256(f.read()).hexdigest() == digest
                    if not same:
                        a, b = decoded(out, tmp), decoded(other, tmp)
                        n = min(len(a), len(b))
                        diff = float(np.max(np.abs(a[:n] - b[:n]))) if n else 0.0
                        if len(a) != len(b):
                            diff = float("inf")
                        changed += 1
                        largest = max(largest, diff)
                        line += f"  changed: decoded max abs difference {diff:.3g}"
                print(line)
    print(f"{total.hexdigest()} all")
    if args.against:
        print(f"{changed} of {len(HASH_SIGNALS) * len(HASH_CONFIGS)} streams differ from {args.against}; "
              f"largest decoded difference {largest:.3g} (full scale 1)")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--seconds", type=float, default=None, help="length of each signal (30; --hashes: 4)")
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--jobs", type=int, default=4, help="build jobs")
    p.add_argument("--earlier", default="45c868d", help="commit of the earlier encoder")
    p.add_argument("--current", help="a kestrom-encode binary instead of a release build of this tree")
    p.add_argument("--only", help="comma-separated signal names")
    p.add_argument("--hashes", action="store_true", help="print the output hashes of the current build")
    p.add_argument("--against", help="with --hashes: another kestrom-encode binary; each stream it codes "
                   "otherwise is decoded (ffmpeg) beside the current one's and the largest sample difference "
                   "printed")
    p.add_argument("--instructions", action="store_true",
                   help="count instructions under valgrind's callgrind instead of CPU time (slow: short "
                   "signals and one repeat suit it)")
    p.add_argument("--encoder-only", action="store_true",
                   help="time the encoder alone on signals held in memory (bench/EncoderFramesCpu.cpp)")
    args = p.parse_args()
    if args.instructions and args.encoder_only:
        p.error("--instructions counts whole runs; it does not combine with --encoder-only")
    if args.hashes:
        args.seconds = args.seconds or 4.0
        return hashes(args)
    args.seconds = args.seconds or 30.0
    return benchmark(args)


if __name__ == "__main__":
    sys.exit(main())
