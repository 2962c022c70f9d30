"""What the workers cost a real-time server beyond the models they run: threaded units on copies of
conv_small under JACK's dummy driver (block 64, 48 kHz), scsynth, 4 and 16 units at buffers 64, 512
and 2048.

The plug-in's own CPU is the server process's CPU time (user and system, from /proc) minus the
inferences' own time, times the calls the units made, minus the same server idle (plug-in loaded,
no unit), per unit and in percent of a core. The inferences' own time is taken two ways: a
LibTorch-alone loop's time per call at that size, calling back to back (caches hot); and paced
loops, as many threads as units, each calling its own copy once per buffer of audio time in the same
phase, which is how units call them (between two buffers the caches cool, and at 64 samples a
call then takes half as long again). The first is the figure this bench always printed; the second
is what the plug-in adds around the same calls. The paced loops run right after each server case,
side by side with it. Where perf is installed, the inferences' own time is also taken in the server
itself: perf samples the server for as long again right after the measured window, and the share of
its samples inside the models' calls (bench/perf_samples.py) times the process's CPU is what the
inferences cost there, caches as they are; the samples of the workers outside the calls and of the
plug-in's code on the other threads give the plug-in's own CPU directly as well. The audio thread's
side is /status's average CPU, and the late worker the dropped-buffer lines.

With --baseline PLUGIN_DIR (a build of another tree's scsynth plug-in), each case runs on it too, in
turns with this build's, so that the two figures are measured side by side.

    waiting_cost.py --build BUILD_DIR --models DIR --json FILE [--seconds S] [--baseline DIR]
                    [--units N ...] [--buffers N ...]
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

import perf_samples
from server_harness import harness_for

RATE = 48000
UNIT_COUNTS = (4, 16)
BUFFERS = (64, 512, 2048)
SETTLE_SECONDS = 2.0
SYNTHDEF = ("SynthDef(\\tenz_wait_unit, { |id = 0, size = 64, out = 30| "
            "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.1))) })")


def process_cpu_s(pid):
    """User and system CPU seconds of process `pid` so far, all its threads."""
    with open(f"/proc/{pid}/stat") as file:
        fields = file.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(running, seconds):
    """(process CPU in cores, median /status average CPU in percent) over `seconds`."""
    pid = running.process.pid
    # The server runs under stdbuf, which execs it: the pid is the server's.
    start_cpu, start_wall = process_cpu_s(pid), time.monotonic()
    averages = []
    while time.monotonic() - start_wall < seconds:
        averages.append(running.cpu_load()[0])
        time.sleep(0.1)
    return (process_cpu_s(pid) - start_cpu) / (time.monotonic() - start_wall), statistics.median(averages)


def call_ms(build, model, n, tmp):
    """Milliseconds per call of the model alone at `n` samples, one intra-op thread."""
    out = os.path.join(tmp, "bare.json")
    subprocess.run([os.path.join(build, "bench", "tenz_bench_bare_loop"), "--model", model, "--n", str(n),
                    "--seconds", "20", "--json", out, "--threads", "1"], check=True, stdout=subprocess.DEVNULL)
    with open(out) as file:
        doc = json.load(file)
    return doc["loop_s"] * 1000.0 / doc["buffers"]


def paced_call_ms(build, model, n, copies, seconds, tmp):
    """CPU milliseconds per call of `copies` threads each calling its own copy of the model once per
    buffer of n samples, one intra-op thread each."""
    out = os.path.join(tmp, "paced.json")
    subprocess.run([os.path.join(build, "bench", "tenz_bench_bare_loop"), "--model", model, "--n", str(n),
                    "--seconds", str(seconds), "--json", out, "--threads", "1", "--paced", str(copies)],
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as file:
        return json.load(file)["call_cpu_ms"]


def sampled_shares(run):
    """(inference, plug-in) shares of a round's perf samples."""
    total = sum(run["sampled"][k] for k in ("inference", "plugin", "server"))
    return run["sampled"]["inference"] / total, run["sampled"]["plugin"] / total


def run_case(harness, defs, defs_dir, model, units, size, seconds, plugin_folder, tmp):
    with harness.RealTimeServer("scsynth", block=64, plugin_folder=plugin_folder) as running:
        running.load_synthdefs(defs, defs_dir)
        for k in range(units):
            running.send(["/cmd", "/tenz_load", k, model])
        running.sync(timeout=60)
        time.sleep(SETTLE_SECONDS)
        idle_cores, idle_status = measure(running, seconds)
        running.send_bundle([["/s_new", "tenz_wait_unit", 2000 + k, 0, 1, "id", k, "size", size, "out", 30 + k]
                             for k in range(units)])
        running.sync()
        time.sleep(SETTLE_SECONDS)
        cores, status = measure(running, seconds)
        sampled = perf_samples.sample_server(running.process.pid, seconds, tmp) if perf_samples.available() else None
        running.quit()
        console = running.console()
    drops = sum(int(m) for m in re.findall(r"dropped (\d+) buffers? so far", console)[-units:]) if units else 0
    lines = [line for line in console.splitlines() if "slower than its buffer" in line or "so far" in line]
    return {"idle_cores": idle_cores, "idle_status_avg": idle_status, "cores": cores, "status_avg": status,
            "drop_lines": len(lines), "dropped_reported": drops, "sampled": sampled}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--baseline", default=None, help="a folder with another build's scsynth plug-in")
    parser.add_argument("--units", type=int, nargs="+", default=list(UNIT_COUNTS))
    parser.add_argument("--buffers", type=int, nargs="+", default=list(BUFFERS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    harness = harness_for(build)
    model = os.path.join(os.path.abspath(args.models), "conv_small.ts")
    plugins = [("this build", None)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
    records = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-wait-") as tmp:
        defs_dir = os.path.join(tmp, "defs")
        defs = harness.compile_synthdefs(SYNTHDEF, defs_dir)
        for size in args.buffers:
            infer_ms = call_ms(build, model, size, tmp)
            for units in args.units:
                runs = {name: [] for name, _ in plugins}
                for _ in range(args.rounds):
                    for name, folder in plugins:
                        run = run_case(harness, defs, defs_dir, model, units, size, args.seconds, folder, tmp)
                        run["paced_inference_ms"] = paced_call_ms(build, model, size, units, args.seconds, tmp)
                        runs[name].append(run)
                calls_per_s = units * RATE / size
                for name, _ in plugins:
                    inference_cores = calls_per_s * infer_ms / 1000.0
                    own = [r["cores"] - r["idle_cores"] - inference_cores for r in runs[name]]
                    best = min(range(len(own)), key=lambda i: own[i])
                    run = runs[name][best]
                    # Against the paced loops that ran beside each round, the round with the least.
                    own_paced = [r["cores"] - r["idle_cores"] - calls_per_s * r["paced_inference_ms"] / 1000.0
                                 for r in runs[name]]
                    best_paced = min(range(len(own_paced)), key=lambda i: own_paced[i])
                    record = dict(run, plugin=name, units=units, buffer=size, inference_ms=infer_ms,
                                  inference_cores=inference_cores, own_cores=own[best],
                                  own_percent_per_unit=100.0 * own[best] / units,
                                  paced_round=best_paced,
                                  paced_inference_cores=calls_per_s * runs[name][best_paced]["paced_inference_ms"] / 1000.0,
                                  own_vs_paced_percent_per_unit=100.0 * own_paced[best_paced] / units)
                    sampled_rounds = [r for r in runs[name] if r["sampled"]]
                    if sampled_rounds:
                        # The inferences as they ran in the server: the process's CPU, its share.
                        own_sampled = min(r["cores"] - r["idle_cores"] - r["cores"] * sampled_shares(r)[0]
                                          for r in sampled_rounds)
                        record["own_vs_sampled_percent_per_unit"] = 100.0 * own_sampled / units
                        record["plugin_sampled_percent_per_unit"] = 100.0 * min(
                            r["cores"] * sampled_shares(r)[1] for r in sampled_rounds) / units
                    records.append(record)
                    print(f"{name:<10} {units:>2} units @{size:<5} server {100 * run['cores']:6.1f} % of a core, "
                          f"inferences {100 * inference_cores:6.1f} % (paced {100 * record['paced_inference_cores']:6.1f}), "
                          f"idle {100 * run['idle_cores']:5.1f} %: plug-in {record['own_percent_per_unit']:5.2f} % per unit "
                          f"({record['own_vs_paced_percent_per_unit']:5.2f} beside the paced calls"
                          + (f", {record['own_vs_sampled_percent_per_unit']:5.2f} against the calls sampled in the server,"
                             f" {record['plugin_sampled_percent_per_unit']:5.2f} sampled directly"
                             if "own_vs_sampled_percent_per_unit" in record else "")
                          + f"); /status avg "
                          f"{run['status_avg']:.1f} % (idle {run['idle_status_avg']:.1f}); "
                          f"{run['drop_lines']} drop lines", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "waiting_cost", "rate": RATE, "block": 64, "cases": records}, file, indent=1)


if __name__ == "__main__":
    main()
