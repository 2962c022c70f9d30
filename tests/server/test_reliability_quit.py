#!/usr/bin/python3
"""Real time under JACK's dummy driver, with the environment a user's server has (no
OMP_NUM_THREADS): threaded TenzUGens at small buffer sizes, how fast the server then runs
against real time (a figure, not a check), and whether it quits cleanly while they play.

At /quit JACK cancels its client's process thread asynchronously, and the process exits while the
plug-in's workers may be inside a model. An abort there came now and then, not every time: CI runs
a short form (TENZ_QUIT_ROUNDS, 2 by default), scripts/reliability.sh a hundred quits per
server, and the report shows the exit codes. The figures (wall time per audio second, with and
without OMP_NUM_THREADS=1) are measured in the long form only."""

import os
import sys
import time
import unittest

from tenzharness import DEFAULT_GROUP, SERVERS, JackDummy, RealTimeServer, compile_synthdefs

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import rt_checks  # noqa: E402

THROUGH = ("SynthDef(\\tenz_quit_through, { |id = 0, size = 64, out = 22| "
           "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.5))) })")
ROUNDS = int(os.environ.get("TENZ_QUIT_ROUNDS", "2"))
LONG_FORM = ROUNDS > 2
SYNTHS = 2
SIZES = (64, 256, 2048)


class QuitWhilePlaying(unittest.TestCase):
    def setUp(self):
        # CI limits LibTorch's threads for the whole test run; a user's server runs without that.
        saved = os.environ.pop("OMP_NUM_THREADS", None)
        if saved is not None:
            self.addCleanup(os.environ.__setitem__, "OMP_NUM_THREADS", saved)

    def test_threaded_units_at_small_buffers_then_quit(self):
        identity = os.path.join(rt_checks.generated_models()[0], "archives", "identity.ts")
        figures = {}
        with JackDummy() as jack:
            for server in SERVERS:
                result = figures[server] = {"synths": SYNTHS, "exit_codes": {}, "wall_per_audio_second": {},
                                            "wall_per_audio_second_one_omp_thread": {}}
                for size in SIZES:
                    if LONG_FORM:
                        # For comparison: the same with LibTorch's intra-op threads limited to one.
                        with RealTimeServer(server, jack=jack, env={"OMP_NUM_THREADS": "1"}) as running:
                            running.load_synthdefs(compile_synthdefs(THROUGH, running.workdir), running.workdir)
                            running.send(["/cmd", "/tenz_load", 1, identity])
                            running.sync()
                            for k in range(SYNTHS):
                                running.send(["/s_new", "tenz_quit_through", running.next_node_id(), 0,
                                              DEFAULT_GROUP, "id", 1, "size", size, "out", 22 + k])
                            running.sync()
                            started = time.monotonic()
                            running.record(frames=9600, bus=22, timeout=120)
                            result["wall_per_audio_second_one_omp_thread"][str(size)] = round(
                                (time.monotonic() - started) / 0.2, 2)
                            running.quit()
                    codes = []
                    for round_ in range(ROUNDS):
                        with RealTimeServer(server, jack=jack) as running:
                            running.load_synthdefs(compile_synthdefs(THROUGH, running.workdir), running.workdir)
                            running.send(["/cmd", "/tenz_load", 1, identity])
                            running.sync()
                            for k in range(SYNTHS):
                                running.send(["/s_new", "tenz_quit_through", running.next_node_id(), 0,
                                              DEFAULT_GROUP, "id", 1, "size", size, "out", 22 + k])
                            running.sync()
                            if round_ == 0 and LONG_FORM:
                                started = time.monotonic()
                                running.record(frames=9600, bus=22, timeout=120)
                                result["wall_per_audio_second"][str(size)] = round(
                                    (time.monotonic() - started) / 0.2, 2)
                            else:
                                time.sleep(0.3)
                            codes.append(running.quit())
                            if codes[-1] != 0:
                                rt_checks.keep_console(running, "%s-quit-%d-%d" % (server, size, round_))
                    result["exit_codes"][str(size)] = codes
        rt_checks.write_figures("quit", figures)
        for server, result in figures.items():
            for size, codes in result["exit_codes"].items():
                with self.subTest(server=server, buffer_size=size):
                    self.assertEqual(codes, [0] * ROUNDS)


if __name__ == "__main__":
    unittest.main()
