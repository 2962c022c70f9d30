"""Real time under JACK's dummy driver, block 64 at 48 kHz, scsynth and supernova, LibTorch's threads
left to the plug-in (no OMP_NUM_THREADS):

- keeping time: wall time per audio second with 1, 2 and 4 threaded units (identity, each on its own
  model) at buffers 64, 256 and 2048, beside the same server playing no unit, in turns;
- a model three times slower than its buffer beside a plain synth: wall per audio second, whether
  the plain synth's ramp lost a sample, and the dropped-buffer lines the server printed;
- the server's peak CPU (/status) in the first second after four threaded units start on freshly
  loaded models, against the peak once they have played a while.

Audio time is read from the server itself: a synth writes Sweep.kr (seconds of audio since it
started) to a control bus, read with /c_get at both ends of an interval; the OSC round trip falls on
both ends alike. Under the dummy driver a server that falls behind slows down instead of dropping
out, so wall / audio above 1 is a stall.

    realtime_engine.py --build BUILD_DIR --models DIR --json FILE [--seconds S] [--rounds R]

DIR holds identity.ts and conv_gain_48.ts (scripts/bench.sh makes them).
"""

import argparse
import json
import os
import re
import statistics
import sys
import time

from server_harness import SOURCE, harness_for

sys.path.insert(0, os.path.join(SOURCE, "tests", "reliability"))
# The slow model is scripted here with its calibrated number of rounds, from the tests' own script.

RATE = 48000
UNIT_COUNTS = (1, 2, 4)
BUFFERS = (64, 256, 2048)
CLOCK_BUS = 100
RAMP_BUS, SLOW_BUS = 20, 22
SLOW_BUFFER = 2048
SLOW_FACTOR = 3.0
DROP_REPORT_SECONDS = 5.0
SETTLE_SECONDS = 3.0
LOAD_UNITS = 4
LOAD_BUFFER = 2048


def synthdefs(ramp_source):
    return "[%s]" % ", ".join(d for d in [
        "SynthDef(\\tenz_rt_clock, { |out = 100| Out.kr(out, Sweep.kr(1, 1)) })",
        # Outputs go to private buses so the units' work is not optimised away or heard.
        "SynthDef(\\tenz_rt_unit, { |id = 0, size = 64, out = 30| "
        "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.1))) })",
        ramp_source,
    ] if d)


def clock_reading(running):
    """(wall seconds, audio seconds) now: the wall time is the middle of the /c_get round trip."""
    sent = time.monotonic()
    reply = running.request(["/c_get", CLOCK_BUS], "/c_set", match=lambda m: m[1] == CLOCK_BUS)
    return (sent + time.monotonic()) / 2, float(reply[2])


class Clock:
    """A clock synth at the head of the root node, started fresh so its float count stays fine-grained."""

    def __init__(self, running):
        self.running = running
        self.node = running.next_node_id()
        running.send(["/s_new", "tenz_rt_clock", self.node, 0, 0, "out", CLOCK_BUS])
        running.sync()
        time.sleep(0.05)
        self.start = clock_reading(running)

    def stop(self):
        wall, audio = clock_reading(self.running)
        self.running.send(["/n_free", self.node])
        return (wall - self.start[0]) / (audio - self.start[1])


def wall_over_audio(running, seconds):
    clock = Clock(running)
    time.sleep(seconds)
    return clock.stop()


def drop_lines(console):
    return [line for line in console.splitlines() if "slower than its buffer" in line or
            re.search(r"dropped \d+ buffers so far", line)]


def keeping_time(harness, server, jack, identity, seconds, rounds):
    """Turns of: no unit, then each unit count and buffer; the figures are the medians and the worst."""
    figures = {"no_unit": []}
    figures.update({f"{n}x{size}": [] for n in UNIT_COUNTS for size in BUFFERS})
    with harness.RealTimeServer(server, jack=jack, block=64) as running:
        running.load_synthdefs(harness.compile_synthdefs(synthdefs(""), running.workdir), running.workdir)
        for k in range(max(UNIT_COUNTS)):
            running.send(["/cmd", "/tenz_load", k, identity])
        running.sync()
        # A server under the dummy driver can run slow for its first seconds with no unit at all
        # (scsynth's first "no unit" turn measured 1.04 where later ones gave 1.01): start after that.
        time.sleep(SETTLE_SECONDS)
        for _ in range(rounds):
            figures["no_unit"].append(wall_over_audio(running, seconds))
            for n in UNIT_COUNTS:
                for size in BUFFERS:
                    nodes = [running.next_node_id() for _ in range(n)]
                    running.send_bundle([["/s_new", "tenz_rt_unit", node, 0, 1, "id", k, "size", size, "out", 30 + k]
                                         for k, node in enumerate(nodes)])
                    running.sync()
                    time.sleep(0.3)  # past the warm-up
                    figures[f"{n}x{size}"].append(wall_over_audio(running, seconds))
                    running.send_bundle([["/n_free", node] for node in nodes])
                    running.sync()
        running.quit()
        drops = drop_lines(running.console())
    cases = []
    baseline = statistics.median(figures["no_unit"])
    for key, ratios in figures.items():
        units, size = (0, 0) if key == "no_unit" else map(int, key.split("x"))
        median = statistics.median(ratios)
        cases.append({"units": units, "buffer": size, "wall_over_audio_median": median,
                      "wall_over_audio_max": max(ratios), "over_no_unit": median / baseline, "turns": ratios})
    return {"cases": cases, "drop_lines": drops}


def slow_rounds(harness, workdir):
    """Busy-work rounds that make SlowForward take SLOW_FACTOR times its buffer on one thread here."""
    import torch

    torch.set_num_threads(1)
    probe = torch.jit.load(harness.fixture_model("hostile", "SlowForward", os.path.join(workdir, "slow-probe.ts")))
    x = torch.zeros(1, 1, SLOW_BUFFER)
    probe.set_rounds(2000)
    probe(x)
    times = []
    for _ in range(3):
        started = time.perf_counter()
        probe(x)
        times.append((time.perf_counter() - started) / 2000)
    per_round = min(times)
    return max(1, int(SLOW_FACTOR * SLOW_BUFFER / RATE / per_round)), per_round


def recorded_ratio(running, seconds):
    """Wall / audio over a recording of the ramp; returns (ratio, recorded ramp)."""
    clock = Clock(running)
    audio = running.record(frames=int(RATE * seconds), bus=RAMP_BUS, timeout=seconds * 20 + 10)
    return clock.stop(), audio


def slow_model(harness, rt_checks, server, jack, rounds, seconds):
    with harness.RealTimeServer(server, jack=jack, block=64) as running:
        defs = harness.compile_synthdefs(synthdefs(rt_checks.RAMP_SOURCE), running.workdir)
        running.load_synthdefs(defs, running.workdir)
        model = harness.fixture_model("hostile", "SlowForward", os.path.join(running.workdir, "slow.ts"))
        running.send(["/cmd", "/tenz_load", 40, model])
        running.send(["/cmd", "/tenz_set", 40, 0, str(rounds)])
        running.sync()
        running.send(["/s_new", "tenz_ramp", running.next_node_id(), 0, 1, "out", RAMP_BUS])
        running.sync()
        plain_ratio, plain = recorded_ratio(running, seconds)
        node = running.next_node_id()
        running.send(["/s_new", "tenz_rt_unit", node, 0, 1, "id", 40, "size", SLOW_BUFFER, "out", SLOW_BUS])
        running.sync()
        time.sleep(0.5)
        started = time.monotonic()
        slowed_ratio, slowed = recorded_ratio(running, seconds)
        model_out = running.record(frames=RATE // 2, bus=SLOW_BUS)
        # The server repeats the dropped-buffer line at most every 5 s: play long enough for a second one.
        time.sleep(max(0.0, DROP_REPORT_SECONDS + 0.8 - (time.monotonic() - started)))
        played = time.monotonic() - started + 0.5
        running.send(["/n_free", node])
        running.sync()
        running.quit()
        drops = drop_lines(running.console())
    counts = [int(m) for line in drops for m in re.findall(r"dropped (\d+) buffer", line)]
    return {
        "wall_over_audio_ramp_alone": plain_ratio,
        "wall_over_audio_with_slow_model": slowed_ratio,
        "ramp_breaks_alone": len(rt_checks.ramp_breaks(plain)),
        "ramp_breaks_with_slow_model": len(rt_checks.ramp_breaks(slowed)),
        "slow_model_output_peak": float(abs(model_out).max()),
        "drop_lines": drops,
        "dropped_last_count": max(counts) if counts else 0,
        "buffers_played": int(played * RATE / SLOW_BUFFER),
    }


def sample_peaks(running, seconds):
    """(seconds since the call, peak CPU) from /status every 100 ms."""
    samples = []
    started = time.monotonic()
    while time.monotonic() - started < seconds:
        reply = running.request(["/status"], "/status.reply")
        samples.append((time.monotonic() - started, float(reply[7])))
        time.sleep(0.1)
    return samples


def first_second_load(harness, server, jack, model, rounds):
    turns = []
    with harness.RealTimeServer(server, jack=jack, block=64) as running:
        running.load_synthdefs(harness.compile_synthdefs(synthdefs(""), running.workdir), running.workdir)
        for _ in range(rounds):
            # Freshly loaded models each turn: their first calls are those a new load pays.
            for k in range(LOAD_UNITS):
                running.send(["/cmd", "/tenz_load", 10 + k, model])
            running.sync()
            time.sleep(1.5)  # the server's peak figure holds about a second: let the load's fall out
            nodes = [running.next_node_id() for _ in range(LOAD_UNITS)]
            running.send_bundle([["/s_new", "tenz_rt_unit", node, 0, 1, "id", 10 + k, "size", LOAD_BUFFER,
                                  "out", 30 + k] for k, node in enumerate(nodes)])
            samples = sample_peaks(running, 5.0)
            running.send_bundle([["/n_free", node] for node in nodes])
            running.sync()
            # The server's peak holds about a second; the steady peak is the median of the later
            # one-second windows' maxima, so both sides are maxima over the same length of time.
            windows = [max(p for t, p in samples if w <= t < w + 1.0) for w in range(5)]
            turns.append({"first_second_peak": windows[0], "steady_peak": statistics.median(windows[1:]),
                          "window_peaks": windows})
        running.quit()
        drops = drop_lines(running.console())
    first = statistics.median(t["first_second_peak"] for t in turns)
    difference = statistics.median(t["first_second_peak"] - t["steady_peak"] for t in turns)
    steady = statistics.median(t["steady_peak"] for t in turns)
    return {"first_second_peak": first, "steady_peak": steady, "difference": difference, "turns": turns,
            "drop_lines": drops}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    os.environ.pop("OMP_NUM_THREADS", None)
    harness = harness_for(args.build)
    import rt_checks

    models = os.path.abspath(args.models)
    identity = os.path.join(models, "identity.ts")
    conv = os.path.join(models, "conv_gain_48.ts")
    rounds, per_round = slow_rounds(harness, models)
    doc = {"block": 64, "rate": RATE, "seconds": args.seconds, "rounds": args.rounds,
           "slow_buffer": SLOW_BUFFER, "slow_model_ms": 1000 * rounds * per_round,
           "slow_buffer_ms": 1000 * SLOW_BUFFER / RATE, "load_units": LOAD_UNITS, "load_buffer": LOAD_BUFFER,
           "servers": {}}
    with harness.JackDummy() as jack:
        for server in harness.SERVERS:
            result = doc["servers"][server] = {}
            result["keeping_time"] = keeping_time(harness, server, jack, identity, args.seconds, args.rounds)
            for c in result["keeping_time"]["cases"]:
                print(f"realtime {server:<9} {c['units']} units @{c['buffer']:>4}: wall / audio "
                      f"{c['wall_over_audio_median']:.4f} (worst {c['wall_over_audio_max']:.4f}, "
                      f"/ no unit {c['over_no_unit']:.4f})", flush=True)
            result["slow_model"] = slow_model(harness, rt_checks, server, jack, rounds,
                                              args.seconds)
            s = result["slow_model"]
            print(f"realtime {server:<9} slow model ({doc['slow_model_ms']:.0f} ms per {doc['slow_buffer_ms']:.1f} ms "
                  f"buffer): wall / audio {s['wall_over_audio_ramp_alone']:.4f} alone, "
                  f"{s['wall_over_audio_with_slow_model']:.4f} beside it; "
                  f"ramp breaks {s['ramp_breaks_with_slow_model']}; "
                  f"dropped {s['dropped_last_count']} of about {s['buffers_played']}", flush=True)
            result["first_second"] = first_second_load(harness, server, jack, conv, 2 * args.rounds)
            f = result["first_second"]
            print(f"realtime {server:<9} four new units: peak CPU {f['first_second_peak']:.1f}% in the first second, "
                  f"{f['steady_peak']:.1f}% steady ({f['difference']:+.1f})", flush=True)
    with open(args.json, "w") as file:
        json.dump(doc, file, indent=1)


if __name__ == "__main__":
    main()
