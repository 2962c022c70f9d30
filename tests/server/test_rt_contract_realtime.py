#!/usr/bin/python3
"""The audio thread's contract on the real servers, under JACK's dummy driver: with the checker
library preloaded into the server, no heap call, mutex lock or thread start or join happens on a
thread while it is inside a TenzUGen's constructor, calculation function or destructor, threaded or
inline. The checker writes its counts when the server exits; the test reads them.

The same preload serves any unit that marks its functions with RtScope."""

import os
import tempfile
import unittest

from tenzharness import SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model

CHECKER = os.environ.get("TENZ_RT_CHECK_LIB", "")

SYNTHDEFS = r"""[
SynthDef(\tenz_rt_one, { |id = 0, size = 64, out = 20|
    Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.5)))
}),
SynthDef(\tenz_rt_two, { |id = 0, size = 64, out = 20|
    Out.ar(out, TenzUGen.ar(2, id, 1, size, SinOsc.ar([220, 330], 0, 0.5)))
})]"""


def read_counts(path):
    with open(path) as f:
        lines = f.read().split("\n")
    last = [line for line in lines if line][-1]
    return {key: int(value) for key, value in (word.split("=") for word in last.split())}


class AudioThreadContract(unittest.TestCase):
    def test_units_neither_allocate_nor_lock_nor_start_threads_on_the_audio_thread(self):
        self.assertTrue(os.path.isfile(CHECKER), "the checker library is not built: %r" % CHECKER)
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server):
                    out = os.path.join(tempfile.mkdtemp(prefix="rt-check-"), "counts.txt")
                    with RealTimeServer(server, jack=jack,
                                        env={"LD_PRELOAD": CHECKER, "TENZ_RT_CHECK_OUT": out}) as running:
                        model = fixture_model("units", "echo", os.path.join(running.workdir, "echo.ts"))
                        running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
                        running.send(["/cmd", "/tenz_load", 1, model])
                        running.sync()
                        nodes = []
                        for name, size in (("tenz_rt_one", 64), ("tenz_rt_one", 2048), ("tenz_rt_one", -1),
                                           ("tenz_rt_two", 256)):
                            nodes.append(running.next_node_id())
                            running.send(["/s_new", name, nodes[-1], 0, 1, "id", 1, "size", size])
                        running.sync()
                        running.record(frames=9600, bus=20, timeout=60)
                        for node in nodes:
                            running.send(["/n_free", node])
                        running.sync()
                        running.record(frames=2400, bus=20, timeout=60)
                        self.assertEqual(running.quit(), 0, running.console())
                    counts = read_counts(out)
                    # Four units over 150 blocks and more: the checker saw them all.
                    self.assertGreater(counts["scopes"], 4 * 150, counts)
                    self.assertEqual((counts["heap"], counts["mutex"], counts["threads"]), (0, 0, 0), counts)


if __name__ == "__main__":
    unittest.main()
