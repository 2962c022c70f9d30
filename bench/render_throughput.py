"""Offline renders through the real scsynth and supernova: seconds of audio per second of wall time,
against a LibTorch-alone loop over the same number of model buffers at whichever intra-op thread
count makes that loop fastest (1, 2, 4 and 8 are tried in every round).

The servers render with the plug-in's own offline choice of intra-op threads, and with one thread
(TENZ_THREAD_POLICY=intra_op=1, the real-time count) side by side; a short render of a sine at each
count is compared sample for sample.

Each case renders a synth that runs TenzUGen over noise, twice: a short and a long score. The whole
render of the long score includes the server's start, the plug-in's and LibTorch's loading, the
model load and the first inferences; the difference between the two renders leaves only the
steady cost of the extra seconds. The LibTorch loop is timed the same two ways (load included,
and the difference of two lengths). Renders of the noise alone give the server's own floor.
Every figure is the fastest of a few runs: other work on the machine only ever slows a run down.

    render_throughput.py --build BUILD_DIR --models DIR --json FILE [--scale X] [--rounds R]
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

from server_harness import harness_for

RATE = 48000
BLOCK = 64
MODEL_ID = 7

# model, method index, method name, buffer size, long and short score lengths in seconds, and
# extra rounds: the quick cases, whose few tenths of a second of work are easily drowned by the
# servers' start-up, are run more often. Each long score holds at least two seconds of work more
# than its short one: over less, the spread of the servers' start-up (tenths of a second) is a
# large part of the difference the steady figure is made of. codec_large holds about five: its
# load warms every worker, whose time varies by a few tenths from run to run, and with two seconds
# its figure moved by a tenth between runs.
CASES = [
    ("identity", 0, "forward", 2048, 240.0, 10.0, 1),
    ("conv_small", 0, "forward", 2048, 80.0, 5.0, 1),
    ("codec_large", 0, "forward", 2048, 64.0, 4.0, 1),
]

SYNTHDEFS = r"""[
    SynthDef(\tenzBenchModel, { |model = 0, method = 0, bufferSize = 2048|
        Out.ar(0, TenzUGen.ar(1, model, method, bufferSize, WhiteNoise.ar(0.3)))
    }),
    SynthDef(\tenzBenchFloor, { Out.ar(0, WhiteNoise.ar(0.3)) })
]"""


def render_seconds(harness, server, defs_dir, seconds, model_path=None, method=0, buffer_size=2048, env=None):
    """Wall time of one offline render of `seconds` of audio, without the harness's reading of the
    result back; raises when the render failed. `env`: extra environment variables for the server."""
    score = harness.Score(duration=seconds)
    if model_path is None:
        score.add(0.0, ["/d_recv", harness.synthdef_bytes("tenzBenchFloor", defs_dir)],
                  ["/s_new", "tenzBenchFloor", 1000, 0, harness.DEFAULT_GROUP])
    else:
        score.add(0.0, ["/d_recv", harness.synthdef_bytes("tenzBenchModel", defs_dir)],
                  ["/cmd", "/tenz_load", MODEL_ID, model_path],
                  ["/s_new", "tenzBenchModel", 1000, 0, harness.DEFAULT_GROUP,
                   "model", MODEL_ID, "method", method, "bufferSize", buffer_size])
    with tempfile.TemporaryDirectory(prefix="tenz-bench-render-") as workdir:
        start = time.perf_counter()
        result = harness.render_nrt(server, score, out_channels=1, block=BLOCK, sample_rate=RATE, timeout=600,
                                    workdir=workdir, env=env)
        wall = time.perf_counter() - start
        if result.returncode != 0 or result.audio is None:
            raise RuntimeError(f"render failed:\n{result.describe()}")
        if model_path is not None and "not found" in result.console:
            raise RuntimeError(f"the unit did not run:\n{result.describe()}")
        start = time.perf_counter()
        harness.read_wav(os.path.join(workdir, "out.wav"))
        return wall - (time.perf_counter() - start)


BARE_THREADS = (1, 2, 4, 8)
ONE_THREAD = {"TENZ_THREAD_POLICY": "intra_op=1"}

SINE_SYNTHDEF = r"""SynthDef(\tenzBenchSine, { |model = 0, method = 0, bufferSize = 2048|
    Out.ar(0, TenzUGen.ar(1, model, method, bufferSize, SinOsc.ar(220, 0, 0.3) + SinOsc.ar(3130, 0, 0.2)))
})"""


def bare_loop(build, model_path, method, buffer_size, seconds, tmp, threads):
    out = os.path.join(tmp, "bare.json")
    subprocess.run([os.path.join(build, "bench", "tenz_bench_bare_loop"), "--model", model_path, "--method", method,
                    "--n", str(buffer_size), "--seconds", str(seconds), "--rate", str(RATE), "--json", out,
                    "--threads", str(threads)], check=True, stdout=subprocess.DEVNULL)
    with open(out) as file:
        return json.load(file)


def sine_render(harness, server, defs_dir, model_path, buffer_size, env=None):
    """The samples of a 2 s render of a sine through the model, and the policy line the server printed."""
    score = harness.Score(duration=2.0)
    score.add(0.0, ["/d_recv", harness.synthdef_bytes("tenzBenchSine", defs_dir)],
              ["/cmd", "/tenz_load", MODEL_ID, model_path],
              ["/s_new", "tenzBenchSine", 1000, 0, harness.DEFAULT_GROUP, "model", MODEL_ID, "bufferSize", buffer_size])
    result = harness.render_nrt(server, score, out_channels=1, block=BLOCK, sample_rate=RATE, timeout=600, env=env)
    if result.returncode != 0 or result.audio is None:
        raise RuntimeError(f"render failed:\n{result.describe()}")
    policy = [line for line in result.console.splitlines() if "workers below the audio thread" in line]
    return result.audio, policy[0] if policy else ""


def marginal(long_s, short_s, long_wall, short_wall):
    """Seconds of audio per wall second over the part of the long run that the short one lacks."""
    extra = long_wall - short_wall
    return (long_s - short_s) / extra if extra > 0 else float("inf")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every score length")
    parser.add_argument("--rounds", type=int, default=2, help="each figure is the fastest of this many runs")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    harness = harness_for(args.build)

    records = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-render-") as tmp:
        defs_dir = os.path.join(tmp, "defs")
        harness.compile_synthdefs(SYNTHDEFS.rstrip()[:-1] + ",\n" + SINE_SYNTHDEF + "\n]", defs_dir)
        # The server's own cost, with the plug-in (and so LibTorch) loaded but no model.
        floor = {}
        floor_long, floor_short = 300.0 * args.scale, 5.0 * args.scale
        for server in harness.SERVERS:
            walls = [(render_seconds(harness, server, defs_dir, floor_long),
                      render_seconds(harness, server, defs_dir, floor_short)) for _ in range(args.rounds)]
            floor[server] = (min(w[0] for w in walls), min(w[1] for w in walls))
            print(f"{'noise alone':<28} {server:<9} start-up {floor[server][1]:.2f} s; "
                  f"{marginal(floor_long, floor_short, *floor[server]):.0f} s/s steady", flush=True)

        for model, method_index, method, buffer_size, long_s, short_s, extra_rounds in CASES:
            long_s, short_s = long_s * args.scale, short_s * args.scale
            model_path = os.path.join(os.path.abspath(args.models), model + ".ts")
            # Rounds alternate LibTorch alone and the servers, so that a busy spell of the machine
            # does not fall on one side only; the fastest run of each is kept.
            bare_runs = {threads: [] for threads in BARE_THREADS}
            walls = {(server, one): [] for server in harness.SERVERS for one in (False, True)}
            rounds = args.rounds + extra_rounds
            for _ in range(rounds):
                for threads in BARE_THREADS:
                    bare_runs[threads].append(
                        (bare_loop(build, model_path, method, buffer_size, long_s, tmp, threads),
                         bare_loop(build, model_path, method, buffer_size, short_s, tmp, threads)))
                for server in harness.SERVERS:
                    for one in (False, True):
                        env = ONE_THREAD if one else None
                        walls[server, one].append(
                            (render_seconds(harness, server, defs_dir, long_s, model_path, method_index, buffer_size,
                                            env=env),
                             render_seconds(harness, server, defs_dir, short_s, model_path, method_index, buffer_size,
                                            env=env)))
            # LibTorch's fastest loop: the thread count whose best steady run was fastest.
            bare = {}
            for threads, runs in bare_runs.items():
                long_loop = min(b[0]["loop_s"] for b in runs)
                short_loop = min(b[1]["loop_s"] for b in runs)
                load_s = min(b[0]["load_s"] for b in runs)
                audio_long, audio_short = runs[0][0]["audio_s"], runs[0][1]["audio_s"]
                bare[threads] = {"whole": audio_long / (load_s + long_loop), "load_s": load_s, "loop_s": long_loop,
                                 "marginal": marginal(audio_long, audio_short, long_loop, short_loop)}
            fastest = max(bare, key=lambda threads: bare[threads]["marginal"])
            bare_whole, bare_marginal = bare[fastest]["whole"], bare[fastest]["marginal"]
            for server in harness.SERVERS:
                chosen, policy_line = sine_render(harness, server, defs_dir, model_path, buffer_size)
                single, _ = sine_render(harness, server, defs_dir, model_path, buffer_size, env=ONE_THREAD)
                identical = chosen.shape == single.shape and bool((chosen == single).all())
                steady_by = {}
                for one in (False, True):
                    wall_long = min(w[0] for w in walls[server, one])
                    wall_short = min(w[1] for w in walls[server, one])
                    steady_by[one] = (long_s / wall_long, marginal(long_s, short_s, wall_long, wall_short),
                                      wall_long, wall_short)
                whole, steady, wall_long, wall_short = steady_by[False]
                record = {
                    "name": f"{model}.{method} @{buffer_size}", "server": server, "model": model, "method": method,
                    "n": buffer_size, "audio_s": long_s, "short_audio_s": short_s, "rounds": rounds,
                    "render_wall_s": wall_long, "short_render_wall_s": wall_short,
                    "render_audio_per_wall": whole, "render_marginal_audio_per_wall": steady,
                    "one_thread_render_audio_per_wall": steady_by[True][0],
                    "one_thread_render_marginal_audio_per_wall": steady_by[True][1],
                    "policy_line": policy_line, "identical_to_one_thread": identical,
                    "floor_startup_s": floor[server][1],
                    "floor_marginal_audio_per_wall": marginal(floor_long, floor_short, *floor[server]),
                    "bare_threads": fastest,
                    "bare_marginal_by_threads": {str(t): bare[t]["marginal"] for t in BARE_THREADS},
                    "bare_audio_per_wall": bare_whole, "bare_marginal_audio_per_wall": bare_marginal,
                    "bare_load_s": bare[fastest]["load_s"], "bare_loop_s": bare[fastest]["loop_s"],
                    "ratio_whole": whole / bare_whole, "ratio_marginal": steady / bare_marginal,
                    "one_thread_ratio_marginal": steady_by[True][1] / bare_marginal,
                }
                records.append(record)
                print(f"{record['name']:<28} {server:<9} {whole:8.1f} s/s whole ({bare_whole:.1f} LibTorch alone at "
                      f"{fastest} threads, ratio {record['ratio_whole']:.2f}); {steady:8.1f} s/s steady "
                      f"({bare_marginal:.1f}, ratio {record['ratio_marginal']:.2f}; one thread "
                      f"{steady_by[True][1]:.1f}, ratio {record['one_thread_ratio_marginal']:.2f}); "
                      f"samples identical to one thread: {identical}", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "render_throughput", "rate": RATE, "block": BLOCK, "cases": records}, file, indent=1)


if __name__ == "__main__":
    main()
