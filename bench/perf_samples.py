"""Where a running server's CPU goes, from perf's samples of its threads with their call chains
(unwound from a copy of each sampled stack, since Debian's LibTorch has no frame pointers).

Each sample is one of three kinds:
- inference: the chain passes from the plug-in's MethodRunner::call into LibTorch (the model's own
  computation, as a LibTorch loop would run it); or a worker's chain that never reaches the
  plug-in: the unwinder stopped inside the model's code (deep LibTorch kernels, and the kernels the
  math library generates at run time, which have no unwinding tables), which only a call reaches,
  since the plug-in's own frames always unwind;
- plug-in: any other sample of a thread named tenz-worker (waiting, waking, bookkeeping, copies),
  and a sample of any other thread with a frame in the plug-in (the units on the audio thread, the
  loading and console threads);
- server: the rest (the server's own threads doing the server's work).

    sample_server(pid, seconds, tmp) -> {"inference": s, "plugin": s, "server": s, "samples": n}, or None
    when no sample fell inside a model's call (a plug-in without its symbols, a perf that cannot
    unwind): the kinds cannot be told apart then.
"""

import os
import subprocess

FREQUENCY = 250
# Bytes of stack copied per sample: deeper than the plug-in's frames under TorchScript's interpreter.
STACK_BYTES = 32768
TORCH_LIBRARIES = ("libtorch", "libc10", "libsleef", "libgomp", "openblas", "libblas", "libm.so", "libdnnl")


def available():
    """Whether perf can be run here."""
    try:
        return subprocess.run(["perf", "--version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def parse(text):
    """Yields (thread name, period in ns, [(symbol, library)] leaf first) from `perf script` output."""
    comm, period, frames = None, 0, []
    for line in text.splitlines():
        if not line.strip():
            if comm is not None:
                yield comm, period, frames
            comm, frames = None, []
        elif not line[0].isspace():
            fields = line.split()  # name (which may hold spaces), thread id, period
            comm, period, frames = " ".join(fields[:-2]), int(fields[-1]), []
        else:
            rest = line.strip().split(" ", 1)[1] if " " in line.strip() else ""
            symbol, _, library = rest.rpartition(" (")
            frames.append((symbol, library.rstrip(")")))
    if comm is not None:
        yield comm, period, frames


def kind(comm, frames):
    """The kind of one sample (see the module's text)."""
    ours = any("TenzUGens" in library for _, library in frames)
    torch = lambda library: any(name in library for name in TORCH_LIBRARIES)
    if ours:
        for callee, (symbol, _) in zip(frames, frames[1:]):
            if symbol.endswith("MethodRunner::call") and torch(callee[1]):
                return "inference"
        return "plugin"
    if comm == "tenz-worker":
        return "inference" if frames else "plugin"
    return "server"


def sample_server(pid, seconds, tmp):
    """CPU seconds of each kind that process `pid` spent over `seconds`, from perf's samples."""
    data = os.path.join(tmp, "perf.data")
    try:
        subprocess.run(["perf", "record", "-q", "-F", str(FREQUENCY), "--call-graph", f"dwarf,{STACK_BYTES}",
                        "-p", str(pid), "-o", data, "--", "sleep", str(seconds)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        text = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,period,ip,sym,dso", "--no-inline"],
                              check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    except subprocess.CalledProcessError as error:
        # Not allowed to sample (kernel.perf_event_paranoid for a user who is not root), for one.
        print(f"perf_samples: perf failed ({(error.stderr or '').strip()[:200]}); not used", flush=True)
        return None
    finally:
        if os.path.exists(data):
            os.remove(data)
    totals = {"inference": 0.0, "plugin": 0.0, "server": 0.0, "samples": 0}
    for comm, period, frames in parse(text):
        totals[kind(comm, frames)] += period / 1e9
        totals["samples"] += 1
    if totals["inference"] == 0:
        print("perf_samples: no sample inside a model's call (is the plug-in stripped?); not used", flush=True)
        return None
    return totals
