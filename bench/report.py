"""Gathers the benchmark programs' JSON into one results.json and a Markdown table, results.md.

    report.py --raw DIR --out DIR

DIR/raw holds what scripts/bench.sh collected: backend_overhead*.json, first_inferences_*.json,
unit_costs.json, parallel_*.json, render_throughput.json, process_runs.json, blas_renders.json, model_scaling_*.json,
conv_paths_*.json, setting_units.json, load_time.json, setting_load.json, realtime_engine.json,
two_cores_parallel.json, reload_fade.json, supernova_groups.json and environment.json. Files that are missing (a program
that was left out)
leave their section out; with --keep, an earlier results.json fills in for them. Two hand-written
files in the output folder, when there, are placed in results.md as they are: goals.md (the goals
and how the runs meet them) after the run's details, before_engine.md (an earlier run kept for
comparison) at the end.
"""

import argparse
import glob
import json
import os

import supernova_groups

BLOCK_US = 64 / 48000 * 1e6


def load(path):
    with open(path) as file:
        return json.load(file)


def ms(us):
    return f"{us / 1000:.3f}"


def r2(x):
    return f"{x:.2f}"


def r3(x):
    return f"{x:.3f}"


def pct(x):
    return f"{100 * x:.0f}%"


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def section_overhead(raw):
    docs = [(p, load(p)) for p in sorted(glob.glob(os.path.join(raw, "backend_overhead*.json")))]
    if not docs:
        return None
    rows, spreads = [], []
    for _, doc in docs:
        threads = doc.get("intra_op_threads")
        for c in doc["cases"]:
            if c["kind"] == "machine_spread":
                spreads.append([c["name"], threads, r2(c["runner_p99_over_median"]), r2(c["bare_p99_over_median"]),
                                r2(c["fixed_p99_over_median"])])
                continue
            what = {"runner": "MethodRunner (what a worker calls)",
                    "bare_fresh_thread": "LibTorch call, new thread per call"}[c["kind"]]
            rows.append([c["name"], what, threads, ms(c["b_us_median"]), ms(c["a_us_median"]), r2(c["ratio_median"]),
                         r2(c["ratio_p99"])])
    text = ("### 1. `MethodRunner::run` against a bare LibTorch call\n\n"
            "Same method, same input shape; the bare call runs on a tensor built once. Calls alternate A, B, B, A, "
            "so the ratio is measured side by side. `MethodRunner::run` is what a unit's worker calls: the method "
            "resolved once per load, tensors over the unit's own buffers. \"new thread per call\" runs the bare "
            "call on a thread started for it (thread start not timed), what a thread that is not kept pays.\n\n")
    text += table(["case", "A", "intra-op threads", "B median ms", "A median ms", "A/B median", "A/B p99"], rows)
    if spreads:
        text += ("\n\nThe spread of the same calls, p99 / median: the worker's call, the bare call beside it, and a "
                 "chain of multiply-adds as long as the bare call (no memory traffic), timed in alternation with it "
                 "on the same thread: what the machine gives any work of that length.\n\n")
        text += table(["case", "intra-op threads", "MethodRunner", "LibTorch call", "fixed arithmetic"], spreads)
    return text


def section_unit_inline(unit):
    if not unit.get("inline"):
        return None
    rows = [[c["name"], ms(c["b_us_median"]), ms(c["a_us_median"]), r2(c["ratio_median"]), r2(c["ratio_p99"])]
            for c in unit["inline"]]
    text = ("### 2. `TenzUGen` inline on the server stand-in, per model buffer, against the bare call\n\n"
            "All the calculation calls (64-sample blocks) of one model buffer, the last of which runs the model, "
            "against one LibTorch call of the same shape.\n\n")
    return text + table(["case", "LibTorch median ms", "unit per buffer median ms", "ratio median", "ratio p99"], rows)


def section_unit_threaded(raw):
    docs = [load(p) for p in sorted(glob.glob(os.path.join(raw, "unit_costs*.json")))]
    docs = [d for d in docs if d.get("threaded")]
    if not docs:
        return None
    rows = []
    for doc in docs:
        for c in doc["threaded"]:
            rows.append([c["name"], doc.get("intra_op_threads"), ms(c["buffer_us"]), r3(c["ordinary_fraction_median"]),
                         r3(c["ordinary_fraction_p99"]), r3(c["boundary_fraction_median"]),
                         r3(c["boundary_fraction_p99"]), r3(c["boundary_fraction_max"]), c["dropped"],
                         c["boundaries"]])
    text = ("### 3. The audio thread's own time in `TenzUGen::next`, threaded mode\n\n"
            f"Fractions of one 64-sample block at 48 kHz ({BLOCK_US:.0f} us), calls paced at the block rate. "
            "\"boundary\" is the call that completes a model buffer: it takes the worker's result and hands over "
            "the buffer just filled (a store; the worker is not woken). \"dropped\": boundaries at which the worker "
            "had not finished within the grace, so the unit replayed its last result.\n\n")
    return text + table(["case", "intra-op threads", "buffer ms", "ordinary median", "ordinary p99",
                         "boundary median", "boundary p99", "boundary max", "dropped", "boundaries"], rows)


def section_first(raw):
    docs = [load(p) for p in sorted(glob.glob(os.path.join(raw, "first_inferences_*.json")))]
    if not docs:
        return None
    rows = []
    for doc in docs:
        for phase in doc["phases"]:
            times, steady = phase["times_us"][:100], phase["steady_median_us"]
            slow = [i + 1 for i, t in enumerate(times) if t > 1.2 * steady]
            cpus = len(set(phase["cpus"][:100])) if "cpus" in phase else "-"
            rows.append([doc["name"], phase["phase"], ms(steady),
                         r2(phase["call1_ratio"]), r2(phase["call2_ratio"]), r2(phase["call3_ratio"]),
                         ms(phase["call1_us"]), ms(phase["warm_up_us"]) if "warm_up_us" in phase else "-",
                         ms(phase["load_us"]) if "load_us" in phase else "-",
                         len(slow), slow[-1] if slow else "-", cpus])
    text = ("### 4. First inferences of a freshly loaded model\n\n"
            "Calls 1, 2 and 3 against the median of calls 20 to 100, in a new process (one per model and per way "
            "of loading). A real-time server's loads call each method twice at 2048 samples first (\"load warmed\"); "
            "the warm-up is the unit's own three calls on its worker, the load the whole load including those calls. "
            "The picture `first_inferences.png` shows every call of the first few hundred. Of the first 100 calls: "
            "how many took more than 1.2 times the steady median, the last of them, and on how many CPUs the worker's "
            "calls ended (the kernel may move a thread).\n\n")
    return text + table(["case", "phase", "steady median ms", "call 1 / steady", "call 2 / steady", "call 3 / steady",
                         "call 1 ms", "warm-up ms", "load ms", "slow calls of 100", "last slow call", "CPUs"], rows)


def section_render(doc):
    rows = []
    for c in doc["cases"]:
        buffer_s = c["n"] / doc["rate"]
        server_us = buffer_s / c["render_marginal_audio_per_wall"] * 1e6
        bare_us = buffer_s / c["bare_marginal_audio_per_wall"] * 1e6
        rows.append([c["name"], c["server"], f"{c['audio_s']:g}", r2(c["render_audio_per_wall"]),
                     r2(c["bare_audio_per_wall"]), r2(c["ratio_whole"]), r2(c["render_marginal_audio_per_wall"]),
                     r2(c["bare_marginal_audio_per_wall"]), r2(c["ratio_marginal"]), ms(server_us), ms(bare_us),
                     r2(c["floor_startup_s"])])
    text = ("### 5. Offline render on the real servers against a LibTorch loop over the same buffers\n\n"
            "Seconds of audio per second of wall time. \"whole\": the render of the long score, server start, "
            "plug-in and model load included (for LibTorch alone: load and loop); \"steady\": from the difference "
            "between a long and a short score, start-up and first inferences left out. Each time is the fastest "
            "of a few runs. \"start-up\" is a render of noise alone (plug-in loaded, no model).\n\n")
    return text + table(["case", "server", "audio s", "render whole", "LibTorch whole", "ratio", "render steady",
                         "LibTorch steady", "ratio", "server ms per buffer", "LibTorch ms per buffer",
                         "start-up s"], rows)


def section_render_threads(doc):
    rows = []
    for c in doc["cases"]:
        if "one_thread_render_marginal_audio_per_wall" not in c:
            continue
        by_threads = ", ".join(f"{t}: {r2(v)}" for t, v in c["bare_marginal_by_threads"].items())
        rows.append([c["name"], c["server"], c["policy_line"].split(",")[1].strip() if c["policy_line"] else "-",
                     r2(c["render_marginal_audio_per_wall"]), r2(c["one_thread_render_marginal_audio_per_wall"]),
                     by_threads, c["bare_threads"], r2(c["ratio_marginal"]), r2(c["one_thread_ratio_marginal"]),
                     "yes" if c["identical_to_one_thread"] else "NO"])
    if not rows:
        return None
    text = ("### 5b. Offline renders at the plug-in's intra-op threads against one thread and LibTorch's fastest loop\n\n"
            "Steady seconds of audio per second of wall time, the server at the plug-in's offline choice (what its "
            "policy line said) and at one thread (`intra_op=1`), in turns with a LibTorch loop over the same buffers at "
            "1, 2, 4 and 8 threads; the ratios divide by the fastest of those. The samples of a short render of a sine "
            "at the plug-in's count and at one thread are compared one by one.\n\n")
    return text + table(["case", "server", "intra-op threads", "render", "render, 1 thread",
                         "LibTorch by threads", "fastest at", "ratio", "ratio, 1 thread", "same samples"], rows)


def section_waiting(doc):
    rows = []
    for c in doc["cases"]:
        paced = c.get("paced_inference_cores")
        rows.append([c["plugin"], c["units"], c["buffer"], r2(100 * c["cores"]), r2(100 * c["inference_cores"]),
                     r2(100 * paced) if paced is not None else "-", r2(100 * c["idle_cores"]),
                     r2(c["own_percent_per_unit"]),
                     r2(c["own_vs_paced_percent_per_unit"]) if paced is not None else "-",
                     r2(c["own_vs_sampled_percent_per_unit"]) if "own_vs_sampled_percent_per_unit" in c else "-",
                     r2(c["plugin_sampled_percent_per_unit"]) if "plugin_sampled_percent_per_unit" in c else "-",
                     r2(c["status_avg"]),
                     r2(c["idle_status_avg"]), c["drop_lines"]])
    text = ("### 14. What the workers cost beyond their models (real time, threaded conv_small units)\n\n"
            "scsynth under JACK's dummy driver, block 64, each unit on its own copy of the model. The plug-in's own "
            "CPU per unit is the server process's CPU minus the inferences' own time, times the calls, minus the "
            "same server idle, in % of a core. The inferences' own time is a LibTorch loop's time per call back to "
            "back (\"inferences %\", \"plug-in % per unit\"), and the CPU time per call of paced LibTorch loops, one "
            "thread per unit each calling once per buffer of audio time as units do, run right after each case "
            "(\"paced %\", \"beside paced\"); and, where perf is installed, the share of perf's samples of the "
            "server that fall inside the models' calls, times the process's CPU: the inferences as they ran in "
            "the server (\"beside sampled\"); \"sampled\" is the plug-in's own samples themselves (the workers "
            "outside the calls, the plug-in's code on other threads). /status avg is the audio thread's side; drop "
            "lines are late workers. "
            "\"baseline\", when present, is another tree's plug-in measured in turns with this one.\n\n")
    return text + table(["plug-in", "units", "buffer", "server % of a core", "inferences %", "paced %",
                         "idle server %", "plug-in % per unit", "beside paced", "beside sampled", "sampled",
                         "/status avg %",
                         "idle /status avg %", "drop lines"], rows)


def section_supernova_groups(doc):
    text = ("### supernova: threaded synths in a ParGroup against a plain Group\n\n"
            "supernova booted from sclang under JACK's dummy driver without real-time rights (block 64, 48 kHz), "
            "threaded TenzUGens at 512 on copies of conv_small (\"copies\"), all on one (\"one\"), or plain sines "
            "(\"plain\"), in a ParGroup or a plain Group, with `-T` at supernova's default (a DSP thread per core) "
            "and at the values given. Medians of the rounds (range in brackets); /status over the window, JACK's "
            "xrun lines in the window, dropped buffers at the synths' start and in the window (from the drop "
            "lines' counts). \"before\", when present, is another build's plug-in run in turns with this one.\n\n")
    return text + supernova_groups.markdown(doc)


def section_process(doc):
    rows = [[c["model"], c["server"], f"{c['audio_s']:g}", r2(c["process_s"]), r2(c["bare_loop_s"]),
             r3(c["throughput_ratio"]), f"{c['first_reply_ms']:.0f}", f"{c['median_gap_ms']:.0f}",
             f"{c['largest_gap_ms']:.0f}", f"{c['cancel_ms']:.0f}"] for c in doc["cases"]]
    text = ("### Whole buffers through a model (\"/tenz_process\") in a real-time server\n\n"
            "Noise through the method at buffer size 2048 under JACK's dummy driver, one intra-op thread. \"run\": "
            "from the command to its last progress reply (the result in place), the best of a few runs; "
            "\"LibTorch\": tenz_bench_bare_loop over the same number of buffers in the same run; ratio = LibTorch / "
            "run. Progress: the first reply after the command, the median and the largest gap between replies "
            "(the worst run); cancel: from the cancel to its reply (the worst run).\n\n")
    text += table(["model", "server", "audio s", "run s", "LibTorch s", "ratio", "first reply ms",
                   "median gap ms", "largest gap ms", "cancel ms"], rows)
    beside = doc.get("beside_units", [])
    if beside:
        text += ("\n\nFour threaded conv_small units @2048 playing, the median of the one-second /status peak CPU "
                 "windows without a run and with a run of the same noise through conv_small beside them (the run "
                 "may end within the window); the units' dropped-buffer lines; a /b_alloc followed by /sync sent "
                 "every 100 ms or so while the run goes on.\n\n")
        text += table(["server", "peak CPU % without", "peak CPU % beside", "drop lines", "of them during the run",
                       "/b_alloc + /sync ms max", "median"],
                      [[b["server"], r2(b["peak_without"]), r2(b["peak_beside"]), b["drop_lines"],
                        b.get("drop_lines_beside", "-"), f"{b['alloc_sync_ms_max']:.1f}",
                        f"{b['alloc_sync_ms_median']:.1f}"] for b in beside])
    return text


def section_parallel(raw):
    docs = [load(p) for p in sorted(glob.glob(os.path.join(raw, "parallel_*.json")))]
    if not docs:
        return None
    rows = []
    for doc in docs:
        setting = "default" if doc["intra_op_setting"] == 0 else str(doc["intra_op_setting"])
        for c in doc["cases"]:
            rows.append([c["name"], c["part"], c["mode"], f"{setting} ({c['intra_op_threads']})",
                         ms(c["one_us_median"]), ms(c["four_us_median"]), r2(c["ratio_median"]),
                         c["threads_peak_one"], c["threads_peak_four"]])
    text = ("### 6. Four models at once against one alone\n\n"
            "Wall time per model buffer. LibTorch alone: four threads, each calling its own copy of the model. "
            "TenzUGen: four units on four loaded models, threaded (the time of each inference on its worker, calls "
            "paced at the block rate) or inline (one after another, wall time). 1.00 is perfect overlap, 4.00 none. Threads: the process's "
            "peak count (/proc/self/status) while one or four ran. Intra-op threads: the setting (what a new "
            "thread sees).\n\n")
    return text + table(["case", "part", "mode", "intra-op threads", "one ms per buffer", "four ms per buffer",
                         "four / one", "threads, one", "threads, four"], rows)


def section_blas_renders(doc):
    rows = []
    for c in doc["cases"]:
        speedup = r2(c["speedup"]) if c.get("speedup") else "n/a"
        lengths = f"{c['audio_s']:g} - {c['short_audio_s']:g}"
        rows.append([c["name"], c["server"], lengths, r3(c["reference_ms_per_call"]), r3(c["installed_ms_per_call"]),
                     speedup])
    libraries = "; ".join(f"{side}: `{name}`" for side, name in doc.get("libraries", {}).items())
    text = ("### 7. Math library: offline renders with the installed BLAS against the reference BLAS\n\n"
            "Milliseconds per model call through the plug-in: the fastest long offline render less the fastest "
            "short one, over the extra calls (start-up and first inferences left out). The reference "
            "side is the same server with LD_LIBRARY_PATH on Debian's reference libblas.so.3 and liblapack.so.3; "
            "the two sides alternate. Libraries, as the plug-in names them at load: " + libraries + ".\n\n")
    return text + table(["case", "server", "audio s (long - short)", "reference ms per call",
                         "installed ms per call", "reference / installed"], rows)


def section_scaling(raw):
    docs = [load(p) for p in sorted(glob.glob(os.path.join(raw, "model_scaling_*.json")))]
    if not docs:
        return None
    rows = []
    for doc in docs:
        for c in doc["cases"]:
            # "OpenBLAS 0.3.21 <build options> (serial)" is shortened to its first and last word.
            words = doc["blas"].split(" ")
            blas = words[0] + " " + words[-1] if words[0] == "OpenBLAS" else doc["blas"]
            rows.append([c["name"], blas, doc["cores"], c["models"], ms(c["call_us_mean"]), r2(c["ratio_to_one"]),
                         r2(c["slowest_ratio_to_one"]), c["threads_peak"]])
    text = ("### 8. Models at once, each on its own thread, LibTorch alone\n\n"
            "Wall time per finished call with 1, 2, 4 or 8 models calling at once (each its own copy, on its own "
            "thread, intra-op threads at one; waiting for a core counts), mean over the threads and the slowest "
            "thread, against one alone: what threaded units cost each other through the math library "
            "and memory, independent of how the plug-in's workers are built. Cores: what the process may run on "
            "(the 2-core rows run under `taskset -c 0,1`, where 4 and 8 models can do no better than 2 and 4). "
            "Threads: the process's peak, the main thread "
            "included; one more than the models means the BLAS started none.\n\n")
    return text + table(["case", "BLAS", "cores", "models at once", "ms per call", "per call / one alone",
                         "slowest thread / one alone", "threads"], rows)


def section_conv_paths(raw):
    docs = [load(p) for p in sorted(glob.glob(os.path.join(raw, "conv_paths_*.json")))]
    if not docs:
        return None
    rows = []
    for doc in docs:
        for c in doc["cases"]:
            rows.append([c["name"], doc["blas"], r3(c["libtorch_choice_ms"]), r3(c["onednn_every_layer_ms"]),
                         r2(c["ratio"]), f"{c['max_abs_difference']:.1e}"])
    text = ("### 9. Convolution paths: LibTorch's own choice against oneDNN for every layer\n\n"
            "conv_small, one intra-op thread, calls of the two alternating. LibTorch gives a batch-1 1-D "
            "convolution to oneDNN only above 20480 input values (32 channels: from 1024 samples); below that it "
            "unfolds the input and multiplies with the BLAS.\n\n")
    return text + table(["case", "BLAS", "LibTorch's choice ms", "oneDNN every layer ms", "oneDNN / choice",
                         "largest difference"], rows)


def section_settings(doc):
    rows = []
    for key, what in [("store_set", "TenzSet, real time"), ("store_get", "TenzGet, real time"),
                      ("direct_set", "TenzSet calling the model"), ("direct_get", "TenzGet calling the model")]:
        rows.append([what, doc[key + "_us_count"], r2(doc[key + "_us_median"]), r2(doc[key + "_us_p99"]),
                     r2(doc[key + "_us_max"])])
    priority = "real-time (SCHED_FIFO)" if doc.get("real_time_priority") else "normal (SCHED_FIFO refused)"
    text = ("### 10. TenzSet and TenzGet while the model is busy\n\n"
            "Audio-thread time of one block of each unit, in microseconds, while a worker runs inferences of the "
            f"same model back to back (buffer {doc['n']}, {ms(doc['inference_us_mean'])} ms each), the value "
            "changing at every block and the blocks following each other without pause. \"real time\": the units "
            "as a real-time server builds them, meeting the model through the setting's slot. \"calling the "
            "model\": as an offline render builds them, calling the setter and getter in the block, which is what "
            f"a real-time server ran before; one such block after every {doc['ratio']}. Measuring thread: "
            f"{priority}.\n\n")
    return text + table(["unit", "blocks", "median us", "p99 us", "max us"], rows)


def section_load(doc):
    rows = []
    for c in doc["cases"]:
        u, g = c["unit"], c["unit_and_get"]
        rows.append([c["server"], c["buffer"], f"{u['average_cpu']:.1f}", f"{g['average_cpu']:.1f}",
                     f"{g['average_cpu'] - u['average_cpu']:+.1f}", f"{u['peak_cpu']:.1f}", f"{g['peak_cpu']:.1f}",
                     f"{g['peak_cpu'] - u['peak_cpu']:+.1f}"])
    text = ("### 11. Real-time load with a TenzGet beside each unit\n\n"
            f"The server's own CPU figures (/status, sampled every 100 ms) under JACK's dummy driver, block 64 at "
            f"48 kHz: {doc['units']} threaded TenzUGens, each on its own 48-channel convolutional model, alone and "
            "each with a TenzGet of its own model. The two kinds of synth take turns in one server run, "
            f"{doc['rounds']} turns each; medians over the turns, in percent.\n\n")
    return text + table(["server", "buffer", "average", "average with TenzGet", "difference", "peak",
                         "peak with TenzGet", "difference"], rows)


def section_load_time(doc):
    rows = []
    for c in doc["cases"]:
        rows.append([c["name"], ms(c["plain_us_median"]), ms(c["trusted_us_median"]), ms(c["checked_us_median"]),
                     ms(c["checked_minus_plain_us"]), r2(c["checked_over_plain"]), r2(c["checked_over_trusted"]),
                     ms(c["first_checked_us_median"]), "yes" if c["all_passed"] else "NO"])
    text = ("### 12. Loading a model file with the checker and without\n\n"
            "Median wall time of a load, the three kinds alternating in one process. plain: read and loaded, "
            "nothing else; trusted: also one test call per method in the server (`TENZ_TRUST_MODELS=1`); checked: "
            "the server's load path, the file loaded and test-called in a child of the warm checker first, then "
            "loaded from the same bytes. First load: right after the checker was started, as at the plug-in's "
            "load.\n\n")
    return text + table(["model", "plain ms", "trusted ms", "checked ms", "checked - plain ms", "checked / plain",
                         "checked / trusted", "first load after start ms", "all passed"], rows)


def section_realtime(doc, two_cores):
    text = ("### 13. Real time under JACK's dummy driver: keeping time, a slow model, the first second\n\n"
            f"Block {doc['block']} at {doc['rate']} Hz, no OMP_NUM_THREADS. Wall / audio: wall-clock seconds per "
            "second of audio, audio time read from the server (a synth's Sweep.kr on a control bus, read with "
            f"/c_get at both ends of {doc['seconds']:g} s); under the dummy driver a server that falls behind slows "
            "down, so above 1 is a stall. \"no unit\" is the same server playing only that clock, measured in "
            f"turns with the units ({doc['rounds']} turns each): the harness's own figure. Threaded units on the "
            "identity model, each on its own load. Median over the turns (worst in brackets).\n\n")
    rows = []
    for server, result in doc["servers"].items():
        for c in result["keeping_time"]["cases"]:
            what = "no unit" if c["units"] == 0 else f"{c['units']} @{c['buffer']}"
            rows.append([server, what, f"{c['wall_over_audio_median']:.4f} ({c['wall_over_audio_max']:.4f})",
                         f"{c['over_no_unit']:.4f}"])
    text += table(["server", "units @ buffer", "wall / audio", "/ no unit"], rows) + "\n\n"
    rows = []
    for server, result in doc["servers"].items():
        lines = result["keeping_time"]["drop_lines"]
        rows.append([server, len(lines), "; ".join(sorted(set(lines))) or "none"])
    text += ("Dropped-buffer lines the servers printed during those runs (one per unit that missed a buffer at "
             "least once):\n\n") + table(["server", "lines", "text"], rows) + "\n\n"
    rows = []
    for server, result in doc["servers"].items():
        s = result["slow_model"]
        rows.append([server, f"{s['wall_over_audio_ramp_alone']:.4f}", f"{s['wall_over_audio_with_slow_model']:.4f}",
                     f"{s['ramp_breaks_alone']} / {s['ramp_breaks_with_slow_model']}",
                     f"{s['dropped_last_count']} of {s['buffers_played']}", " / ".join(s["drop_lines"]) or "none"])
    text += (f"A threaded model that spins {doc['slow_model_ms']:.0f} ms per {doc['slow_buffer']}-sample buffer "
             f"({doc['slow_buffer_ms']:.1f} ms, so about {doc['slow_model_ms'] / doc['slow_buffer_ms']:.1f}x slower "
             "than real time, calibrated on one thread in the benchmark's process) beside a plain synth (a ramp on "
             "a bus of its own, recorded for the measured interval): wall / audio over the recording, first with the "
             "ramp alone, then with the slow unit playing; samples where the ramp did not advance; the server's "
             "dropped-buffer lines.\n\n")
    text += table(["server", "wall / audio, ramp alone", "wall / audio, beside the slow model",
                   "ramp breaks alone / beside",
                   "dropped: last count printed / buffers the unit played", "console"], rows) + "\n\n"
    rows = []
    for server, result in doc["servers"].items():
        f = result["first_second"]
        turns = ", ".join(f"{t['first_second_peak']:.1f}/{t['steady_peak']:.1f}" for t in f["turns"])
        rows.append([server, f"{f['first_second_peak']:.1f}", f"{f['steady_peak']:.1f}", f"{f['difference']:+.1f}",
                     turns])
    text += (f"The server's peak CPU (/status, sampled every 100 ms; the server holds its peak about a second) after "
             f"{doc['load_units']} threaded units start at once at buffer {doc['load_buffer']}, each on a 48-channel "
             "convolutional model loaded just before (a new load each turn): the highest sample in the first second "
             "against the steady peak (the median of the next four one-second windows' highest samples). Medians "
             "over the turns, percent; the difference is the median of each turn's difference.\n\n")
    text += table(["server", "first second", "steady", "difference (points)", "turns, first / steady"], rows)
    if two_cores:
        rows = [[c["name"], c["part"], c["mode"], ms(c["one_us_median"]), ms(c["four_us_median"]),
                 r2(c["ratio_median"])] for c in two_cores["cases"]]
        text += ("\n\nFour models at once against one on 2 cores (section 6's program under `taskset -c 0,1`): "
                 "four workers share two cores, so about 2 is the best there is.\n\n")
        text += table(["case", "part", "mode", "one ms per buffer", "four ms per buffer", "four / one"], rows)
    return text


# Hand-written parts of results.md, read from the output folder when they are there.
GOALS = "goals.md"
EARLIER_RUN = "before_engine.md"


def section_reload_fade(doc):
    rows = []
    for c in doc["cases"]:
        rows.append([c["name"], c["reloads"], c["window_buffers"], r3(c["fading_window_fraction_median"]),
                     r3(c["fading_window_fraction_p99"]), r3(c["hard_window_fraction_p99"]),
                     r3(c["fading_steady_fraction_p99"]), r2(c["fading_over_hard_p99"]),
                     r2(c["fading_over_steady_p99"]),
                     f"{c['fading_window_dropped']} / {c['hard_window_dropped']}",
                     f"{c['fading_steady_dropped']} / {c['hard_steady_dropped']}"])
    text = ("### 15. The audio thread while a reload crossfades\n\n"
            "Two threaded units side by side on the real-time stand-in, paced at the block rate, one whose "
            f"reloads crossfade over {doc['cases'][0]['fade_ms']} ms and one whose reloads switch at once; both "
            f"models are reloaded every {doc['period_ms']:.0f} ms. Audio-thread time at a buffer boundary as a "
            "fraction of a 64-sample block: in the boundaries right after a reload (the fade's buffers, the one "
            "in flight at the reload and the one after) and in the others (steady). The fade runs both models "
            "on the worker; what it can cost the audio thread is a late worker (dropped buffers, fading / hard "
            "switch).\n\n")
    return text + table(["case", "reloads", "window buffers", "fading median", "fading p99", "hard switch p99",
                         "steady p99", "fading/hard p99", "fading/steady p99",
                         "dropped in windows, fading / hard", "dropped steady, fading / hard"], rows)


def hand_written(out, name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return None
    with open(path) as file:
        return file.read().rstrip("\n") + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--raw", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--keep", help="an earlier results.json whose figures stand in for programs not run now")
    args = parser.parse_args()
    raw = args.raw
    if args.keep:
        with open(args.keep) as file:
            for key, doc in json.load(file).items():
                if not os.path.exists(os.path.join(raw, key + ".json")):
                    with open(os.path.join(raw, key + ".json"), "w") as out:
                        json.dump(doc, out, indent=1)

    merged = {}
    for path in sorted(glob.glob(os.path.join(raw, "*.json"))):
        merged[os.path.basename(path)[:-5]] = load(path)
    env = merged.get("environment", {})

    parts = ["# TenzUGens benchmarks\n",
             "Produced by `./run.sh bench`. Every ratio compares two things measured side by side in one run; the "
             "absolute times depend on the machine and on what else it was doing.\n"]
    if env:
        parts.append(table(["", ""], [[k, v] for k, v in env.items()]) + "\n")
    # What people wrote beside the figures (the goals and how a run meets them; an earlier run kept
    # for comparison) lives in files of its own in the output folder, so that a new run keeps it.
    goals = hand_written(args.out, GOALS)
    if goals:
        parts.append(goals)
    unit_path = os.path.join(raw, "unit_costs.json")
    unit = load(unit_path) if os.path.exists(unit_path) else None
    render_path = os.path.join(raw, "render_throughput.json")
    settings_path = os.path.join(raw, "setting_units.json")
    load_path = os.path.join(raw, "setting_load.json")
    load_time_path = os.path.join(raw, "load_time.json")
    sections = [section_overhead(raw), section_unit_inline(unit) if unit else None,
                section_unit_threaded(raw), section_first(raw),
                section_render(load(render_path)) if os.path.exists(render_path) else None,
                section_render_threads(load(render_path)) if os.path.exists(render_path) else None,
                section_parallel(raw)]
    blas_path = os.path.join(raw, "blas_renders.json")
    sections += [section_blas_renders(load(blas_path)) if os.path.exists(blas_path) else None,
                 section_scaling(raw), section_conv_paths(raw),
                 section_settings(load(settings_path)) if os.path.exists(settings_path) else None,
                 section_load(load(load_path)) if os.path.exists(load_path) else None,
                 section_load_time(load(load_time_path)) if os.path.exists(load_time_path) else None]
    process_path = os.path.join(raw, "process_runs.json")
    if os.path.exists(process_path):
        sections.append(section_process(load(process_path)))
    realtime_path = os.path.join(raw, "realtime_engine.json")
    two_cores_path = os.path.join(raw, "two_cores_parallel.json")
    if os.path.exists(realtime_path):
        sections.append(section_realtime(load(realtime_path),
                                         load(two_cores_path) if os.path.exists(two_cores_path) else None))
    fade_path = os.path.join(raw, "reload_fade.json")
    if os.path.exists(fade_path):
        sections.append(section_reload_fade(load(fade_path)))
    groups_path = os.path.join(raw, "supernova_groups.json")
    if os.path.exists(groups_path):
        sections.append(section_supernova_groups(load(groups_path)))
    waiting_path = os.path.join(raw, "waiting_cost.json")
    if os.path.exists(waiting_path):
        sections.append(section_waiting(load(waiting_path)))
    parts += [s + "\n" for s in sections if s]
    if os.path.exists(os.path.join(args.out, "first_inferences.png")):
        parts.append("![Per-buffer inference time of freshly loaded models](first_inferences.png)\n")
    earlier = hand_written(args.out, EARLIER_RUN)
    if earlier:
        parts.append(earlier)

    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "results.md"), "w") as file:
        file.write("\n".join(parts))
    with open(os.path.join(args.out, "results.json"), "w") as file:
        json.dump(merged, file, indent=1)
    print("\n".join(parts))


if __name__ == "__main__":
    main()
