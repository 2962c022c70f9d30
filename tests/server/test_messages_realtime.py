#!/usr/bin/python3
"""Real time on JACK's dummy driver, on scsynth and supernova: a model file saved again under the
same path is reloaded by the next load of that path, and the synth playing it follows; a load of
an unchanged file still only says "already loaded"."""

import os
import shutil
import unittest

import numpy

from tenzharness import SERVERS, WAIT_FOR_WORKERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model, occurs_on_console

BUS = 20
SYNTHDEF = r"SynthDef(\tenz_msg_dc, { |out = 0| Out.ar(out, TenzUGen.ar(1, 0, 0, 64, DC.ar(1))) })"


class MessagesRealTime(unittest.TestCase):
    def test_a_file_saved_again_is_reloaded_and_an_unchanged_one_is_not(self):
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server), RealTimeServer(server, jack=jack, env=WAIT_FOR_WORKERS) as running:
                    doubler = fixture_model("mistakes", "doubler", os.path.join(running.workdir, "doubler.ts"))
                    tripler = fixture_model("mistakes", "tripler", os.path.join(running.workdir, "tripler.ts"))
                    path = os.path.join(running.workdir, "iterated.ts")
                    shutil.copyfile(doubler, path)
                    running.load_synthdefs(compile_synthdefs(SYNTHDEF, running.workdir), running.workdir)
                    running.send(["/cmd", "/tenz_load", 0, path])
                    running.sync()
                    running.send(["/s_new", "tenz_msg_dc", running.next_node_id(), 0, 1, "out", BUS])
                    running.send(["/cmd", "/tenz_load", 0, path])
                    running.sync()
                    before = running.record(frames=4800, bus=BUS)

                    # Saved again: other contents, and a modification time that surely differs.
                    shutil.copyfile(tripler, path)
                    stat = os.stat(path)
                    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))
                    running.send(["/cmd", "/tenz_load", 0, path])
                    running.sync()
                    after = running.record(frames=4800, bus=BUS)
                    self.assertEqual(running.quit(), 0, running.console())
                    console = running.console()
                    self.assertTrue(occurs_on_console(server, console, f"TenzBackend: loaded {path}\n", 2), console)
                    self.assertTrue(occurs_on_console(server, console, f"TenzBackend: model 0 already loaded {path}\n", 1), console)
                    # Past the unit's first buffers, and past the buffer a worker may still have
                    # computed with the old module and the reload's 20 ms crossfade to the new one.
                    numpy.testing.assert_array_equal(before[512:, 0], numpy.float32(2.0))
                    numpy.testing.assert_array_equal(after[512 + 960:, 0], numpy.float32(3.0))


if __name__ == "__main__":
    unittest.main()
