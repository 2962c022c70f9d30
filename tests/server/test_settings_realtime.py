#!/usr/bin/python3
"""Real time on JACK's dummy driver, on scsynth and supernova: TenzSet and TenzGet beside a threaded
TenzUGen of the same model, and on a model that no TenzUGen plays. The audio thread only leaves
values and reads them; a unit's worker applies them before its inference, the non-real-time thread
when no inference comes. The value TenzSet writes in its constructor is what the first inference
sees, a refusing setter is printed once, and a reload that removes a setting is said once."""

import os
import time
import unittest

import numpy

from tenzharness import SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model, occurs_on_console

BUS = 20
RATE = 48000
SECONDS = 1.0

SYNTHDEFS = r"""[
    SynthDef(\rt_play, { |id = 0, level = 0.25, out = 0|
        TenzSet.kr(id, 0, level);
        Out.ar(out, [TenzUGen.ar(1, id, 0, 2048, DC.ar(1)), K2A.ar(TenzGet.kr(id, 0))])
    }),
    SynthDef(\rt_pan, { |id = 0, pan = 0.25, out = 0|
        TenzSet.kr(id, 1, pan);
        Out.ar(out, K2A.ar(TenzGet.kr(id, 1)))
    }),
    SynthDef(\rt_refuse, { |id = 0| TenzSet.kr(id, 6, SinOsc.kr(50)) }),
    SynthDef(\rt_typed, { |id = 0, value = 0, play = 1, out = 0|
        TenzSet.kr(id, 0, value);
        TenzSet.kr(id, 2, 1e-7);
        Out.ar(out, [TenzUGen.ar(1, id, 0, 2048, DC.ar(play)), K2A.ar(TenzGet.kr(id, 0)), K2A.ar(TenzGet.kr(id, 2))])
    })
]"""


class SettingsRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)

    def run_server(self, server, threads):
        with RealTimeServer(server, jack=self.jack, block=64, threads=threads) as running:
            mixer = fixture_model("units", "mixer", os.path.join(running.workdir, "mixer.ts"))
            moved = fixture_model("units", "mixer_moved", os.path.join(running.workdir, "mixer_moved.ts"))
            running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
            running.send(["/cmd", "/tenz_load", 1, mixer])
            running.send(["/cmd", "/tenz_load", 2, mixer])
            running.sync()
            recording = running.start_recording(frames=int(SECONDS * RATE), bus=BUS, channels=3)
            running.sync()
            play = running.next_node_id()
            pan = running.next_node_id()
            # Timed by the server's clock, so that a slow test process does not move the change.
            running.send_bundle([["/s_new", "rt_play", play, 0, 1, "id", 1, "out", BUS],
                                 ["/s_new", "rt_pan", pan, 0, 1, "id", 2, "out", BUS + 2],
                                 ["/s_new", "rt_refuse", running.next_node_id(), 0, 1, "id", 2]], delay=0.05)
            running.send_bundle([["/n_set", play, "level", 0.75], ["/n_set", pan, "pan", 0.5]], delay=0.4 * SECONDS)
            audio = recording.wait()
            # Model 2 loses pan, then gets it back.
            running.send(["/cmd", "/tenz_load", 2, moved])
            running.sync()
            time.sleep(0.2)
            running.send(["/cmd", "/tenz_load", 2, mixer])
            running.sync()
            time.sleep(0.2)
            self.assertEqual(running.quit(), 0, running.console())
            return audio, running.console()

    def test_values_reach_the_model_off_the_audio_thread_in_order(self):
        # supernova also with four DSP threads, whose units write and read the slots at once.
        for server, threads in [(server, 1) for server in SERVERS] + [("supernova", 4)]:
            with self.subTest(server=server, threads=threads):
                audio, console = self.run_server(server, threads)
                out, level, pan = audio[:, 0], audio[:, 1], audio[:, 2]
                heard = out[numpy.flatnonzero(out)]
                self.assertGreater(len(heard), 0, console)
                # The constructor's write came before the first inference: the model's own 0.5
                # never plays. Then 0.75 and nothing older after it.
                self.assertEqual(heard[0], numpy.float32(0.25), console)
                self.assertEqual(set(numpy.unique(heard)), {numpy.float32(0.25), numpy.float32(0.75)}, console)
                self.assertFalse((heard[numpy.argmax(heard == 0.75) :] != 0.75).any(), console)
                # Both readers, with and without a TenzUGen on their model, end on the new values.
                tail = slice(int(0.9 * SECONDS * RATE), None)
                numpy.testing.assert_array_equal(level[tail], numpy.float32(0.75), console)
                numpy.testing.assert_array_equal(pan[tail], numpy.float32(0.5), console)

                lines = console.splitlines()
                # A value that changes at every block, refused at every write: printed once per load
                # (the first and the two reloads).
                refused = [line for line in lines if line.startswith("TenzBackend: can't set attribute refuse")]
                self.assertEqual(refused, 3 * ["TenzBackend: can't set attribute refuse: "
                                               "set_refuse returned 1, not 0 or True"], console)
                for unit, then in [("TenzSet", "quiet"), ("TenzGet", "outputs 0")]:
                    line = (f"TenzBackend: {unit}: model 2 has no setting pan since its reload; {then} until a "
                            "reload brings it back")
                    self.assertTrue(occurs_on_console(server, console, line + "\n", 1), console)
                self.assertNotIn("can't get", console)


    def test_a_tenzset_fed_nan_or_infinity_never_reaches_the_model_and_says_so_once(self):
        for server in SERVERS:
            with self.subTest(server=server):
                with RealTimeServer(server, jack=self.jack, block=64) as running:
                    typed = fixture_model("units", "typed", os.path.join(running.workdir, "typed.ts"))
                    running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
                    # Model 3 has a TenzUGen whose worker applies the writes; model 4 has none, so the
                    # non-real-time thread does.
                    running.send(["/cmd", "/tenz_load", 3, typed])
                    running.send(["/cmd", "/tenz_load", 4, typed])
                    running.sync()
                    recording = running.start_recording(frames=int(0.6 * RATE), bus=BUS, channels=6)
                    running.sync()
                    nodes = [running.next_node_id(), running.next_node_id()]
                    running.send_bundle([["/s_new", "rt_typed", nodes[0], 0, 1, "id", 3, "value", float("nan"),
                                          "out", BUS],
                                         ["/s_new", "rt_typed", nodes[1], 0, 1, "id", 4, "value", float("nan"),
                                          "play", 0, "out", BUS + 3],
                                         ["/cmd", "/tenz_set", 4, 0, "inf"]], delay=0.05)
                    running.send_bundle([["/n_set", node, "value", float("inf")] for node in nodes], delay=0.3)
                    audio = recording.wait()
                    self.assertEqual(running.quit(), 0, running.console())
                    console = running.console()
                tail = slice(int(0.5 * RATE), None)
                for first in (0, 3):
                    # The default level stays; the TenzSet's 1e-7 arrived as itself (1e7 times it is 1).
                    numpy.testing.assert_array_equal(audio[tail, first + 1], numpy.float32(0.25), console)
                    numpy.testing.assert_array_equal(audio[tail, first + 2], numpy.float32(1.0), console)
                self.assertFalse(numpy.isnan(audio).any(), console)
                lines = console.splitlines()
                refused = [line for line in lines if line.startswith("TenzBackend: can't set attribute level")]
                # One line per model for the whole run, NaN then infinity: a refusal that repeats is a
                # streak; and one for the command.
                self.assertEqual(sorted(refused), sorted(
                    2 * ["TenzBackend: can't set attribute level: TenzSet's value nan is not a finite number"]
                    + ["TenzBackend: can't set attribute level: \"inf\" is not a finite number"]), console)


if __name__ == "__main__":
    unittest.main()
