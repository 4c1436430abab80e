#!/usr/bin/python3
"""Whether two builds of the encoder write the same streams, byte for byte, on the fidelity corpus and the
peak corpora: for a change meant to move code and no output.

  tools/encoder/same_streams.py BINARY_A BINARY_B [--jobs N] [--save FILE] [--only fidelity,tones,survey,corpus]

The cases: every material of tools/encoder/fidelity.py in every tuning it runs (6 s each), its steady-tone
scan over the few grid (every level and frequency it takes there), the peak survey's draws for seeds 0-299
(plain, 0-99 with every tonal kind, 0-99 with every click shape), and each case of the peak corpus test.
Each stream is hashed; a case whose streams differ, or that one build refuses and the other codes, is
printed by name. BINARY_A may be a file --save wrote (the hashes of an earlier run), so that a reference
build is run once. Prints the count of cases compared and differing; exit status 1 when any differs.
Set KESTROM_FIDELITY_CACHE to a folder to keep the materials between runs."""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np
import scipy.io.wavfile as wavfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "encoder", "api"))
os.environ.setdefault("KESTROM_BINARY_DIR", TOP)  # the corpus module reads it on import; its binary is not run

import fidelity  # noqa: E402
import peak_survey  # noqa: E402
import test_sbr_peak_corpus as corpus  # noqa: E402

RATE = 44100
SURVEY_SEEDS = 300
SURVEY_OPTION_SEEDS = 100


def cases(parts):
    """(name, signal maker, mode, rate, bit rate, extra options) of every case; the maker is a picklable
    (kind, argument) pair, turned into samples in the worker."""
    out = []
    if "fidelity" in parts:
        for mode, rate, bitrate in fidelity.tunings():
            for name in fidelity.MATERIALS:
                out.append((f"fidelity {name} {mode} {rate} {bitrate}", ("material", name), mode, rate, bitrate, ()))
    if "tones" in parts:
        levels = [-1.0, -1.9, -6.0, -20.0]
        freqs = sorted([float(f) for f in range(4000, 16001, 250)] + [11818.1])
        for mode, rate, bitrate in fidelity.tone_tunings("few"):
            for level in levels:
                for freq in (f for f in freqs if f < 0.47 * rate):
                    out.append((f"tone {freq:g} Hz {level:g} dBFS {mode} {rate} {bitrate}", ("tone", (freq, level)),
                                mode, rate, bitrate, ()))
    if "survey" in parts:
        for seed in range(SURVEY_SEEDS):
            out.append(survey_case(seed, None, None))
        for seed in range(SURVEY_OPTION_SEEDS):
            out.append(survey_case(seed, peak_survey.TONAL_KINDS, None))
            out.append(survey_case(seed, None, peak_survey.SHAPES))
    if "corpus" in parts:
        for family, seed in corpus.CASES:
            _, mode, rate, bitrate, _ = family(seed)
            out.append((f"corpus {family.__name__}-{seed}", ("corpus", (family.__name__, seed)), mode, rate, bitrate,
                        ()))
    return out


def survey_case(seed, kinds, shapes):
    _, sbr, mode, rate, bitrate, _, _ = peak_survey.draw(seed, kinds=kinds, shapes=shapes)
    tag = "tonal" if kinds else "shapes" if shapes else "plain"
    return (f"survey {tag} {seed}", ("survey", (seed, tag)), mode, rate, bitrate, () if sbr else ("--no-sbr",))


def samples(maker, mode):
    kind, arg = maker
    if kind == "material":
        x = fidelity.material(arg, 6.0)
        if mode == "mono":
            x = x.mean(axis=1, keepdims=True)
    elif kind == "tone":
        x = fidelity.tone(*arg)
        if mode == "mono":
            x = x[:, :1]
    elif kind == "survey":
        seed, tag = arg
        kinds = peak_survey.TONAL_KINDS if tag == "tonal" else None
        shapes = peak_survey.SHAPES if tag == "shapes" else None
        x = peak_survey.draw(seed, kinds=kinds, shapes=shapes)[0]
    else:
        name, seed = arg
        x = getattr(corpus, name)(seed)[0]
        if mode == "mono":
            x = x[:, :1]
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)


def run_case(job):
    """The stream's hash for one case and binary, or "refused: ..." where the encoder refused it."""
    binary, (name, maker, mode, rate, bitrate, extra) = job
    with tempfile.TemporaryDirectory() as tmp:
        src, out = os.path.join(tmp, "in.wav"), os.path.join(tmp, "out.aac")
        wavfile.write(src, RATE, samples(maker, mode))
        run = subprocess.run([binary, "--transport", "adts", "--mode", mode, "--rate", str(rate), "--bitrate",
                              str(bitrate), *extra, src, out], capture_output=True, text=True)
        if run.returncode:
            return name, "refused: " + (run.stderr.strip().splitlines() or [f"exit {run.returncode}"])[-1]
        with open(out, "rb") as f:
            return name, hashlib.sha256(f.read()).hexdigest()


def hashes(binary, todo, jobs):
    with Pool(jobs) as pool:
        return dict(pool.imap_unordered(run_case, [(binary, c) for c in todo], chunksize=4))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("a", help="a kestrom-encode, or a file of hashes --save wrote")
    parser.add_argument("b", help="a kestrom-encode")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--save", help="write BINARY_A's hashes here")
    parser.add_argument("--only", default="fidelity,tones,survey,corpus")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    if unknown := parts - {"fidelity", "tones", "survey", "corpus"}:
        parser.error(f"no corpus {', '.join(sorted(unknown))}; they are fidelity, tones, survey, corpus")
    if args.jobs < 1:
        parser.error(f"--jobs takes 1 or more, not {args.jobs}")
    if not os.access(args.b, os.X_OK):
        parser.error(f"{args.b} is not an executable")
    if args.save and os.path.realpath(args.save) == os.path.realpath(args.a):
        parser.error("--save would overwrite the hashes read from BINARY_A")
    todo = cases(parts)
    if os.access(args.a, os.X_OK):
        first = hashes(args.a, todo, args.jobs)
    else:
        with open(args.a, encoding="utf-8") as f:
            first = json.load(f)
    if args.save:
        with open(args.save, "w", encoding="utf-8") as f:
            json.dump(first, f, indent=0, sort_keys=True)
    second = hashes(args.b, todo, args.jobs)
    differing, counts = [], {}
    for name, *_ in todo:
        part = name.split()[0]
        counts[part] = counts.get(part, 0) + 1
        if name not in first:
            differing.append(f"{name}: not in {args.a}")
        elif first[name] != second[name]:
            a, b = first[name], second[name]
            differing.append(f"{name}: " + (a if a.startswith("refused") else "stream") + " / " +
                             (b if b.startswith("refused") else "stream") + " differ")
    for line in differing:
        print(line)
    refused = sum(1 for name, *_ in todo if second[name].startswith("refused"))
    print(", ".join(f"{part} {n}" for part, n in counts.items()) + f"; {len(todo)} cases compared "
          f"({refused} refused), {len(differing)} differing")
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
