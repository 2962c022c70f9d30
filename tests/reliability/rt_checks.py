"""Shared pieces of the real-server reliability tests (tests/server/test_reliability_*.py and
test_soak*.py): generated model files, the LibTorch pre-screen, the continuity check of a
reference ramp, memory figures, and the figures file the reliability report is made from."""

import json
import os
import subprocess
import sys
import time

import numpy

from tenzharness import HarnessError, model_set
from tenzharness.paths import PYTHON

HERE = os.path.dirname(os.path.abspath(__file__))

# A ramp that rises by RAMP_STEP per sample and wraps at 1: any lost, repeated or damaged sample
# breaks the step. Phasor accumulates in double precision, so the step holds to float rounding.
RAMP_STEP = 1.0 / 1024
RAMP_SOURCE = "SynthDef(\\tenz_ramp, { |out = 20| Out.ar(out, Phasor.ar(0, %r, 0, 1)) })" % RAMP_STEP


def generated_models():
    """The fuzzers' fixture models, the broken files and the LibTorch crash reproducers: the set
    "fuzz" of tests/models/, from the model cache the C++ tests and the fuzz build share. Returns
    (fixture_dir, broken files as (path, kind), known crash files)."""
    root = model_set("fuzz")
    broken = []
    with open(os.path.join(root, "broken", "manifest.tsv")) as f:
        for line in f:
            name, kind = line.rstrip("\n").split("\t")
            broken.append((os.path.join(root, "broken", name), kind))
    crashes = sorted(os.path.join(root, "known_crashes", n) for n in os.listdir(os.path.join(root, "known_crashes")))
    return root, broken, crashes


_PRESCREEN = r"""
import sys, torch
torch.jit.load(sys.argv[1])
for path in sys.stdin:
    path = path.rstrip("\n")
    print("try " + path, flush=True)
    try:
        torch.jit.load(path)
    except Exception:
        pass
    print("done " + path, flush=True)
"""


def libtorch_crashers(paths, valid_model, timeout=600):
    """The files among `paths` that end a process loading them with LibTorch after `valid_model`
    (a server has always loaded a model before). One child process loads them in turn and is
    started again after each crash."""
    crashers, left = [], list(paths)
    deadline = time.monotonic() + timeout
    while left and time.monotonic() < deadline:
        child = subprocess.run([PYTHON, "-c", _PRESCREEN, valid_model], input="".join(p + "\n" for p in left),
                               capture_output=True, text=True, timeout=max(1, deadline - time.monotonic()),
                               env=dict(os.environ, OMP_NUM_THREADS="1"))
        finished = {line[5:] for line in child.stdout.splitlines() if line.startswith("done ")}
        tried = [line[4:] for line in child.stdout.splitlines() if line.startswith("try ")]
        if child.returncode == 0:
            break
        if not tried or tried[-1] in finished:
            raise HarnessError("the LibTorch pre-screen failed:\n" + child.stderr[-2000:])
        crashers.append(tried[-1])
        left = [p for p in left if p not in finished and p != tried[-1]]
    return crashers


def ramp_breaks(audio, step=RAMP_STEP, tolerance=1e-4):
    """Indices where the recorded ramp does not advance by `step` (modulo its wrap at 1)."""
    samples = numpy.asarray(audio, dtype=numpy.float64).reshape(-1)
    steps = numpy.diff(samples)
    off = numpy.abs(numpy.mod(steps - step + 0.5, 1.0) - 0.5)
    return numpy.nonzero(~(off < tolerance))[0]


def rss_kib(pid):
    """Resident memory of a process, from /proc/<pid>/status, in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise HarnessError("no VmRSS for pid %d" % pid)


def main_stack_kib(pid):
    """Resident part of a process's main-thread stack, from /proc/<pid>/smaps, in KiB (0 if none)."""
    with open("/proc/%d/smaps" % pid) as f:
        in_stack = False
        for line in f:
            if line[0] in "0123456789abcdef" and "-" in line.split(" ", 1)[0]:
                in_stack = line.rstrip().endswith("[stack]")
            elif in_stack and line.startswith("Rss:"):
                return int(line.split()[1])
    return 0


def figures_dir():
    folder = os.environ.get("TENZ_RELIABILITY_OUT") or os.path.join(os.getcwd(), "reliability-figures")
    os.makedirs(folder, exist_ok=True)
    return folder


def keep_console(running, what):
    """Copies a server's console next to the figures, for a failure to be looked into."""
    path = os.path.join(figures_dir(), "console-%s.txt" % what)
    with open(path, "w", errors="replace") as f:
        f.write(running.console())
    print("console kept in " + path, file=sys.stderr)


def write_figures(name, figures):
    """Adds the test's figures to the report's input: $TENZ_RELIABILITY_OUT/NAME.json, or
    reliability-figures/NAME.json in the working folder (CTest's: the build's tests/server)."""
    folder = figures_dir()
    figures = dict(figures, written=time.strftime("%Y-%m-%d %H:%M:%S"))
    with open(os.path.join(folder, name + ".json"), "w") as f:
        json.dump(figures, f, indent=2, sort_keys=True)
        f.write("\n")
    print("figures %s: %s" % (name, json.dumps(figures, sort_keys=True)), file=sys.stderr)
