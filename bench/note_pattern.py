"""A pattern as a live coder plays it: 20 new synths a second for 30 s on one model (600 notes), on a
server booted from sclang under JACK's dummy driver, both servers: threaded at 512 and inline at the
smallest buffer of a gain model (the block), and inline at the smallest of a model whose smallest
buffer is 256. Prints how many notes had their first input sample come out at the
unit's exact latency with their first buffer unchanged, how many came out whole (a buffer dropped
later plays the one before again), the offsets of the others, and the dropped-buffer lines.
With --baseline (a folder holding another build's scsynth/ and supernova/ plug-in folders), each
server plays the pattern with those plug-ins as well, in turns with this one's. The short form of
the same pattern is the test tests/sc/test_note_pattern.py.

    note_pattern.py --build BUILD_DIR --json FILE [--notes N] [--rate R] [--baseline PLUGIN_DIR]
"""

import argparse
import collections
import json
import os
import sys

from named_jack import NamedJack
from server_harness import SOURCE, harness_for

sys.path.insert(0, os.path.join(SOURCE, "tests", "sc"))


def report(server, model, size, figure, problems, build=""):
    """Prints one case's line and returns its record."""
    from note_pattern import THREADED, summary

    record = {"server": server, "model": model, "size": size, "problems": problems}
    if build:
        record["build"] = build
        server = f"{server:<9} {build:<8}"
    if figure is None:
        print(f"{server:<9} {model}, {size}: no recording ({problems})", flush=True)
        return record
    mode = "threaded at 512" if size == THREADED else f"inline at {figure['latency'] + 64}"
    first, whole, notes = summary(figure)
    offsets = collections.Counter(str(r["offset"]) for r in figure["records"] if not r["first"])
    print(f"{server:<9} {model}, {mode:<16}: {first} of {notes} notes (overlapping ones as one) with their first buffer at the exact "
          f"latency ({figure['latency']} samples), {whole} whole; the others' offsets {dict(offsets)}; "
          f"{figure['drop_lines']} dropped-buffer lines", flush=True)
    record.update({"latency": figure["latency"], "notes": notes, "first_buffer_kept": first, "whole": whole,
                   "offsets_of_others": dict(offsets), "drop_lines": figure["drop_lines"]})
    return record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--notes", type=int, default=600)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--baseline")
    args = parser.parse_args()
    harness = harness_for(os.path.abspath(args.build))
    from note_pattern import INLINE, THREADED, play

    # The pattern at each (model, buffer size); one boot of the server per model.
    plays = (("gain", [THREADED, INLINE]), ("wide", [INLINE]))
    builds = [("", None)]
    if args.baseline:
        builds = [("this", None), ("baseline", os.path.abspath(args.baseline))]
    cases = []
    for server in ("scsynth", "supernova"):
        for model, sizes in plays:
            for name, build in builds:
                plugins = os.path.join(build, server) if build else harness.plugin_dir(server)
                result, figures = play(server, plugins, args.notes, args.rate, sizes, jack=NamedJack(), model=model)
                for size in sizes:
                    cases.append(report(server, model, size, figures.get(size), result.problems(), name))
    with open(args.json, "w") as file:
        json.dump({"program": "note_pattern", "rate": args.rate, "cases": cases}, file, indent=1)


if __name__ == "__main__":
    main()
