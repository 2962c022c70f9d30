#!/usr/bin/python3
"""Many threaded synths as a live coder runs them: the server booted from sclang (so its threads
are what users get), a dummy JACK without real-time rights, N synths each on its own loaded copy
of conv_small at 512 (or all on ONE model), against the same number of plain synths (a sine each),
on both servers. Prints the audio thread's /status average and median peak CPU over 8 s and the
JACK xruns the server reported, and writes them as JSON.

    sclang_many_synths.py PLUGIN_DIR_SCSYNTH PLUGIN_DIR_SUPERNOVA CLASSES_DIR MODEL OUT.json [SECONDS]"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

SCRIPT = r"""
(
%(select)s
s = Server.default;
s.options.bindAddress = "127.0.0.1";
s.options.ugenPluginsPath = ["/usr/lib/SuperCollider/plugins", "%(plugins)s"];
s.options.numOutputBusChannels = 2;
s.options.memSize = 65536;
s.waitForBoot {
	var models, avg = List.new, peak = List.new;
	// Ids of their own: an automatic id finds the model of the same path again, one model for all.
	models = if(%(tenz)s) { %(copies)d.collect { |i| TenzModel.load("%(model)s", s, nil, i).id } } { [] };
	if(%(tenz)s) {
		SynthDef(\manyTenz, { |id = 0|
			var sig = TenzUGen.ar(1, id, 0, 512, SinOsc.ar(ExpRand(200, 800), 0, 0.1));
			Out.ar(0, sig * 0.01)
		}).add;
	} {
		SynthDef(\manyPlain, { Out.ar(0, SinOsc.ar(ExpRand(200, 800), 0, 0.001)) }).add;
	};
	s.sync;
	%(synths)d.do { |i|
		if(%(tenz)s) { Synth(\manyTenz, [\id, models.wrapAt(i)]) } { Synth(\manyPlain) }
	};
	2.wait;
	(%(seconds)f * 10).asInteger.do { avg.add(s.avgCPU); peak.add(s.peakCPU); 0.1.wait };
	("RESULT " ++ avg.collect(_.asFloat).join(",") ++ " " ++ peak.collect(_.asFloat).join(",")).postln;
	s.quit;
	1.wait;
	0.exit;
};
)
"""


def run(server, plugins, classes, model, synths, copies, tenz, seconds):
    work = tempfile.mkdtemp(prefix="tenz-many-")
    name = f"many{os.getpid()}"
    with open(os.path.join(work, "config.yaml"), "w") as config:
        config.write(f"includePaths:\n  - /usr/share/SuperCollider/SCClassLibrary\n  - {classes}\n"
                     "excludeDefaultPaths: true\n")
    script = os.path.join(work, "many.scd")
    with open(script, "w") as out:
        out.write(SCRIPT % {"select": "Server.scsynth;" if server == "scsynth" else "Server.supernova;",
                            "plugins": plugins, "model": model, "synths": synths, "copies": copies,
                            "tenz": "true" if tenz else "false", "seconds": seconds})
    jack = subprocess.Popen(["jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    env = dict(os.environ, JACK_DEFAULT_SERVER=name, JACK_NO_START_SERVER="1", QTWEBENGINE_DISABLE_SANDBOX="1",
               QT_QPA_PLATFORM="offscreen")
    try:
        done = subprocess.run(["sclang", "-l", os.path.join(work, "config.yaml"), script], env=env, cwd=work,
                              capture_output=True, text=True, timeout=60 + 2 * seconds)
        text = done.stdout + done.stderr
    finally:
        jack.terminate()
        jack.wait(timeout=10)
    match = re.search(r"^RESULT (\S+) (\S+)$", text, re.M)
    if not match:
        raise RuntimeError(f"{server}: no result\n{text[-3000:]}")
    avg = [float(v) for v in match.group(1).split(",")]
    peak = [float(v) for v in match.group(2).split(",")]
    return {"server": server, "synths": synths, "copies": copies, "tenz": tenz,
            "avg_cpu": statistics.median(avg), "peak_cpu_median": statistics.median(peak),
            "xruns": len(re.findall(r"xrun", text, re.I)),
            "drop_lines": len(re.findall(r"slower than its buffer", text))}


def main():
    plugin_dirs = {"scsynth": sys.argv[1], "supernova": sys.argv[2]}
    classes, model, out_path = sys.argv[3], sys.argv[4], sys.argv[5]
    seconds = float(sys.argv[6]) if len(sys.argv) > 6 else 8.0
    rows = []
    for server in ("scsynth", "supernova"):
        for synths in (8, 16):
            for tenz, copies in ((False, 0), (True, synths), (True, 1)):
                row = run(server, plugin_dirs[server], classes, model, synths, copies, tenz, seconds)
                rows.append(row)
                kind = "plain" if not tenz else ("one model" if copies == 1 else "copies")
                print(f"{server} {synths} synths, {kind}: avg {row['avg_cpu']:.1f} %, median peak "
                      f"{row['peak_cpu_median']:.1f} %, {row['xruns']} xruns, {row['drop_lines']} drop lines",
                      flush=True)
    with open(out_path, "w") as out:
        json.dump({"program": "sclang_many_synths", "seconds": seconds, "cases": rows}, out, indent=1)


if __name__ == "__main__":
    main()
