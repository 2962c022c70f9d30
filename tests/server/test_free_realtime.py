#!/usr/bin/python3
"""Real time on JACK's dummy driver, on scsynth and supernova: "/tenz_free" gives a model's memory
back while a synth plays it. The synth goes silent with one line, the id is free again, and the
server's resident memory once the free is done (it waits for the playing voice to let go of the
weights, then the heap gives them back) comes back to what it was after the same cycle of a load,
a second of playing and a free before (the first two cycles settle the heap's kept peak and
LibTorch's own start-up), within 8 MB, where the model and its warm-ups on every worker hold
about 30 MB."""

import os
import time
import unittest

from tenzharness import SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model, occurs_on_console

BUS = 20
SYNTHDEF = r"""SynthDef(\tenz_free_through, { |id = 1, out = 0|
    Out.ar(out, TenzUGen.ar(1, id, 0, 2048, SinOsc.ar(220, 0, 0.1)))
})"""


def resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class FreeRealTime(unittest.TestCase):
    def test_freeing_a_playing_model_gives_its_memory_back(self):
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server), RealTimeServer(server, jack=jack) as running:
                    path = fixture_model("bench", "codec_large", os.path.join(running.workdir, "codec_large.ts"))
                    running.load_synthdefs(compile_synthdefs(SYNTHDEF, running.workdir), running.workdir)
                    pid = running.process.pid

                    def cycle():
                        running.send(["/cmd", "/tenz_load", 1, path])
                        running.sync(timeout=60)
                        node = running.next_node_id()
                        running.send(["/s_new", "tenz_free_through", node, 0, 1, "id", 1, "out", BUS])
                        time.sleep(1.0)
                        loaded = resident_kb(pid)
                        # The free is done once the playing voice has let go of the weights, at
                        # its next buffer, and the heap has given them back.
                        running.send(["/cmd", "/tenz_free", 1])
                        running.sync()
                        freed = resident_kb(pid)
                        # What the unit computed before the free still plays for up to two buffers.
                        time.sleep(0.3)
                        heard = running.record(frames=4800, bus=BUS)
                        running.send(["/n_free", node])
                        running.sync()
                        return loaded, freed, heard

                    cycle()
                    cycle()
                    settled = resident_kb(pid)
                    loaded, freed, heard = cycle()
                    console = running.console()
                    self.assertEqual(running.quit(), 0, console)
                    # The load shows: its weights alone are about 19 MB.
                    self.assertGreater(loaded - settled, 16384, (settled, loaded, freed))
                    self.assertLess(abs(freed - settled), 8192, (settled, loaded, freed))
                    self.assertEqual(float(abs(heard).max()), 0.0, console)
                    line = ("TenzBackend: model 1 method forward no longer fits its unit (the model was freed), "
                            "playing silence\n")
                    self.assertTrue(occurs_on_console(server, console, line, 3), console)
                    self.assertTrue(occurs_on_console(server, console, f"TenzBackend: freed model 1 ({path})\n", 3),
                                    console)


if __name__ == "__main__":
    unittest.main()
