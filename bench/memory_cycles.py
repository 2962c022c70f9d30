"""What a real-time server keeps per note, per reload and per load and free of a model, on scsynth
and supernova under JACK's dummy driver (block 64, 48 kHz): resident memory (/proc/PID/status)
sampled every second while

- notes: synths come and go on one model (SoakDrive, threaded at 512), a new one every 0.1 s,
  each playing 0.3 s;
- reloads: five threaded units (64 to 4096) play one id while it is reloaded every 0.3 s, two
  copies of SoakDrive in turn;
- load and free: codec_large is loaded, played by one threaded unit at 2048 for a second, its
  synth freed and the model freed with "/tenz_free", cycle after cycle.

The figure is the growth per note, reload or cycle after the first fifth of the run (two cycles
for load and free), where the heap has settled at its kept peaks. With --baseline DIR (another
build's plugins folder, holding scsynth/ and supernova/), every case runs on it too, in turns
with this build's, so that the two are measured side by side.

    memory_cycles.py --build BUILD_DIR --models DIR --json FILE [--seconds S] [--cycles N]
                     [--baseline DIR]
"""

import argparse
import json
import os
import time

from server_harness import harness_for

SYNTHDEF = ("SynthDef(\\tenz_memory_unit, { |id = 1, size = 512, out = 20| "
            "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.1))) })")
RELOAD_SIZES = (256, 64, 512, 2048, 4096)


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def sampled(running, seconds, step, interval):
    """Calls step(k) every `interval` s for `seconds`; resident memory each second. (steps, samples)"""
    pid = running.process.pid
    samples, count = [], 0
    started = time.monotonic()
    next_sample = started
    while time.monotonic() - started < seconds:
        step(count)
        count += 1
        time.sleep(interval)
        if time.monotonic() >= next_sample:
            samples.append(resident_kib(pid))
            next_sample += 1.0
    running.sync(timeout=30)
    return count, samples


def notes(h, running, models, seconds):
    running.send(["/cmd", "/tenz_load", 1, models["soak_a"]])
    running.sync(timeout=60)
    playing = []

    def note(_):
        node = running.next_node_id()
        running.send(["/s_new", "tenz_memory_unit", node, 0, h.DEFAULT_GROUP, "id", 1, "size", 512])
        playing.append(node)
        if len(playing) > 3:
            running.send(["/n_free", playing.pop(0)])

    return sampled(running, seconds, note, 0.1)


def reloads(h, running, models, seconds):
    running.send(["/cmd", "/tenz_load", 1, models["soak_a"]])
    running.sync(timeout=60)
    for size in RELOAD_SIZES:
        running.send(["/s_new", "tenz_memory_unit", running.next_node_id(), 0, h.DEFAULT_GROUP, "id", 1, "size", size])
    running.sync()
    time.sleep(1.0)
    return sampled(running, seconds,
                   lambda k: running.send(["/cmd", "/tenz_load", 1, models["soak_b" if k % 2 == 0 else "soak_a"]]),
                   0.3)


def load_and_free(h, running, models, cycles):
    pid = running.process.pid
    samples = []
    for _ in range(cycles):
        running.send(["/cmd", "/tenz_load", 1, models["codec_large"]])
        running.sync(timeout=60)
        node = running.next_node_id()
        running.send(["/s_new", "tenz_memory_unit", node, 0, h.DEFAULT_GROUP, "id", 1, "size", 2048])
        time.sleep(1.0)
        running.send(["/n_free", node])
        running.sync()
        time.sleep(0.3)
        running.send(["/cmd", "/tenz_free", 1])
        running.sync()
        time.sleep(0.3)
        samples.append(resident_kib(pid))
    return cycles, samples


def growth(kind, count, samples):
    """KiB per note, reload or cycle after the settling part."""
    if kind == "load_and_free":
        first = 2
        return (samples[-1] - samples[first]) / max(1, len(samples) - 1 - first)
    first = len(samples) // 5
    counted = count * (len(samples) - 1 - first) / max(1, len(samples))
    return (samples[-1] - samples[first]) / max(1.0, counted)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True, help="the folder of the scripted bench models")
    parser.add_argument("--soak-models", default=None, help="the folder of the soak set (default: scripted here)")
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--baseline", default=None, help="another build's plugins folder (scsynth/, supernova/)")
    args = parser.parse_args()
    h = harness_for(args.build)
    builds = [("this build", os.path.join(os.path.abspath(args.build), "plugins"))]
    if args.baseline:
        builds.append(("baseline", os.path.abspath(args.baseline)))
    results = []
    with h.JackDummy() as jack:
        for server in h.SERVERS:
            for kind, run, amount in (("notes", notes, args.seconds), ("reloads", reloads, args.seconds),
                                      ("load_and_free", load_and_free, args.cycles)):
                for label, plugins in builds:
                    with h.RealTimeServer(server, jack=jack, plugin_folder=os.path.join(plugins, server)) as running:
                        folder = running.workdir
                        models = {"codec_large": os.path.join(args.models, "codec_large.ts")}
                        for name, target in (("soak_a", "a"), ("soak_b", "b")):
                            # Two files, so that every reload is a real one.
                            models[name] = h.fixture_model("soak", "SoakDrive", os.path.join(folder, target + ".ts"))
                        running.load_synthdefs(h.compile_synthdefs(SYNTHDEF, folder), folder)
                        count, samples = run(h, running, models, amount)
                        running.quit()
                    figure = growth(kind, count, samples)
                    results.append({"server": server, "build": label, "kind": kind, "count": count,
                                    "kib_each": round(figure, 1), "rss_kib": samples})
                    print(f"memory: {server:9s} {label:10s} {kind:13s} {count:5d} x  {figure:+8.1f} KiB each  "
                          f"({samples[0]} -> {samples[-1]} KiB)", flush=True)
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump({"seconds": args.seconds, "cycles": args.cycles, "results": results}, out, indent=1)


if __name__ == "__main__":
    main()
