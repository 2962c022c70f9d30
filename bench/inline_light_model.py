"""A light model inline at the block, as a live coder plays one: JACK's dummy driver without
real-time rights (block 64, 48 kHz), both servers, 1 and 2 synths each with an inline unit at the
block on shaper.ts (about 35 us a block), each recorded for the run. A dropped buffer plays the
one before it again, and the input (a sine whose period is no whole number of blocks) never gives
two equal buffers, so every block of the recording equal to the one before it is a dropped
buffer: counted over the whole recording, not from the console's lines, which come at most every
5 s. Prints the drops per case and /status average CPU.

With --baseline DIR (a folder holding another build's scsynth/ and supernova/ plug-in folders),
each case runs on it too, in turns with this build's, so that the two are measured side by side.

    inline_light_model.py --build BUILD_DIR --models DIR --json FILE [--seconds S] [--rounds N]
                          [--baseline DIR]
"""

import argparse
import json
import os
import statistics
import tempfile
import time

import numpy

from named_jack import NamedJack
from server_harness import harness_for
from waiting_cost import process_cpu_s

SYNTHS = (1, 2)
BLOCK = 64
SETTLE_SECONDS = 1.0
BUS = 40
SYNTHDEFS = ("[SynthDef(\\tenz_light_inline, { |id = 0, freq = 220, out = 40| "
             "Out.ar(out, TenzUGen.ar(1, id, 0, -1, SinOsc.ar(freq, 0, 0.3))) })]")


def repeated_blocks(audio):
    """Blocks of each channel equal to the block before them, from the first block that sounds."""
    repeats = 0
    for channel in audio.T:
        blocks = channel[: len(channel) // BLOCK * BLOCK].reshape(-1, BLOCK)
        sounding = numpy.flatnonzero(numpy.abs(blocks).max(axis=1) > 0)
        if len(sounding) == 0:
            continue
        blocks = blocks[sounding[0]:]
        repeats += int(numpy.all(blocks[1:] == blocks[:-1], axis=1).sum())
    return repeats


def run_case(harness, defs, defs_dir, server, model, synths, seconds, plugin_folder):
    with NamedJack() as jack, harness.RealTimeServer(server, block=BLOCK, plugin_folder=plugin_folder, jack=jack,
                                                     env=jack.env) as running:
        running.load_synthdefs(defs, defs_dir)
        running.send(["/cmd", "/tenz_load", 0, model])
        running.sync(timeout=60)
        running.send_bundle([["/s_new", "tenz_light_inline", 2000 + k, 0, 1, "id", 0, "freq", 220 + 110 * k,
                              "out", BUS + k] for k in range(synths)])
        running.sync()
        time.sleep(SETTLE_SECONDS)
        recording = running.start_recording(frames=int(seconds * 48000), bus=BUS, channels=synths)
        averages = []
        cpu_start = process_cpu_s(running.process.pid)
        started = time.monotonic()
        while time.monotonic() - started < seconds:
            averages.append(running.cpu_load()[0])
            time.sleep(0.2)
        cores = (process_cpu_s(running.process.pid) - cpu_start) / (time.monotonic() - started)
        audio = recording.wait(timeout=seconds + 60)
        running.send(["/g_freeAll", 1])
        running.sync()
        running.quit()
    return {"dropped": repeated_blocks(audio), "blocks": synths * len(audio) // BLOCK,
            "status_avg": statistics.median(averages), "process_cores": cores}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--baseline", default=None, help="a folder with another build's scsynth/ and supernova/")
    args = parser.parse_args()
    harness = harness_for(os.path.abspath(args.build))
    model = os.path.join(os.path.abspath(args.models), "shaper.ts")
    plugins = [("this build", None)]
    if args.baseline:
        plugins.append(("baseline", os.path.abspath(args.baseline)))
    records = []
    with tempfile.TemporaryDirectory(prefix="tenz-bench-light-") as tmp:
        defs_dir = os.path.join(tmp, "defs")
        defs = harness.compile_synthdefs(SYNTHDEFS, defs_dir)
        for server in ("scsynth", "supernova"):
            for synths in SYNTHS:
                runs = {name: [] for name, _ in plugins}
                for _ in range(args.rounds):
                    for name, folder in plugins:
                        where = os.path.join(folder, server) if folder else None
                        runs[name].append(run_case(harness, defs, defs_dir, server, model, synths, args.seconds,
                                                   where))
                for name, _ in plugins:
                    rows = runs[name]
                    record = {"server": server, "synths": synths, "plugin": name,
                              "dropped": [r["dropped"] for r in rows], "blocks": rows[0]["blocks"],
                              "status_avg": statistics.median(r["status_avg"] for r in rows),
                              "process_cores": statistics.median(r["process_cores"] for r in rows)}
                    records.append(record)
                    print(f"{server:<9} {synths} inline synths, {name:<10}: dropped {record['dropped']} of "
                          f"{record['blocks']} buffers a run, /status avg {record['status_avg']:5.1f} %, server process "
                          f"{100 * record['process_cores']:5.1f} % of a core", flush=True)
    with open(args.json, "w") as file:
        json.dump({"program": "inline_light_model", "cores": sorted(os.sched_getaffinity(0)), "block": BLOCK,
                   "seconds": args.seconds, "cases": records}, file, indent=1)


if __name__ == "__main__":
    main()
