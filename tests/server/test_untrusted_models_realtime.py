#!/usr/bin/python3
"""Real time, scsynth and supernova under JACK's dummy driver: model files that crash LibTorch, ask
for too much memory or never finish loading are refused by the checker while a model plays; the
server keeps answering /sync and the playing model's output stays sample-exact. A file replaced on
disk while it is checked is loaded as it was checked, and a checker that was killed is restarted."""

import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

from tenzharness import DEFAULT_GROUP, SERVERS, JackDummy, RealTimeServer, compile_synthdefs, first_missing_on_console
from tenzharness import WAIT_FOR_WORKERS, fixture_model, occurs_on_console

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import rt_checks  # noqa: E402

BLOCK = 64
# Buses 0 and 1: a counter through the model under `id` and the counter; a threaded unit at a
# buffer of one block lags by one block. Bus 2: the same counter through the model under `other`.
SYNTHDEFS = r"""[SynthDef(\tenz_counter, { |id = 0|
    var counter = Phasor.ar(0, 1, 0, 1e7);
    Out.ar(0, [TenzUGen.ar(1, id, 0, 64, counter), counter])
}), SynthDef(\tenz_counter_other, { |other = 0|
    Out.ar(2, TenzUGen.ar(1, other, 0, 64, Phasor.ar(0, 1, 0, 1e7)))
})]"""
TIMEOUT_SECONDS = 2


def processes_by_parent():
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    return children


def checker_pid(server_pid):
    for pid in processes_by_parent().get(server_pid, []):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() == "tenz_checker":
                    return pid
        except OSError:
            pass
    return None


class UntrustedModelsRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tenz-untrusted-rt-")
        cls.identity = fixture_model("untrusted", "identity", os.path.join(cls.tmp, "identity.ts"))
        cls.models = {
            name: fixture_model("untrusted", name.lower(), os.path.join(cls.tmp, name.lower() + ".ts"))
            for name in ("EndlessListing", "MemoryHog", "SlowListing", "Gain")
        }
        _, _, cls.crashers = rt_checks.generated_models()
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def assert_exact(self, running, gain_of_other):
        # A reload under the playing unit crossfades over 20 ms: recorded after it.
        time.sleep(0.05)
        audio = running.record(frames=4800, bus=0, channels=3)
        out, counter, other = audio[:, 0], audio[:, 1], audio[:, 2]
        self.assertGreater(counter[0], BLOCK)
        self.assertTrue((counter - out == BLOCK).all(), "the playing model's output is not the counter one block late")
        self.assertTrue((other == gain_of_other * (counter - BLOCK)).all(), "the second model is not the one checked")

    def test_refused_replaced_and_restarted(self):
        bad = self.crashers + [self.models["MemoryHog"], self.models["EndlessListing"]]
        for server in SERVERS:
            with self.subTest(server=server):
                # The playing models are compared sample by sample: late workers are waited for.
                env = dict(WAIT_FOR_WORKERS, TENZ_CHECK_TIMEOUT_SECONDS=str(TIMEOUT_SECONDS))
                with RealTimeServer(server, jack=self.jack, env=env) as running:
                    running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
                    running.send(["/cmd", "/tenz_load", 1, self.identity])
                    running.send(["/cmd", "/tenz_load", 2, self.identity])
                    running.sync(timeout=60)
                    running.send(["/s_new", "tenz_counter", running.next_node_id(), 0, DEFAULT_GROUP, "id", 1])
                    running.send(["/s_new", "tenz_counter_other", running.next_node_id(), 0, DEFAULT_GROUP,
                                  "other", 2])
                    for i, path in enumerate(bad):
                        running.send(["/cmd", "/tenz_load", 1, path])
                        running.send(["/cmd", "/tenz_load", 10 + i, path])
                        running.sync(timeout=2 * TIMEOUT_SECONDS + 30)
                    self.assertTrue(running.running)
                    self.assert_exact(running, 1.0)

                    # The slow model is checked while the file on disk becomes another model.
                    path = os.path.join(running.workdir, "replaced.ts")
                    shutil.copy(self.models["SlowListing"], path)
                    checker = checker_pid(running.process.pid)
                    self.assertIsNotNone(checker, "no model checker beside the server")
                    running.send(["/cmd", "/tenz_load", 2, path])
                    deadline = time.monotonic() + 30
                    while not processes_by_parent().get(checker) and time.monotonic() < deadline:
                        time.sleep(0.005)
                    self.assertTrue(processes_by_parent().get(checker), "the check was over before the file changed")
                    shutil.copy(self.models["Gain"], path + ".new")
                    os.replace(path + ".new", path)
                    running.sync(timeout=30)
                    self.assert_exact(running, 3.0)

                    # A checker that was killed is started again for the next file.
                    os.kill(checker, signal.SIGKILL)
                    running.send(["/cmd", "/tenz_load", 2, self.models["Gain"]])
                    running.sync(timeout=60)
                    self.assert_exact(running, 2.0)
                    self.assertNotEqual(checker_pid(running.process.pid), checker)

                    console = running.console()
                    expected = []
                    for path_ in bad:
                        expected += [f"TenzBackend: loading {path_}", f"ERROR: TenzBackend can't load model {path_}"] * 2
                    expected += [f"TenzBackend: loaded {path}", f"TenzBackend: loaded {self.models['Gain']}"]
                    self.assertIsNone(first_missing_on_console(server, console, expected), console)
                    self.assertTrue(occurs_on_console(server, console, "stopped the file after", 2), console)
                    self.assertTrue(occurs_on_console(server, console, "of memory in the model checker", 2), console)
                    self.assertTrue(running.running)


if __name__ == "__main__":
    unittest.main()
