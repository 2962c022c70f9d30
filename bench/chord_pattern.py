"""Chords on one model as a live coder plays them: synths whose array input expands into 2 and 8
voices, inline at the block (the first buffer is due within half a block of the synth's start),
20 chords 0.4 s apart on a server booted from sclang under JACK's dummy driver, both servers.
Prints, for the first chord and for the later ones, how many voices heard their first buffer and
how many kept every buffer of their first 0.2 s; with --baseline (a folder holding another build's
scsynth/ and supernova/ plug-in folders), the same with those plug-ins, in turns with this one's.

    chord_pattern.py --build BUILD_DIR --json FILE [--baseline PLUGIN_DIR] [--chords N]
"""

import argparse
import json
import os
import sys
import tempfile

import numpy

from named_jack import NamedJack
from server_harness import HERE, SOURCE, harness_for

sys.path.insert(0, os.path.join(SOURCE, "tests", "sc"))

SIZES = (2, 8)


def voice_figures(audio):
    """(first buffer kept, whole) for each voice (channel) of one chord's recording: the ramp put in
    starts at 1, and every later sample is one more than the one before."""
    figures = []
    for channel in range(audio.shape[1]):
        samples = audio[:, channel].astype(numpy.float64)
        first = bool(samples[0] == 1.0 and numpy.all(numpy.diff(samples[:64]) == 1.0))
        figures.append((first, bool(first and numpy.all(numpy.diff(samples) == 1.0))))
    return figures


def play(harness, plugins, server, voices, chords):
    """One boot of `server` playing `chords` chords of `voices` voices; returns the sclang result and
    [(first, whole)] per voice per chord."""
    from sclang_run import run_sclang, stop_reported_server
    from tenzharness.paths import class_dir
    from tenzharness.processes import free_udp_port

    with tempfile.TemporaryDirectory(prefix="tenz-chords-") as tmp, NamedJack() as jack:
        env = dict(jack.env, TENZ_SERVER=server, TENZ_PLUGINS=plugins, TENZ_PORT=str(free_udp_port()),
                   TENZ_CHORD=str(voices), TENZ_CHORDS=str(chords), TENZ_WORKDIR=tmp,
                   TENZ_MODEL=harness.fixture_model("language", "gain", os.path.join(tmp, "gain.ts")))
        result = run_sclang(os.path.join(HERE, "chord_pattern.scd"), [class_dir()], env=env,
                            timeout=chords * 0.4 + 120)
        stop_reported_server(result, server)
        played = []
        for k in range(chords):
            path = os.path.join(tmp, f"chord_{k}.wav")
            played.append(voice_figures(harness.read_wav(path)[0]) if os.path.exists(path) else None)
        return result, played


def report(server, build, voices, result, played):
    first_chord = played[0] or []
    later = [voice for chord in played[1:] if chord for voice in chord]
    record = {"server": server, "build": build, "voices": voices, "problems": result.problems(),
              "first_chord": {"voices": len(first_chord), "first_buffer_kept": sum(f for f, _ in first_chord),
                              "whole": sum(w for _, w in first_chord)},
              "later_chords": {"voices": len(later), "first_buffer_kept": sum(f for f, _ in later),
                               "whole": sum(w for _, w in later)}}
    a, b = record["first_chord"], record["later_chords"]
    print(f"{server:<9} {build:<8} chords of {voices}: first chord {a['first_buffer_kept']} of {a['voices']} voices "
          f"with their first buffer ({a['whole']} whole); later chords {b['first_buffer_kept']} of {b['voices']} "
          f"({b['whole']} whole){'; ' + record['problems'] if record['problems'] else ''}", flush=True)
    return record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--chords", type=int, default=20)
    args = parser.parse_args()
    harness = harness_for(os.path.abspath(args.build))
    builds = [("this", os.path.join(os.path.abspath(args.build), "plugins"))]
    if args.baseline:
        builds.append(("baseline", os.path.abspath(args.baseline)))
    cases = []
    for server in ("scsynth", "supernova"):
        for voices in SIZES:
            for name, build in builds:
                plugins = os.path.join(build, server)
                result, played = play(harness, plugins, server, voices, args.chords)
                cases.append(report(server, name, voices, result, played))
    with open(args.json, "w") as file:
        json.dump({"program": "chord_pattern", "chords": args.chords, "cases": cases}, file, indent=1)


if __name__ == "__main__":
    main()
