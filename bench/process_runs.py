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
import re
import statistics
import subprocess
import tempfile
import time

import numpy

from server_harness import harness_for

RATE = 48000
SIZE = 2048
CASES = ["conv_small", "codec_large"]
UNITS = 4
# Outputs on private buses, so that the units' work is neither optimised away nor heard.
UNIT_DEF = (r"SynthDef(\tenz_process_bench_unit, { |id = 0, out = 30| "
            r"Out.ar(out, TenzUGen.ar(1, id, 0, 2048, SinOsc.ar(220, 0, 0.1))) })")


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


def window_peaks(s, seconds, probe=None):
    """The largest /status peak CPU of each second, sampled every 100 ms; `probe` runs every
    sample and its results are returned too."""
    samples, probes = [], []
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        reply = s.request(["/status"], "/status.reply")
        samples.append((time.monotonic() - started, float(reply[7])))
        if probe:
            probes.append(probe())
        time.sleep(0.1)
    return [max(p for t, p in samples if w <= t < w + 1.0) for w in range(int(seconds))], probes


def beside_units(tenz, server, model, in_path, seconds):
    """Four threaded units of `model` playing, with and without a run of the noise beside them:
    the median of the one-second peak CPU windows of each side, the buffers the units dropped, and
    how long a /b_alloc with a /sync takes while the run goes on."""
    with tenz.RealTimeServer(server) as s:
        names = tenz.compile_synthdefs(UNIT_DEF, s.workdir)
        s.load_synthdefs(names, s.workdir)
        for k in range(UNITS):
            s.send(["/cmd", "/tenz_load", 10 + k, model])
        s.send(["/cmd", "/tenz_load", 1, model])
        s.request_done(["/b_allocRead", 0, in_path])
        s.sync()
        s.send_bundle([["/s_new", "tenz_process_bench_unit", s.next_node_id(), 0, 1, "id", 10 + k, "out", 30 + k]
                       for k in range(UNITS)])
        time.sleep(2.0)  # the units' first calls and the server's one-second peak fall out
        without, _ = window_peaks(s, seconds)
        # Drops said before the run started are the units' own (their first buffers, the machine).
        said_before = len(s.console())
        s.send(["/cmd", "/tenz_process", 1, "forward", 0, 1, SIZE])
        bufnums = iter(range(100, 10000))

        def alloc_and_sync():
            sent = time.monotonic()
            s.request_done(["/b_alloc", next(bufnums), 64, 1])
            s.sync()
            return time.monotonic() - sent

        beside, round_trips = window_peaks(s, seconds, alloc_and_sync)
        ended = bool([m for m in s.take_replies("/tenz_progress") if m[2] == 1 and m[3] >= 1.0])
        s.quit()
        console = s.console()

    def drops(text):
        return len([line for line in text.splitlines()
                    if "slower than its buffer" in line or re.search(r"dropped \d+ buffers so far", line)])
    return {"peak_without": statistics.median(without), "peak_beside": statistics.median(beside),
            "drop_lines": drops(console), "drop_lines_beside": drops(console[said_before:]),
            "alloc_sync_ms_max": 1000 * max(round_trips),
            "alloc_sync_ms_median": 1000 * statistics.median(round_trips), "run_ended_within": ended}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--beside-seconds", type=float, default=10.0,
                        help="the length of each side of the four-units comparison (the run lasts longer)")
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
        beside = []
        for server in tenz.SERVERS:
            row = beside_units(tenz, server, os.path.join(args.models, "conv_small.ts"), in_path, args.beside_seconds)
            row["server"] = server
            beside.append(row)
            print("process %s beside %d conv_small units: peak CPU %.1f %% against %.1f %% without, %d drop lines "
                  "(%d while the run went on), /b_alloc + /sync at most %.1f ms (median %.1f)" % (
                      server, UNITS, row["peak_beside"], row["peak_without"], row["drop_lines"],
                      row["drop_lines_beside"],
                      row["alloc_sync_ms_max"], row["alloc_sync_ms_median"]), flush=True)
    with open(args.json, "w") as file:
        json.dump({"cases": results, "beside_units": beside}, file, indent=1)


if __name__ == "__main__":
    main()
