#!/usr/bin/python3
"""Real time on JACK's dummy driver: both servers start with our plug-in, answer, record a synth's
output through the harness, and quit cleanly."""

import os
import unittest

import numpy

from tenzharness import DEFAULT_GROUP, SERVERS, JackDummy, RealTimeServer, compile_synthdefs, plugin_path

DC_SOURCE = "SynthDef(\\dc_quarter, { |out = 0| Out.ar(out, DC.ar(0.25)) })"
PRIVATE_BUS = 20


def loading_errors(console):
    return [line for line in console.splitlines() if "TenzUGens" in line or "dlopen" in line or "ERROR" in line]


class PluginLoadsRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)

    def test_each_server_starts_with_the_plugin_answers_and_quits_cleanly(self):
        for server in SERVERS:
            with self.subTest(server=server):
                with RealTimeServer(server, jack=self.jack, standard_plugins=False) as running:
                    pid = running.process.pid
                    with open(f"/proc/{pid}/maps") as maps:
                        # A server unmaps a library it rejects, so a mapping means it was accepted.
                        self.assertIn(plugin_path(server), maps.read())
                    status = running.request(["/status"], "/status.reply")
                    self.assertEqual(status[8], 48000.0, status)  # nominal sample rate: our JACK's
                    running.sync()
                    self.assertEqual(running.quit(), 0, running.console())
                    self.assertFalse(os.path.exists(f"/proc/{pid}"))
                self.assertEqual(loading_errors(running.console()), [], running.console())

    def test_a_recording_holds_what_a_synth_wrote(self):
        for server in SERVERS:
            with self.subTest(server=server):
                with RealTimeServer(server, jack=self.jack) as running:
                    running.load_synthdefs(compile_synthdefs(DC_SOURCE, running.workdir), running.workdir)
                    running.send(["/s_new", "dc_quarter", running.next_node_id(), 0, DEFAULT_GROUP, "out", PRIVATE_BUS])
                    audio = running.record(frames=4800, bus=PRIVATE_BUS)
                    self.assertEqual(running.quit(), 0, running.console())
                numpy.testing.assert_array_equal(audio, numpy.full((4800, 1), 0.25, numpy.float32))


if __name__ == "__main__":
    unittest.main()
