#!/usr/bin/python3
"""Soak, in real time under JACK's dummy driver, on scsynth and supernova in turn: several
TenzUGens (threaded, several buffer sizes) play two models while notes come and go on them and on
a third model that stays loaded (a new synth every 50 ms, each playing 250 ms, as a pattern
plays), the client reloads the two models under their ids in turn every few hundred milliseconds
and writes their setting with "/tenz_set", a TenzSet writes it every block and a TenzGet reads it
every block. A reference ramp plays throughout on a bus of its own.

Afterwards the server must answer /status, the ramp must be intact over the whole soak, every
model output and every value read must be finite (and the values within the setting's range),
and the server must quit cleanly once the synths are freed. Resident memory is sampled from
/proc/<pid>/status every second. What the heap settles at (the peaks its policy keeps, the
workers' first calls at each size) is reached in the warm-up, the soak's first quarter or its
first minute, whichever is shorter; from there on it may grow by at most MAX_KIB_PER_CYCLE per
note or reload, on average over all of them. A voice or a reload that keeps anything of its
model's size breaks that bound (a voice that compiled its model's methods anew kept 137 KB a
note), while the heap's own noise, a few hundred KB either way, spread over the hundreds of
cycles of even the short soak, cannot. A soak of LONG_SOAK seconds or more also bounds what the
heap gains after its first minute, in all: at most MAX_KIB_AFTER_FIRST_MINUTE. Reloads that left
their tensors' holes in the heap grew it by 10 MB (scsynth) and 24 MB (supernova) over ten minutes
while staying under a kibibyte or two per cycle.

TENZ_SOAK_SECONDS sets the soak per server (default 20: about a minute for both; the long
reliability run soaks 600 s per server)."""

import os
import sys
import time
import unittest

import numpy

from tenzharness import DEFAULT_GROUP, SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import rt_checks  # noqa: E402

SECONDS = float(os.environ.get("TENZ_SOAK_SECONDS", "20"))
WARM_UP = min(60.0, SECONDS / 4)
RELOAD_INTERVAL = 0.3
SET_INTERVAL = 0.05
NOTE_INTERVAL, NOTE_LENGTH = 0.05, 0.25
NOTE_SIZES = (256, 512)
# Every other note on a model that is never reloaded, the others on the reloaded ones.
NOTE_ID = 3
NOTE_IDS = (NOTE_ID, 1, NOTE_ID, 2)
MAX_KIB_PER_CYCLE = 16
LONG_SOAK, MAX_KIB_AFTER_FIRST_MINUTE = 300.0, 4096
RAMP_BUS, GET_BUS, NOTE_BUS = 20, 30, 40
# (model id, requested buffer size), all threaded. (A negative size, inline, takes the model's minimum
# buffer size, here 1, which a real-time block of 64 disables.)
UNITS = [(1, 256), (1, 64), (2, 512), (2, 2048), (1, 4096)]
SYNTHDEFS = "[%s, %s, %s, %s]" % (
    rt_checks.RAMP_SOURCE,
    "SynthDef(\\soak_through, { |id = 0, size = 256, out = 22| "
    "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(110 + (id * 55), 0, 0.5))) })",
    "SynthDef(\\soak_set, { |id = 0| TenzSet.kr(id, 0, SinOsc.kr(0.7).range(0.1, 0.9)) })",
    "SynthDef(\\soak_get, { |id = 0, out = 30| Out.ar(out, K2A.ar(TenzGet.kr(id, 0))) })",
)


def growth_per_cycle(samples, times, cycles, warm_up):
    """KiB of resident memory gained per cycle (note or reload) after `warm_up` seconds: the last
    sample against the first one at or after the warm-up, over the cycles started in between."""
    first = next(k for k, t in enumerate(times) if t >= warm_up)
    started = [c for c in cycles if times[first] <= c <= times[-1]]
    return (samples[-1] - samples[first]) / max(1, len(started)), samples[first], len(started)


class Soak(unittest.TestCase):
    def test_notes_reloads_and_settings_under_playing_units(self):
        figures = {"seconds_per_server": SECONDS, "max_kib_per_cycle": MAX_KIB_PER_CYCLE,
                   "omp_num_threads": os.environ.get("OMP_NUM_THREADS", "unset")}
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server):
                    figures[server] = self.soak(server, jack)
        rt_checks.write_figures("soak", figures)

    def soak(self, server, jack):
        with RealTimeServer(server, jack=jack, extra_args=["-m", "65536"]) as running:
            folder = running.workdir
            running.load_synthdefs(compile_synthdefs(SYNTHDEFS, folder), folder)
            files = [fixture_model("soak", name, os.path.join(folder, name + ".ts"))
                     for name in ("SoakGain", "SoakDrive")]
            running.send(["/cmd", "/tenz_load", 1, files[0]])
            running.send(["/cmd", "/tenz_load", 2, files[1]])
            # The notes' own model, never reloaded: what a note leaves behind in its model stays.
            running.send(["/cmd", "/tenz_load", NOTE_ID, files[1]])
            running.sync()
            running.send(["/s_new", "tenz_ramp", running.next_node_id(), 0, DEFAULT_GROUP, "out", RAMP_BUS])
            for k, (model_id, size) in enumerate(UNITS):
                running.send(["/s_new", "soak_through", running.next_node_id(), 0, DEFAULT_GROUP,
                              "id", model_id, "size", size, "out", 22 + k])
            running.send(["/s_new", "soak_set", running.next_node_id(), 0, DEFAULT_GROUP, "id", 1])
            running.send(["/s_new", "soak_get", running.next_node_id(), 0, DEFAULT_GROUP, "id", 2, "out", GET_BUS])
            running.sync()
            pid = running.process.pid
            time.sleep(1.0)
            rss_start = rt_checks.rss_kib(pid)

            ramp = running.start_recording(frames=int(48000 * (SECONDS + 1)), bus=RAMP_BUS)
            reloads = sets = notes = 0
            rss_samples, rss_times, cycle_times = [], [], []
            stack_at_minute = None
            playing = []  # (end time, node) of the notes
            started = time.monotonic()
            next_reload = next_set = next_sample = next_note = started
            while time.monotonic() - started < SECONDS:
                now = time.monotonic()
                if now >= next_reload:
                    # Each id gets the other model than it has, so every reload is a real one.
                    running.send(["/cmd", "/tenz_load", 1 + reloads % 2, files[(reloads // 2 + 1 + reloads % 2) % 2]])
                    reloads += 1
                    cycle_times.append(now - started)
                    next_reload += RELOAD_INTERVAL
                if now >= next_note:
                    node = running.next_node_id()
                    running.send(["/s_new", "soak_through", node, 0, DEFAULT_GROUP, "id", NOTE_IDS[notes % 4],
                                  "size", NOTE_SIZES[(notes // 4) % 2], "out", NOTE_BUS])
                    playing.append((now + NOTE_LENGTH, node))
                    notes += 1
                    cycle_times.append(now - started)
                    next_note += NOTE_INTERVAL
                while playing and playing[0][0] <= now:
                    running.send(["/n_free", playing.pop(0)[1]])
                if now >= next_set:
                    running.send(["/cmd", "/tenz_set", 1 + sets % 2, 0, "%.3f" % (0.1 + 0.8 * ((sets * 7) % 10) / 10)])
                    sets += 1
                    next_set += SET_INTERVAL
                if now >= next_sample:
                    rss_samples.append(rt_checks.rss_kib(pid))
                    rss_times.append(now - started)
                    next_sample += 1.0
                    if stack_at_minute is None and now - started >= 60.0:
                        stack_at_minute = rt_checks.main_stack_kib(pid)
                time.sleep(0.005)
            for _, node in playing:
                running.send(["/n_free", node])
            running.sync(timeout=30)
            self.assertTrue(running.running, running.console()[-3000:])
            running.request(["/status"], "/status.reply")
            ramp_audio = ramp.wait(timeout=SECONDS + 30)
            outputs = running.record(frames=9600, bus=22, channels=len(UNITS), timeout=30)
            values = running.record(frames=9600, bus=GET_BUS, timeout=30)
            rss_end = rt_checks.rss_kib(pid)
            stack_end = rt_checks.main_stack_kib(pid)

            per_cycle, rss_warm, cycles = growth_per_cycle(rss_samples, rss_times, cycle_times, WARM_UP)
            after_minute = [r for r, t in zip(rss_samples, rss_times) if t >= 60.0]
            self.assertLessEqual(per_cycle, MAX_KIB_PER_CYCLE,
                                 "resident memory grew by %d KiB over %d notes and reloads after the warm-up: %s"
                                 % (rss_samples[-1] - rss_warm, cycles, rss_samples))
            if SECONDS >= LONG_SOAK:
                self.assertLessEqual(after_minute[-1] - after_minute[0], MAX_KIB_AFTER_FIRST_MINUTE,
                                     "resident memory grew by %d KiB after the first minute"
                                     % (after_minute[-1] - after_minute[0]))

            breaks = rt_checks.ramp_breaks(ramp_audio)
            self.assertEqual(len(breaks), 0, "the ramp broke at %s" % breaks[:10])
            self.assertTrue(numpy.isfinite(outputs).all(), "a model output is not finite")
            self.assertTrue(numpy.isfinite(values).all() and (values >= 0).all() and (values <= 1).all(),
                            "TenzGet read %s .. %s" % (values.min(), values.max()))
            loudest = numpy.abs(outputs).max(axis=0)
            self.assertTrue((loudest > 0).all(), "silent units (model id, size): %s"
                            % [UNITS[k] for k in numpy.nonzero(loudest == 0)[0]])

            running.send(["/g_freeAll", DEFAULT_GROUP])
            running.sync()
            time.sleep(0.1)
            code = running.quit()
            if code != 0:
                rt_checks.keep_console(running, server + "-soak")
            self.assertEqual(code, 0, running.console()[-2000:])
            console = running.console()
            return {
                "units": len(UNITS) + 2,
                "notes": notes,
                "reloads": reloads,
                "reload_failures": console.count("ERROR: TenzBackend can't load model"),
                "tenz_set_sent": sets,
                "setting_failures": console.count("TenzBackend: can't set attribute"),
                "getter_failures": console.count("TenzBackend: can't get attribute"),
                "tenzset_and_tenzget_blocks": int(2 * SECONDS * 48000 / 64),
                "rss_kib_after_warmup": rss_start,
                "rss_kib_end": rss_end,
                "rss_kib_samples": rss_samples,
                "warm_up_seconds": WARM_UP,
                "rss_kib_at_warm_up_end": rss_warm,
                "cycles_after_warm_up": cycles,
                "rss_kib_per_cycle_after_warm_up": round(per_cycle, 2),
                "rss_kib_growth_after_first_minute": (after_minute[-1] - after_minute[0]) if after_minute else None,
                "main_stack_kib_growth_after_first_minute":
                    None if stack_at_minute is None else stack_end - stack_at_minute,
                "ramp_samples_checked": int(len(ramp_audio)),
            }


if __name__ == "__main__":
    unittest.main()
