#!/usr/bin/python3
"""The audio thread's contract on the real servers, under JACK's dummy driver: with the checker
library preloaded into the server, no heap call, mutex lock or thread start or join happens on a
thread while it is inside a TenzUGen's, TenzSet's or TenzGet's constructor, calculation function or
destructor: TenzUGen threaded or inline, TenzSet writing a new value every block and TenzGet reading
beside a threaded TenzUGen of the same model, whose worker applies the writes, and across a reload
that takes the setting away and brings it back. The checker writes its counts when the server
exits; the test reads them. In the RealtimeSanitizer build the same scenario runs under the
sanitizer instead (TENZ_RTSAN_LIB), which sees every marked function and fails the test through
the harness on any report."""

import os
import tempfile
import unittest

from tenzharness import SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model
from tenzharness.realtime import RTSAN_LIB

CHECKER = os.environ.get("TENZ_RT_CHECK_LIB", "")

SYNTHDEFS = r"""[
SynthDef(\tenz_rt_one, { |id = 0, size = 64, out = 20|
    Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.5)))
}),
SynthDef(\tenz_rt_two, { |id = 0, size = 64, out = 20|
    Out.ar(out, TenzUGen.ar(2, id, 1, size, SinOsc.ar([220, 330], 0, 0.5)))
}),
SynthDef(\tenz_rt_settings, { |id = 0, out = 20|
    TenzSet.kr(id, 0, LFSaw.kr(30));
    TenzSet.kr(id, 1, LFNoise0.kr(500));
    Out.ar(out, TenzUGen.ar(1, id, 0, 512, DC.ar(1)) + K2A.ar(TenzGet.kr(id, 0) + TenzGet.kr(id, 1)))
})]"""


def read_counts(path):
    with open(path) as f:
        lines = f.read().split("\n")
    last = [line for line in lines if line][-1]
    return {key: int(value) for key, value in (word.split("=") for word in last.split())}


class AudioThreadContract(unittest.TestCase):
    def test_units_neither_allocate_nor_lock_nor_start_threads_on_the_audio_thread(self):
        counting = not RTSAN_LIB
        if counting:
            self.assertTrue(os.path.isfile(CHECKER), "the checker library is not built: %r" % CHECKER)
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server):
                    out = os.path.join(tempfile.mkdtemp(prefix="rt-check-"), "counts.txt")
                    env = {"LD_PRELOAD": CHECKER, "TENZ_RT_CHECK_OUT": out} if counting else {}
                    with RealTimeServer(server, jack=jack, env=env) as running:
                        model = fixture_model("units", "echo", os.path.join(running.workdir, "echo.ts"))
                        mixer = fixture_model("units", "mixer", os.path.join(running.workdir, "mixer.ts"))
                        moved = fixture_model("units", "mixer_moved", os.path.join(running.workdir, "moved.ts"))
                        running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
                        running.send(["/cmd", "/tenz_load", 1, model])
                        running.send(["/cmd", "/tenz_load", 2, mixer])
                        running.sync()
                        nodes = []
                        for name, size in (("tenz_rt_one", 64), ("tenz_rt_one", 2048), ("tenz_rt_one", -1),
                                           ("tenz_rt_two", 256)):
                            nodes.append(running.next_node_id())
                            running.send(["/s_new", name, nodes[-1], 0, 1, "id", 1, "size", size])
                        for _ in range(2):
                            nodes.append(running.next_node_id())
                            running.send(["/s_new", "tenz_rt_settings", nodes[-1], 0, 1, "id", 2])
                        running.sync()
                        running.record(frames=9600, bus=20, timeout=60)
                        # The setting units follow pan away and back while they play.
                        for path in (moved, mixer):
                            running.send(["/cmd", "/tenz_load", 2, path])
                            running.sync()
                            running.record(frames=4800, bus=20, timeout=60)
                        for node in nodes:
                            running.send(["/n_free", node])
                        running.sync()
                        running.record(frames=2400, bus=20, timeout=60)
                        self.assertEqual(running.quit(), 0, running.console())
                    if not counting:
                        continue
                    counts = read_counts(out)
                    # Four TenzUGens and two synths of five units each over 150 blocks and more: the
                    # checker saw them all.
                    self.assertGreater(counts["scopes"], 14 * 150, counts)
                    self.assertEqual((counts["heap"], counts["mutex"], counts["threads"]), (0, 0, 0), counts)


if __name__ == "__main__":
    unittest.main()
