"""Inline units on a small machine: the process pinned to the cores it was started on (run it under
`taskset -c A,B` for two), JACK's dummy driver without real-time rights (block 64, 48 kHz), both
servers, 2 and 4 synths each with an inline unit at the model's smallest buffer (the block) on
identity.ts, so that what is measured is the hand-over, not the model. An inline unit's audio
thread waits at every block for its worker, which runs beside it at an ordinary priority: on two
cores the two compete for the same core. Prints the buffers the units dropped (every one, counted
in the recording as a block equal to the one before, and how many units said so) and /status average
and median peak CPU over the run, and the same plain synths (a sine each) for the server's own
share.

With --baseline DIR (a folder holding another build's scsynth/ and supernova/ plug-in folders),
each case runs on it too, in turns with this build's, so that the two are measured side by side.

    taskset -c 12,13 inline_two_cores.py --build BUILD_DIR --models DIR --json FILE [--seconds S]
                                          [--rounds N] [--baseline DIR]
"""

import argparse
import json
import os
import re
import statistics
import tempfile
import time

from inline_light_model import repeated_blocks
from named_jack import NamedJack
from server_harness import harness_for

SYNTHS = (2, 4)
SETTLE_SECONDS = 1.0
SYNTHDEFS = ("[SynthDef(\\tenz_inline_unit, { |id = 0, out = 30| "
             "Out.ar(out, TenzUGen.ar(1, id, 0, -1, SinOsc.ar(220, 0, 0.1))) }), "
             "SynthDef(\\tenz_inline_plain, { |out = 30| Out.ar(out, SinOsc.ar(220, 0, 0.1)) })]")
DROPS = re.compile(r"dropped (\d+) buffers? so far.*\(model \d+, node (\d+)\)")


def run_case(harness, defs, defs_dir, server, model, synths, tenz, seconds, plugin_folder):
    with NamedJack() as jack, harness.RealTimeServer(server, block=64, plugin_folder=plugin_folder, jack=jack,
                                                     env=jack.env) as running:
        running.load_synthdefs(defs, defs_dir)
        running.send(["/cmd", "/tenz_load", 0, model])
        running.sync(timeout=60)
        name = "tenz_inline_unit" if tenz else "tenz_inline_plain"
        running.send_bundle([["/s_new", name, 2000 + k, 0, 1, "id", 0, "out", 30 + k] for k in range(synths)])
        running.sync()
        time.sleep(SETTLE_SECONDS)
        recording = running.start_recording(frames=int(seconds * 48000), bus=30, channels=synths)
        averages, peaks = [], []
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            average, peak = running.cpu_load()
            averages.append(average)
            peaks.append(peak)
            time.sleep(0.1)
        audio = recording.wait(timeout=seconds + 60)
        running.send(["/g_freeAll", 1])
        running.sync()
        running.quit()
        console = running.console()
    # The console's count comes at most every 5 s: a unit's last line may be older than its last
    # drop. A dropped buffer plays the last one again, a block the sine never repeats: counted in
    # the recording, every one.
    units_dropping = len(set(node for _, node in DROPS.findall(console)))
    return {"status_avg": statistics.median(averages), "status_peak_median": statistics.median(peaks),
            "dropped": repeated_blocks(audio), "units_dropping": units_dropping, "seconds": seconds}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--baseline", default=None, help="a folder with another build's scsynth/ and supernova/")
    args = parser.parse_args()
    harness = harness_for(os.path.abspath(args.build))
    model = os.path.join(os.path.abspath(args.models), "identity.ts")
    cores = sorted(os.sched_getaffinity(0))
    plugins = [("this build", None)]
    if args.baseline:
        plugins.append(("baseline", os.path.abspath(args.baseline)))
    records = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-inline-") as tmp:
        defs_dir = os.path.join(tmp, "defs")
        defs = harness.compile_synthdefs(SYNTHDEFS, defs_dir)
        for server in ("scsynth", "supernova"):
            for synths in SYNTHS:
                cases = [("plain", None, False)] + [(name, folder, True) for name, folder in plugins]
                runs = {name: [] for name, _, _ in cases}
                for _ in range(args.rounds):
                    for name, folder, tenz in cases:
                        where = os.path.join(folder, server) if folder else None
                        runs[name].append(run_case(harness, defs, defs_dir, server, model, synths, tenz,
                                                   args.seconds, where))
                for name, _, _ in cases:
                    rows = runs[name]
                    record = {"server": server, "synths": synths, "plugin": name, "cores": cores,
                              "dropped": statistics.median(r["dropped"] for r in rows),
                              "units_dropping": max(r["units_dropping"] for r in rows),
                              "status_avg": statistics.median(r["status_avg"] for r in rows),
                              "status_peak_median": statistics.median(r["status_peak_median"] for r in rows),
                              "buffers_played": synths * rows[0]["seconds"] * 48000 / 64}
                    records.append(record)
                    print(f"{server:<9} {synths} inline synths, {name:<10}: dropped {record['dropped']:>6.0f} "
                          f"of about {record['buffers_played']:.0f} buffers ({record['units_dropping']} units), "
                          f"/status avg {record['status_avg']:5.1f} %, median peak "
                          f"{record['status_peak_median']:5.1f} %", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "inline_two_cores", "cores": cores, "block": 64, "cases": records}, file, indent=1)


if __name__ == "__main__":
    main()
