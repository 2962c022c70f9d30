#!/usr/bin/python3
"""Threaded synths in a ParGroup against the same synths in a plain Group, on supernova booted from
sclang (as a live coder boots it) under JACK's dummy driver without real-time rights (block 64,
48 kHz): 8 and 16 synths at 512 on copies of conv_small, on ONE model, and plain sines (what the
ParGroup costs without the plug-in), with supernova's `-T` at its default and at the values given. Each case prints the /status average and median peak CPU over
the window, the plug-in's drop lines and the buffers they report dropped, the JACK xrun lines, and
what the server process spent (% of a core). Cases run in turns, every round in a new order, so a
neighbour's load falls on all of them alike; the table gives the median of the rounds and their
range.

    supernova_groups.py --plugins DIR --classes DIR --model conv_small.ts --json OUT.json
                        [--seconds 6] [--rounds 3] [--threads default,2,4,8] [--synths 8,16]
                        [--models plain,copies,one] [--buffer 512] [--baseline DIR --baseline-threads 4]
                        [--probe]   (also prints each case's `ps -L` listing of the server's threads
                                     and keeps its console beside OUT.json)
"""

import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "server"))
from tenzharness.jack import LOCK_PATH  # noqa: E402  (the lock the real-time tests share)

SCRIPT = r"""
(
Server.supernova;
s = Server.default;
s.options.bindAddress = "127.0.0.1";
s.options.ugenPluginsPath = ["/usr/lib/SuperCollider/plugins", "%(plugins)s"];
s.options.numOutputBusChannels = 2;
s.options.memSize = 65536;
%(threads)s
s.waitForBoot {
	var models, group, avg = List.new, peak = List.new;
	// Ids of their own: an automatic id would find the model of the same path again.
	models = %(copies)d.collect { |i| TenzModel.load("%(model)s", s, nil, i).id };
	SynthDef(\groupTenz, { |id = 0|
		var sig = TenzUGen.ar(1, id, 0, %(buffer)d, SinOsc.ar(ExpRand(200, 800), 0, 0.1));
		Out.ar(0, sig * 0.01)
	}).add;
	SynthDef(\groupPlain, { Out.ar(0, SinOsc.ar(ExpRand(200, 800), 0, 0.001)) }).add;
	s.sync;
	group = %(group)s.new(s);
	s.sync;
	%(synths)d.do { |i|
		if(models.isEmpty) { Synth(\groupPlain, [], group) } { Synth(\groupTenz, [\id, models.wrapAt(i)], group) }
	};
	s.sync;
	("PLAYING " ++ s.pid).postln;
	2.wait;
	"MEASURING".postln;
	(%(seconds)f * 10).asInteger.do { avg.add(s.avgCPU); peak.add(s.peakCPU); 0.1.wait };
	"MEASURED".postln;
	("RESULT " ++ avg.collect(_.asFloat).join(",") ++ " " ++ peak.collect(_.asFloat).join(",")).postln;
	s.quit;
	1.wait;
	0.exit;
};
)
"""


def cpu_ticks(pid):
    """User and system clock ticks the process has spent so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def thread_listing(pid):
    done = subprocess.run(["ps", "-L", "-o", "tid,cls,rtprio,ni,psr,pcpu,comm", "-p", str(pid)],
                          capture_output=True, text=True)
    return done.stdout


class Watcher(threading.Thread):
    """Follows sclang's output: the server's pid, and its CPU over the measured window."""

    def __init__(self, process, probe):
        super().__init__(daemon=True)
        self.process, self.probe = process, probe
        self.lines, self.pid, self.cpu, self.listing = [], None, None, ""

    def run(self):
        start = None
        for line in self.process.stdout:
            self.lines.append(line)
            try:
                if line.startswith("PLAYING "):
                    self.pid = int(line.split()[1])
                elif line.startswith("MEASURING") and self.pid:
                    start = (time.monotonic(), cpu_ticks(self.pid))
                    if self.probe:
                        self.listing = thread_listing(self.pid)
                elif line.startswith("MEASURED") and start:
                    wall = time.monotonic() - start[0]
                    self.cpu = 100.0 * (cpu_ticks(self.pid) - start[1]) / os.sysconf("SC_CLK_TCK") / wall
            except (OSError, ValueError):
                pass


def dropped_buffers(text):
    """Units that dropped, and the buffers they dropped: the highest count each (model, node) named."""
    counts = {}
    for match in re.finditer(r"dropped (\d+) buffers? so far.*?\(model (-?\d+), node (-?\d+)\)", text):
        key = (match.group(2), match.group(3))
        counts[key] = max(counts.get(key, 0), int(match.group(1)))
    return counts


def window_drops(text):
    """Buffers dropped before the measured window (the synths' start) and in it, and the units that
    dropped in it. A unit names its running count now and then, so the window's share is its last
    count less the last one before the window."""
    split = text.find("MEASURING")
    before = dropped_buffers(text[:split])
    after = dropped_buffers(text)
    during = {key: count - before.get(key, 0) for key, count in after.items() if count > before.get(key, 0)}
    return sum(before.values()), len(during), sum(during.values())


def run_case(args, case, probe):
    work = tempfile.mkdtemp(prefix="tenz-groups-")
    name = f"groups{os.getpid()}"
    with open(os.path.join(work, "config.yaml"), "w") as config:
        config.write(f"includePaths:\n  - /usr/share/SuperCollider/SCClassLibrary\n  - {args.classes}\n"
                     "excludeDefaultPaths: true\n")
    script = os.path.join(work, "groups.scd")
    threads = "" if case["threads"] == "default" else f"s.options.threads = {case['threads']};"
    with open(script, "w") as out:
        plugins = args.baseline if case.get("build") == "before" else args.plugins
        out.write(SCRIPT % {"plugins": plugins, "model": args.model, "synths": case["synths"],
                            "copies": copies_of(case), "buffer": args.buffer, "group": case["group"], "threads": threads,
                            "seconds": args.seconds})
    env = dict(os.environ, JACK_DEFAULT_SERVER=name, JACK_NO_START_SERVER="1", QTWEBENGINE_DISABLE_SANDBOX="1",
               QT_QPA_PLATFORM="offscreen")
    import fcntl

    with open(LOCK_PATH, "a") as lock:
        # The real-time tests of other trees wait for this one case, not for the whole benchmark.
        fcntl.flock(lock, fcntl.LOCK_EX)
        jack = subprocess.Popen(["jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.5)
            sclang = subprocess.Popen(["sclang", "-l", os.path.join(work, "config.yaml"), script], env=env, cwd=work,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            watcher = Watcher(sclang, probe)
            watcher.start()
            try:
                sclang.wait(timeout=60 + 2 * args.seconds)
            except subprocess.TimeoutExpired:
                sclang.kill()
                sclang.wait()
            watcher.join(timeout=10)
        finally:
            jack.terminate()
            jack.wait(timeout=10)
    text = "".join(watcher.lines)
    match = re.search(r"^RESULT (\S+) (\S+)$", text, re.M)
    if not match or watcher.cpu is None:
        raise RuntimeError(f"{case}: no result\n{text[-3000:]}")
    if "not found" in text or "disabling" in text:
        raise RuntimeError(f"{case}: the units do not play\n{text[-3000:]}")
    avg = [float(v) for v in match.group(1).split(",")]
    peak = [float(v) for v in match.group(2).split(",")]
    start_drops, units, buffers = window_drops(text)
    # JACK's lines while /status was sampled; the boot's and the quit's are left out.
    window = text[text.find("MEASURING"):text.find("MEASURED")]
    return {"avg_cpu": statistics.median(avg), "peak_cpu_median": statistics.median(peak),
            "xruns": len(re.findall(r"xrun", window, re.I)), "drop_lines": len(re.findall(r"TenzBackend: method", text)),
            "start_drops": start_drops, "units_dropping": units, "dropped_buffers": buffers, "process_cpu": watcher.cpu,
            "policy": [line.strip() for line in text.splitlines() if line.startswith("TenzBackend: worker")],
            "listing": watcher.listing, "console": text if probe else ""}


def copies_of(case):
    """Models loaded: one per synth, one for all, or none (plain synths, a sine each)."""
    return {"copies": case["synths"], "one": 1, "plain": 0}[case["models"]]


def key_of(case):
    return (case["synths"], case["models"], case["threads"], case["group"], case.get("build", "this"))


def spread(values, digits=1):
    middle = statistics.median(values)
    if len(values) == 1:
        return f"{middle:.{digits}f}"
    return f"{middle:.{digits}f} ({min(values):.{digits}f}-{max(values):.{digits}f})"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--classes", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--json", required=True)
    parser.add_argument("--seconds", type=float, default=6.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="default,2,4,8")
    parser.add_argument("--synths", default="8,16")
    parser.add_argument("--models", default="plain,copies,one")
    parser.add_argument("--buffer", type=int, default=512, help="the units' buffer size; negative: inline")
    parser.add_argument("--probe", action="store_true")
    parser.add_argument("--baseline", help="another build's supernova plug-in folder, run in turns with this one "
                        "for the synths on models at the -T values of --baseline-threads")
    parser.add_argument("--baseline-threads", default="4")
    args = parser.parse_args()

    cases = [{"synths": synths, "models": models, "threads": threads, "group": group}
             for synths in (int(n) for n in args.synths.split(","))
             for models in args.models.split(",")
             for threads in args.threads.split(",")
             for group in ("ParGroup", "Group")]
    if args.baseline:
        cases += [dict(case, build="before") for case in cases
                  if case["models"] != "plain" and case["threads"] in args.baseline_threads.split(",")]
    results = {key_of(case): [] for case in cases}
    for round_index in range(args.rounds):
        order = list(cases)
        random.Random(round_index).shuffle(order)
        for case in order:
            row = run_case(args, case, args.probe)
            results[key_of(case)].append(row)
            print(f"round {round_index + 1}: {case['synths']} synths, "
                  f"{case['models']}, -T {case['threads']}, {case['group']}, {case.get('build', 'this')} build: "
                  f"avg {row['avg_cpu']:.1f} %, peak {row['peak_cpu_median']:.1f} %, {row['xruns']} xruns, "
                  f"{row['start_drops']} buffers dropped at the start, in the window {row['units_dropping']} units "
                  f"dropped {row['dropped_buffers']}, "
                  f"process {row['process_cpu']:.0f} %", flush=True)
            if args.probe:
                print("\n".join(row["policy"]) + "\n" + row["listing"], flush=True)
                with open(f"{args.json}.{'-'.join(str(v) for v in key_of(case))}.{round_index}.txt", "w") as out:
                    out.write(row["console"])

        # Written after every round, so that a run cut short still leaves its figures.
        doc = {"program": "supernova_groups", "model": os.path.basename(args.model), "buffer": args.buffer,
               "seconds": args.seconds, "rounds": round_index + 1,
               "cores": len(os.sched_getaffinity(0)),
               "cases": [dict(case, rounds=[{k: v for k, v in r.items() if k not in ("listing", "console")}
                                            for r in results[key_of(case)]]) for case in cases]}
        with open(args.json, "w") as out:
            json.dump(doc, out, indent=1)
    print("\n" + markdown(doc))


def markdown(doc):
    """The table of a run's JSON: each figure the median of the rounds, their range in brackets."""
    lines = ["| synths | models | -T | group | build | avg CPU % | median peak % | xrun lines | "
             "buffers dropped at the start | units dropping | buffers dropped | server process % of a core |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for case in doc["cases"]:
        rows = case["rounds"]
        figures = [spread([r["avg_cpu"] for r in rows]), spread([r["peak_cpu_median"] for r in rows])]
        figures += [spread([r[key] for r in rows], 0)
                    for key in ("xruns", "start_drops", "units_dropping", "dropped_buffers", "process_cpu")]
        lines.append(f"| {case['synths']} | {case['models']} | {case['threads']} | {case['group']} | "
                     f"{case.get('build', 'this')} | " + " | ".join(figures) + " |")
    return "\n".join(lines)


if __name__ == "__main__":
    main()
