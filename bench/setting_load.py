"""The real-time server's CPU load (/status, average and peak) with four threaded TenzUGens, each on
its own model, alone and with a TenzGet of its own model beside each, on scsynth and supernova
under JACK's dummy driver, 64-sample blocks at 48 kHz. The two kinds of synth take turns in one
server run, several times, so that the machine's other work falls on both alike; the figures are
the medians over the turns of each kind.

    setting_load.py --build BUILD_DIR --model CONV_GAIN_48.ts --json FILE [--seconds S] [--rounds R]
"""

import argparse
import json
import os
import statistics
import time

from server_harness import harness_for

UNITS = 4
SYNTHDEFS = r"""[
    SynthDef(\tenzLoadUnit, { |id = 0, size = 2048|
        Out.ar(0, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.1)) * 0)
    }),
    SynthDef(\tenzLoadUnitGet, { |id = 0, size = 2048|
        Out.ar(0, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.1)) * 0);
        Out.kr(100 + id, TenzGet.kr(id, 0))
    })
]"""


def sample_load(running, seconds):
    """/status every 100 ms for `seconds`: the average and peak CPU figures the server reports."""
    averages, peaks = [], []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        reply = running.request(["/status"], "/status.reply")
        averages.append(float(reply[6]))
        peaks.append(float(reply[7]))
        time.sleep(0.1)
    return averages, peaks


def measure(harness, server, jack, model, size, seconds, rounds):
    kinds = {"unit": [], "unit_and_get": []}
    with harness.RealTimeServer(server, jack=jack, block=64) as running:
        running.load_synthdefs(harness.compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
        for k in range(UNITS):
            running.send(["/cmd", "/tenz_load", k, model])
        running.sync()
        for _ in range(rounds):
            for kind, name in (("unit", "tenzLoadUnit"), ("unit_and_get", "tenzLoadUnitGet")):
                nodes = [running.next_node_id() for _ in range(UNITS)]
                running.send_bundle([["/s_new", name, node, 0, 1, "id", k, "size", size]
                                     for k, node in enumerate(nodes)])
                time.sleep(1.0)  # past the first, slow inferences
                averages, peaks = sample_load(running, seconds)
                running.send_bundle([["/n_free", node] for node in nodes])
                time.sleep(0.3)
                kinds[kind].append((statistics.median(averages), statistics.median(peaks)))
        running.quit()
    return {kind: {"average_cpu": statistics.median(a for a, _ in turns),
                   "peak_cpu": statistics.median(p for _, p in turns)} for kind, turns in kinds.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    harness = harness_for(args.build)

    cases = []
    with harness.JackDummy() as jack:
        for server in harness.SERVERS:
            for size in (512, 2048):
                figures = measure(harness, server, jack, os.path.abspath(args.model), size, args.seconds, args.rounds)
                cases.append({"server": server, "buffer": size, **figures})
                u, g = figures["unit"], figures["unit_and_get"]
                print(f"load {server:<9} buffer {size:>4}: average {u['average_cpu']:.1f}% -> {g['average_cpu']:.1f}%, "
                      f"peak {u['peak_cpu']:.1f}% -> {g['peak_cpu']:.1f}% with a TenzGet per unit", flush=True)
    with open(args.json, "w") as file:
        json.dump({"units": UNITS, "seconds": args.seconds, "rounds": args.rounds, "cases": cases}, file, indent=1)


if __name__ == "__main__":
    main()
