"""Whole buffers through a model in a real-time server ("/tenz_process"), on scsynth and supernova
under JACK's dummy driver: 60 s of noise at buffer size 2048 through conv_small and codec_large.

For each case, side by side in one run: the wall time of the run (sent to its last progress, which
comes once the result is in place) against a LibTorch-alone loop over the same number of buffers
(tenz_bench_bare_loop, one intra-op thread as the server's); the time to the first progress reply
and the spacing of the replies; and the time from a cancel to its reply. Each figure is the best of
`rounds` runs for the throughput (other work only slows a run down), the worst for the spacing.

    process_runs.py --build BUILD_DIR --models DIR --json FILE [--seconds S] [--rounds R]
"""

import argparse
import json
import os
import subprocess
import tempfile
import time

import numpy

from server_harness import harness_for

RATE = 48000
SIZE = 2048
CASES = ["conv_small", "codec_large"]


def bare_loop(build, model, seconds, folder):
    out = os.path.join(folder, "bare.json")
    env = dict(os.environ, TENZ_THREAD_POLICY="intra_op=1")
    subprocess.run([os.path.join(build, "bench", "tenz_bench_bare_loop"), "--model", model, "--method", "forward",
                    "--n", str(SIZE), "--seconds", str(seconds), "--json", out], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    with open(out) as file:
        return json.load(file)["loop_s"]


def progress_of(s, out_buffer, timeout):
    """Waits for the next progress reply of the run writing out_buffer; (arrival time, value)."""
    reply = s.wait_reply("/tenz_progress", match=lambda m: m[2] == out_buffer, timeout=timeout)
    return time.monotonic(), reply[3]


def one_run(s, out_buffer):
    sent = time.monotonic()
    s.send(["/cmd", "/tenz_process", 1, "forward", 0, out_buffer, SIZE])
    times, value = [], 0.0
    while value < 1.0:
        at, value = progress_of(s, out_buffer, 600)
        if value < 0:
            raise RuntimeError(f"the run failed:\n{s.console()}")
        times.append(at)
    gaps = numpy.diff(times)
    return {"wall_s": times[-1] - sent, "first_reply_s": times[0] - sent,
            "largest_gap_s": float(gaps.max()) if len(gaps) else 0.0,
            "median_gap_s": float(numpy.median(gaps)) if len(gaps) else 0.0, "replies": len(times)}


def cancel_run(s, out_buffer):
    s.send(["/cmd", "/tenz_process", 1, "forward", 0, out_buffer, SIZE])
    for _ in range(3):
        progress_of(s, out_buffer, 60)
    sent = time.monotonic()
    s.send(["/cmd", "/tenz_process", "cancel", out_buffer])
    while True:
        at, value = progress_of(s, out_buffer, 60)
        if value < 0:
            return at - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    tenz = harness_for(args.build)
    results = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-process-") as folder:
        noise = numpy.random.default_rng(5).uniform(-0.3, 0.3, (int(args.seconds * RATE), 1)).astype(numpy.float32)
        in_path = os.path.join(folder, "noise.wav")
        tenz.write_wav(in_path, noise, RATE)
        for name in CASES:
            model = os.path.join(args.models, name + ".ts")
            for server in tenz.SERVERS:
                with tenz.RealTimeServer(server, env={"TENZ_THREAD_POLICY": "intra_op=1"}) as s:
                    s.send(["/cmd", "/tenz_load", 1, model])
                    s.request_done(["/b_allocRead", 0, in_path])
                    s.sync()
                    runs = [one_run(s, 1 + k) for k in range(args.rounds)]
                    bare = min(bare_loop(args.build, model, args.seconds, folder) for _ in range(args.rounds))
                    cancels = [cancel_run(s, 10 + k) for k in range(args.rounds)]
                    best = min(runs, key=lambda r: r["wall_s"])
                    row = {"server": server, "model": name, "audio_s": args.seconds, "bare_loop_s": bare,
                           "process_s": best["wall_s"], "throughput_ratio": bare / best["wall_s"],
                           "first_reply_ms": 1000 * min(r["first_reply_s"] for r in runs),
                           "median_gap_ms": 1000 * max(r["median_gap_s"] for r in runs),
                           "largest_gap_ms": 1000 * max(r["largest_gap_s"] for r in runs),
                           "cancel_ms": 1000 * max(cancels)}
                    results.append(row)
                    print("process %s %s: %.2f s against %.2f s bare (%.3f), first reply %.0f ms, gaps %.0f / %.0f ms, "
                          "cancel %.0f ms" % (server, name, row["process_s"], bare, row["throughput_ratio"],
                                              row["first_reply_ms"], row["median_gap_ms"], row["largest_gap_ms"],
                                              row["cancel_ms"]), flush=True)
                    s.quit()
    with open(args.json, "w") as file:
        json.dump({"cases": results}, file, indent=1)


if __name__ == "__main__":
    main()
