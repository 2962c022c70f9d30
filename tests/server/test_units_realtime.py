#!/usr/bin/python3
"""Real time on JACK's dummy driver, on scsynth and supernova: TenzUGen runs its model on a worker
thread, one model buffer later than inline, unless a negative buffer size asks for inline (whose
model runs on a worker too, waited for within the block).

Each synth writes the model's answer to an impulse and the impulse itself to two private buses,
recorded together; the latency is the distance between the two impulses. Inline voices of a model
that counts its buffers each count every buffer once."""

import os
import unittest

import numpy

from tenzharness import (
    SERVERS,
    WAIT_FOR_WORKERS,
    JackDummy,
    RealTimeServer,
    compile_synthdefs,
    fixture_model,
    occurs_on_console,
)

BUS = 20
BLOCK = 64

SYNTHDEF = r"""SynthDef(\tenz_impulse, { |id = 0, size = 2048, out = 0|
    var impulse = Impulse.ar(0);
    Out.ar(out, [TenzUGen.ar(1, id, 0, size, impulse), impulse])
})"""


# A synth per voice of a model that counts its buffers, inline at the block on silence: it outputs
# 1000 times its count plus 100.
COUNTING_SYNTHDEF = r"""SynthDef(\tenz_counting, { |id = 0, out = 0|
    Out.ar(out, TenzUGen.ar(1, id, 0, -1, DC.ar(0)))
})"""


class UnitsRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)

    def latency(self, server, class_name, size):
        # The latencies are what is measured here, not a loaded machine's deadlines.
        with RealTimeServer(server, jack=self.jack, block=BLOCK, env=WAIT_FOR_WORKERS) as running:
            path = fixture_model("units", class_name.lower(), os.path.join(running.workdir, class_name.lower() + ".ts"))
            running.load_synthdefs(compile_synthdefs(SYNTHDEF, running.workdir), running.workdir)
            running.send(["/cmd", "/tenz_load", 1, path])
            running.sync()
            # The recorder runs first, so that it hears the synth from its first block.
            recording = running.start_recording(frames=3 * 4096, bus=BUS, channels=2)
            running.sync()
            running.send(["/s_new", "tenz_impulse", running.next_node_id(), 0, 1, "id", 1, "size", size, "out", BUS])
            audio = recording.wait()
            self.assertEqual(running.quit(), 0, running.console())
        answer, reference = audio[:, 0], audio[:, 1]
        starts = list(numpy.flatnonzero(reference))
        self.assertEqual(len(starts), 1, running.console())
        heard = list(numpy.flatnonzero(answer))
        self.assertEqual(len(heard), 1, running.console())
        self.assertEqual(answer[heard[0]], 1.0)
        return heard[0] - starts[0]

    def test_supernova_says_once_when_its_dsp_threads_take_every_core(self):
        # supernova pins DSP thread k to core k, so as many threads as the machine has cores cover
        # every core the server may use, under any taskset; one thread is an audio thread alone.
        cores = os.cpu_count()
        suggested = max(1, len(os.sched_getaffinity(0)) // 2)
        hint = (f"TenzBackend: supernova's {cores} DSP threads take every core the workers may use "
                f"(0-{cores - 1}): a ParGroup then costs the audio thread most and its threads share every core "
                f"with the workers; boot it with fewer, for example -T {suggested} (s.options.threads = {suggested})\n")
        for threads, times in ((cores, 1), (1, 0)):
            with self.subTest(threads=threads):
                with RealTimeServer("supernova", jack=self.jack, threads=threads) as running:
                    path = fixture_model("units", "echo", os.path.join(running.workdir, "echo.ts"))
                    running.load_synthdefs(compile_synthdefs(SYNTHDEF, running.workdir), running.workdir)
                    running.send(["/cmd", "/tenz_load", 1, path])
                    running.sync()
                    # Two units: the check is made once, at the first.
                    for _ in range(2):
                        running.send(["/s_new", "tenz_impulse", running.next_node_id(), 0, 1, "id", 1, "out", BUS])
                    running.sync()
                    running.record(frames=4800, bus=BUS)
                    self.assertEqual(running.quit(), 0, running.console())
                console = running.console()
                self.assertTrue(occurs_on_console("supernova", console, "DSP threads take every core", times), console)
                # In a cpuset (a share of a larger machine) supernova cannot pin the threads whose
                # core is outside it and says so; the hint then names the cores it did pin, which
                # this text does not know.
                if times and "cannot set thread affinity" not in console:
                    self.assertTrue(occurs_on_console("supernova", console, hint, 1), console)

    def test_threaded_unit_is_one_model_buffer_later_than_inline(self):
        for server in SERVERS:
            with self.subTest(server=server):
                # 2B - b: B - b from the double buffer, then the buffer the worker had not yet answered.
                self.assertEqual(self.latency(server, "Echo", 2048), 2 * 2048 - BLOCK)

    def test_negative_buffer_size_runs_inline_on_a_real_time_server(self):
        for server in SERVERS:
            with self.subTest(server=server):
                # Wide's smallest buffer is 256: inline at 256 - 64, threaded it would be 448. In real
                # time the model runs on a worker, waited for within the block.
                self.assertEqual(self.latency(server, "Wide", -1), 256 - BLOCK)

    def test_inline_voices_of_a_stateful_model_count_every_buffer_once(self):
        # Before each of an inline unit's buffers its worker rehearses the call on a second voice:
        # each synth's own count must still go 1, 2, 3, ... one per block, as the model counts for
        # that synth alone (a rehearsal on the synth's voice would count two a block).
        blocks = 750
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server, jack=self.jack, block=BLOCK,
                                                             env=WAIT_FOR_WORKERS) as running:
                path = fixture_model("units", "voiced", os.path.join(running.workdir, "voiced.ts"))
                running.load_synthdefs(compile_synthdefs(COUNTING_SYNTHDEF, running.workdir), running.workdir)
                running.send(["/cmd", "/tenz_load", 1, path])
                running.sync()
                recording = running.start_recording(frames=blocks * BLOCK, bus=BUS, channels=2)
                running.sync()
                running.send_bundle([["/s_new", "tenz_counting", running.next_node_id(), 0, 1, "id", 1,
                                      "out", BUS + k] for k in range(2)])
                audio = recording.wait()
                self.assertEqual(running.quit(), 0, running.console())
                for k in range(2):
                    firsts = audio[::BLOCK, k]
                    counts = (firsts[numpy.argmax(firsts != 0):] - 100.0) / 1000.0
                    self.assertGreater(len(counts), blocks // 2, f"synth {k}: {firsts[:20]}")
                    self.assertTrue(numpy.array_equal(counts, numpy.arange(1, len(counts) + 1)),
                                    f"synth {k} counted {counts[:20]} ... {counts[-5:]}")


if __name__ == "__main__":
    unittest.main()
