"""Offline renders through the real scsynth and supernova with the BLAS the system points at against
the reference BLAS: milliseconds per model call, every bench model at buffer sizes 64, 512 and 2048.

The reference side is the same server and plug-in with LD_LIBRARY_PATH pointing at a folder that
holds the reference libblas.so.3 and liblapack.so.3 (Debian keeps them installed beside any other
BLAS, in .../blas and .../lapack), so both sides run in one benchmark run. Renders alternate the two
sides (A B, then B A) and the servers, so a busy spell of the machine falls on both. Each figure is
the fastest long render less the fastest short one, divided by the extra model calls, so start-up
and first inferences are left out.

    blas_renders.py --build BUILD_DIR --models DIR --reference DIR --json FILE [--scale X] [--rounds R]
"""

import argparse
import json
import os
import tempfile

from render_throughput import RATE, SYNTHDEFS, render_seconds
from server_harness import harness_for

# model, buffer size, long and short score lengths in seconds: long enough that the faster side
# spends a second or more on the difference, which the servers' start-up varies by a few tenths.
# The identity calls no BLAS: it shows the floor of the server and the plug-in, and that both
# sides agree where the math library plays no part.
CASES = [
    ("identity", 64, 120.0, 10.0),
    ("identity", 512, 120.0, 10.0),
    ("identity", 2048, 120.0, 10.0),
    ("conv_small", 64, 10.0, 2.0),
    ("conv_small", 512, 18.0, 3.0),
    ("conv_small", 2048, 50.0, 5.0),
    ("codec_large", 64, 12.0, 2.0),
    ("codec_large", 512, 12.0, 2.0),
    ("codec_large", 2048, 10.0, 2.0),
]


def math_library(harness, server, env):
    """The plug-in's own line naming the BLAS it computes with, from a short render."""
    result = harness.render_nrt(server, harness.Score(0.1), out_channels=1, standard_plugins=False, env=env)
    lines = [line for line in result.console.splitlines() if line.startswith("TenzBackend: math library ")]
    return lines[0][len("TenzBackend: math library "):] if lines else "not printed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--reference", required=True, help="LD_LIBRARY_PATH for the reference BLAS side")
    parser.add_argument("--json", required=True)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every score length")
    parser.add_argument("--rounds", type=int, default=2, help="each figure is the fastest of this many runs")
    args = parser.parse_args()
    harness = harness_for(args.build)

    sides = {"installed": {"LD_LIBRARY_PATH": ""}, "reference": {"LD_LIBRARY_PATH": args.reference}}
    libraries = {side: math_library(harness, harness.SERVERS[0], env) for side, env in sides.items()}
    for side, library in libraries.items():
        print(f"{side}: {library}", flush=True)
    records = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-blas-") as tmp:
        defs_dir = os.path.join(tmp, "defs")
        harness.compile_synthdefs(SYNTHDEFS, defs_dir)
        for model, buffer_size, long_s, short_s in CASES:
            long_s, short_s = long_s * args.scale, short_s * args.scale
            model_path = os.path.join(os.path.abspath(args.models), model + ".ts")
            extra_calls = (long_s - short_s) * RATE / buffer_size
            walls = {(server, side, length): [] for server in harness.SERVERS for side in sides
                     for length in (long_s, short_s)}
            for round_index in range(args.rounds):
                order = list(sides) if round_index % 2 == 0 else list(reversed(sides))
                for server in harness.SERVERS:
                    for side in order:
                        for length in (long_s, short_s):
                            walls[(server, side, length)].append(render_seconds(
                                harness, server, defs_dir, length, model_path, 0, buffer_size, sides[side]))
            for server in harness.SERVERS:
                # Fastest long render less fastest short one: the start-up's ups and downs cancel
                # best between the two fastest runs, not within one pair.
                per_call = {side: max(min(walls[(server, side, long_s)]) - min(walls[(server, side, short_s)]), 0.0)
                            / extra_calls * 1e3 for side in sides}
                record = {
                    "name": f"{model} @{buffer_size}", "model": model, "n": buffer_size, "server": server,
                    "audio_s": long_s, "short_audio_s": short_s, "rounds": args.rounds,
                    "installed_ms_per_call": per_call["installed"], "reference_ms_per_call": per_call["reference"],
                    "speedup": per_call["reference"] / per_call["installed"] if per_call["installed"] > 0 else None,
                }
                records.append(record)
                speedup = f"{record['speedup']:.2f}x" if record["speedup"] else "n/a"
                print(f"{record['name']:<20} {server:<9} installed {per_call['installed']:7.3f} ms per call, "
                      f"reference {per_call['reference']:7.3f} ms ({speedup})", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "blas_renders", "rate": RATE, "libraries": libraries, "cases": records}, file,
                  indent=1)


if __name__ == "__main__":
    main()
