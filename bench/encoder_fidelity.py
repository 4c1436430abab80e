#!/usr/bin/python3
"""The rebuilt band's fidelity of this tree's encoder against an earlier build, every SBR tuning, in one run.

  bench/encoder_fidelity.py [--earlier COMMIT] [--current BINARY] [--jobs J] [--no-table] [--no-tones]
                            [-- OPTIONS FOR tools/encoder/fidelity.py]

Builds this tree (build-bench/current, release; or --current names a binary) and the earlier commit (by
default 45c868d, the encoder before the peak holds on gated tones and clicks; a git worktree in
build-bench/earlier-src built in build-bench/earlier), as bench/encoder_cpu_ratio.py does, then runs
tools/encoder/fidelity.py with the earlier build as its reference: first the fidelity table (every tuning,
every material, each band's mean level and MAE against the input, both builds and the differences, flagged
where the mean falls more than 0.5 dB under the earlier build's or the MAE rises more than 0.3 dB over it),
then the steady-tone scan. Options after "--" go to both runs (e.g. -- --modes stereo --rates 44100).
Exit status 1 when either run flags a case. Not part of the test command. Needs python3-numpy,
python3-scipy, ffmpeg, espeak-ng, fluidsynth, fluid-soundfont-gm and alsa-utils (scripts/setup)."""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import encoder_cpu_ratio  # noqa: E402  (its release builds and earlier-commit worktree)

TOOL = os.path.join(encoder_cpu_ratio.TOP, "tools", "encoder", "fidelity.py")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--earlier", default="45c868d", help="the commit to compare with (45c868d)")
    parser.add_argument("--current", help="this tree's kestrom-encode, already built")
    parser.add_argument("--jobs", type=int, default=3, help="build jobs, and the tool's parallel cases (3)")
    parser.add_argument("--no-table", action="store_true", help="the steady-tone scan only")
    parser.add_argument("--no-tones", action="store_true", help="the fidelity table only")
    parser.add_argument("rest", nargs="*", help="options for tools/encoder/fidelity.py, after --")
    args = parser.parse_args()
    current = args.current or encoder_cpu_ratio.release_build(
        encoder_cpu_ratio.TOP, os.path.join(encoder_cpu_ratio.BENCH, "current"), args.jobs)
    earlier = encoder_cpu_ratio.earlier_binary(args.earlier, args.jobs)
    print(f"current: {current}\nearlier ({args.earlier}): {earlier}", flush=True)
    status = 0
    runs = ([] if args.no_table else [[]]) + ([] if args.no_tones else [["--tones"]])
    for extra in runs:
        cmd = [sys.executable, TOOL, current, "--against", earlier, "--jobs", str(args.jobs)] + extra + args.rest
        print("$ " + " ".join(cmd), flush=True)
        status |= subprocess.run(cmd).returncode
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
