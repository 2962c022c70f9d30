"""Plays note_pattern.scd on a server booted from sclang (dummy JACK) and lines each note's output up
with its input: a note keeps its first buffer when its first input sample comes out exactly at the
unit's latency and that buffer unchanged, and is whole when every sample of it does. Shared by test_note_pattern.py (a short pattern) and the
benchmark bench/note_pattern.py (600 notes).
"""

import os
import re
import tempfile

import numpy

from tenzharness import fixture_model, read_wav
from tenzharness.jack import JACK_ENV, JackDummy
from tenzharness.paths import class_dir
from tenzharness.processes import free_udp_port

from sclang_run import HERE, run_sclang, stop_reported_server

BLOCK = 64
THREADED = 512
INLINE = -1
DROP_LINE = re.compile(r"^TenzBackend: method \S+ (is slower than its buffer|dropped \d+ buffers so far)", re.M)


def expected_latency(size, smallest):
    """The unit's latency in samples at block 64: B - b inline (at the model's smallest buffer, or
    the block when that is smaller), 2B - b threaded."""
    if size < 0:
        return max(smallest, BLOCK) - BLOCK
    return 2 * size - BLOCK


def runs(samples):
    """(start, end) of each run of non-zero samples, end exclusive."""
    sounding = numpy.concatenate([[False], samples != 0, [False]])
    edges = numpy.flatnonzero(numpy.diff(sounding.astype(numpy.int8)))
    return list(zip(edges[0::2], edges[1::2]))


def line_up(audio, latency, buffer_size):
    """One record per sounding stretch of the input (a note, or several a late language sent so close
    together that they overlap): where it started, how far after that its first sample came out,
    whether its first buffer came out exactly at the latency ("first") and whether all of it did
    ("whole"; a buffer dropped later on a loaded machine plays the one before again)."""
    inputs, outputs = audio[:, 1], audio[:, 2]
    records = []
    for start, end in runs(inputs):
        # The first sample is looked for by its value: each note's samples are its own (its level,
        # rising), and the output is silent before a note's first buffer comes out.
        window = outputs[start:start + latency + 8 * buffer_size]
        found = numpy.flatnonzero(window == inputs[start])
        offset = int(found[0]) if len(found) else None
        shifted = outputs[start + latency:end + latency]
        exact = bool(len(shifted) == end - start and numpy.array_equal(shifted, inputs[start:end]))
        first = min(buffer_size, end - start)
        first_kept = offset == latency and numpy.array_equal(shifted[:first], inputs[start:start + first])
        records.append({"in_start": int(start), "length": int(end - start), "offset": offset,
                        "first": bool(first_kept), "whole": bool(exact and first_kept)})
    return records


# The models of the language set the pattern plays: a gain (its smallest buffer is the block) and
# one whose smallest buffer is 256, both passing their input through at `forward`.
SMALLEST = {"gain": 1, "wide": 256}


def play(server, plugins, notes, rate, sizes, env=None, jack=None, model="gain"):
    """Boots `server` from sclang with the plug-ins in `plugins`, plays the pattern at each size and
    returns (sclang result, {size: {"latency", "records", "drop_lines"}}). Holds the tests' dummy
    JACK, or runs on `jack` (a context manager whose `env` names another JACK server)."""
    with tempfile.TemporaryDirectory(prefix="tenz-pattern-") as tmp:
        run_env = dict(JACK_ENV, **(env or {}))
        run_env.update({
            "TENZ_SERVER": server,
            "TENZ_PLUGINS": plugins,
            "TENZ_PORT": str(free_udp_port()),
            "TENZ_NOTES": str(notes),
            "TENZ_RATE": str(rate),
            "TENZ_SIZES": ",".join(str(size) for size in sizes),
            "TENZ_WORKDIR": tmp,
            "TENZ_MODEL": fixture_model("language", model, os.path.join(tmp, model + ".ts")),
        })
        with jack or JackDummy() as held:
            run_env.update(getattr(held, "env", {}))
            result = run_sclang(os.path.join(HERE, "note_pattern.scd"), [class_dir()], env=run_env,
                                timeout=120 + len(sizes) * (notes / rate * 10 + 60))
            stop_reported_server(result, server)
        said = dict(re.findall(r"^TENZ-LATENCY (-?\d+) (\d+)$", result.output, re.M))
        # The console between one size's latency line and the next holds that size's drop lines.
        sections = re.split(r"^TENZ-LATENCY .*$", result.output, flags=re.M)
        figures = {}
        for k, size in enumerate(sizes):
            path = os.path.join(tmp, f"pattern_{abs(size)}.wav")
            if not os.path.exists(path):
                continue
            audio, _ = read_wav(path)
            latency = expected_latency(size, SMALLEST[model])
            buffer_size = size if size > 0 else latency + BLOCK
            figures[size] = {"latency": latency, "said_latency": int(said.get(str(size), -1)),
                             "records": line_up(audio, latency, buffer_size),
                             "drop_lines": len(DROP_LINE.findall(sections[k] if k < len(sections) else ""))}
        return result, figures


def summary(figure):
    """(stretches whose first buffer came out at the exact latency, stretches whole, stretches; a
    stretch is a note unless notes overlapped) of one size."""
    records = figure["records"]
    return (sum(1 for r in records if r.get("first")), sum(1 for r in records if r.get("whole")), len(records))
