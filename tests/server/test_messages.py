#!/usr/bin/python3
"""Offline, on scsynth and supernova: what the console says after a mistake. Each message is one
line; a method that fails at every buffer prints its reason once and then counts; a missing file
and a ratio that is not a power of two refuse the load in one line each. The lines are checked whole:
on supernova our lines and the server's come from different threads, but each line stays whole."""

import os
import shutil
import tempfile
import unittest

from tenzharness import SERVERS, Score, compile_synthdefs, occurs_on_console, first_missing_on_console, render_nrt, \
    fixture_model, synthdef_bytes, without_plugin_load_lines

TAIL = 0.5
SYNTHDEF = r"""[
    SynthDef(\tenz_msg, { |id = 0| Out.ar(0, TenzUGen.ar(1, id, 0, 64, DC.ar(1))) }),
    SynthDef(\tenz_msg_set, { |id = 0, gain = 1| TenzSet.kr(id, 0, gain) }),
    SynthDef(\tenz_msg_method, { |method = 0| Out.ar(0, TenzUGen.ar(1, 0, method, 64, DC.ar(1))) })
]"""


class MessagesOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tenz-messages-")
        compile_synthdefs(SYNTHDEF, cls.tmp)
        cls.models = {name: fixture_model("mistakes", name.lower(), os.path.join(cls.tmp, name.lower() + ".ts"))
                      for name in ("Raising", "Thirds", "Doubler", "Tripler", "Refusing", "Ghost", "Pickled")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def render(self, server, score, env=None):
        result = render_nrt(server, score, out_channels=1, env=env)
        self.assertEqual(result.returncode, 0, result.describe())
        return result

    def test_a_method_failing_at_every_buffer_for_a_minute_leaves_a_short_console(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(60.0 + TAIL)
                score.add(0.0, ["/d_recv", synthdef_bytes("tenz_msg", self.tmp)],
                          ["/cmd", "/tenz_load", 0, self.models["Raising"]], ["/s_new", "tenz_msg", 1000, 0, 1])
                result = self.render(server, score)
                first = "TenzBackend: method forward failed: ValueError: gain must be positive"
                self.assertTrue(occurs_on_console(server, result.console, first + "\n", 1), result.describe())
                self.assertNotIn("Traceback", result.console)
                # The repeats are counted, and every one of them is in some summary: 60 s at 48 kHz
                # in buffers of 64 is 45000 calls, give or take the blocks each server renders.
                counted = sum(int(line.split()[4]) for line in result.console.splitlines()
                              if line.startswith("TenzBackend: method forward failed ") and "more time" in line)
                self.assertGreater(counted, 44000, result.describe())
                self.assertLess(len(result.console.encode()), 4096, result.describe())

    def test_each_failure_is_one_line_with_its_reason_then_a_count(self):
        refusing = self.models["Refusing"]
        defs = ["/d_recv", synthdef_bytes("tenz_msg", self.tmp)], ["/d_recv", synthdef_bytes("tenz_msg_set", self.tmp)]
        for label, messages, first, repeats in [
            ("short output", [["/s_new", "tenz_msg", 1000, 0, 1, "id", 0]],
             "model output size is not consistent, expected 64 samples, got 16! (method forward)",
             "TenzBackend: method forward failed"),
            ("setting unit", [["/s_new", "tenz_msg_set", 1001, 0, 1, "id", 0, "gain", -1.0]],
             "TenzBackend: can't set attribute gain: ValueError: gain must be positive",
             "TenzBackend: can't set attribute gain"),
            ("set command", [["/cmd", "/tenz_set", 0, 0, "-2"]],
             "TenzBackend: can't set attribute gain: ValueError: gain must be positive", None),
            ("set command, not a number", [["/cmd", "/tenz_set", 0, 0, "loud"]],
             "TenzBackend: can't set attribute gain: \"loud\" is not a number", None),
        ]:
            for server in SERVERS:
                with self.subTest(label=label, server=server):
                    score = Score(1.0 + TAIL)
                    score.add(0.0, *defs, ["/cmd", "/tenz_load", 0, refusing], *messages)
                    result = self.render(server, score)
                    self.assertTrue(occurs_on_console(server, result.console, first + "\n", 1), result.describe())
                    lines = without_plugin_load_lines(result.console).splitlines()
                    # Load-time warnings (a short output shows at the test call too) have tests of their own.
                    ours = [line for line in lines if (line.startswith("TenzBackend") or line == first)
                            and not line.startswith("TenzBackend: warning: ")]
                    summaries = [line for line in ours if repeats and line.startswith(repeats + " ")]
                    self.assertEqual(len(ours), 3 + len(summaries), result.describe())
                    if repeats:
                        # A second of buffers of 64 at 48 kHz, or control blocks: 750 calls.
                        counted = sum(int(line.split()[-3]) for line in summaries)
                        self.assertGreater(counted, 700, result.describe())

    def test_a_unit_without_its_model_says_so_in_whole_lines(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.1 + TAIL)
                score.add(0.0, ["/d_recv", synthdef_bytes("tenz_msg", self.tmp)], ["/s_new", "tenz_msg", 1000, 0, 1,
                                                                                  "id", 7])
                result = self.render(server, score)
                for line in ["TenzBackend: id 7 not found", "TenzBackend: model 7 not found"]:
                    self.assertTrue(occurs_on_console(server, result.console, line + "\n", 1), result.describe())

    def test_the_verbose_switch_prints_the_whole_text(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.1 + TAIL)
                score.add(0.0, ["/d_recv", synthdef_bytes("tenz_msg", self.tmp)],
                          ["/cmd", "/tenz_load", 0, self.models["Raising"]], ["/s_new", "tenz_msg", 1000, 0, 1])
                result = self.render(server, score, env={"TENZ_VERBOSE": "1"})
                self.assertIn("Traceback of TorchScript", result.console, result.describe())
                self.assertIn('raise ValueError("gain must be positive")', result.console)

    def test_refused_loads_say_why_in_one_line(self):
        missing = os.path.join(self.tmp, "no-such-model.ts")
        thirds = self.models["Thirds"]
        for server in SERVERS:
            for path, reason in [
                (missing, f"TenzBackend: can't open {missing}: No such file or directory"),
                (thirds, "TenzBackend: method crush has ratio 3, ratios must be powers of two"),
            ]:
                with self.subTest(server=server, path=path):
                    score = Score(0.1 + TAIL)
                    score.add(0.0, ["/cmd", "/tenz_load", 0, path])
                    result = self.render(server, score)
                    expected = [f"TenzBackend: loading {path}", reason, f"ERROR: TenzBackend can't load model {path}"]
                    # supernova prints the server's lines from its console thread, ours directly.
                    if server == "scsynth":
                        self.assertIsNone(first_missing_on_console(server, result.console, expected), result.describe())
                    for line in expected:
                        self.assertTrue(occurs_on_console(server, result.console, line + "\n", 1), result.describe())
                    self.assertTrue(occurs_on_console(server, without_plugin_load_lines(result.console), "TenzBackend", 3),
                                    result.describe())
                    self.assertNotIn("frame #", result.console)


    def test_each_mistake_says_so_once_in_words(self):
        method = ["/d_recv", synthdef_bytes("tenz_msg_method", self.tmp)]
        pickled, ghost = self.models["Pickled"], self.models["Ghost"]
        for label, messages, first in [
            # The index as given, once: not also as its 16-bit 65535.
            ("method -1", [["/cmd", "/tenz_load", 0, self.models["Doubler"]], method,
                           ["/s_new", "tenz_msg_method", 1000, 0, 1, "method", -1]], "TenzBackend: method -1 not found"),
            ("method 9", [["/cmd", "/tenz_load", 0, self.models["Doubler"]], method,
                          ["/s_new", "tenz_msg_method", 1000, 0, 1, "method", 9]], "TenzBackend: method 9 not found"),
            ("one sample", [["/cmd", "/tenz_load", 0, self.models["Raising"]]],
             "TenzBackend: warning: method forward fails on a buffer of 1 sample: ValueError: gain must be positive"),
            # From the model checker, which reads the bytes without their path; the ERROR line names it.
            ("torch.save", [["/cmd", "/tenz_load", 0, pickled]],
             "TenzBackend: the file is not a TorchScript file (PytorchStreamReader failed locating file constants.pkl: "
             "file not found); torch.save writes tensors and modules for Python only: save the model with "
             "torch.jit.script(model).save(path)"),
            # The method the warning says is left out is left out: forward moves up to index 0.
            ("ghost", [["/cmd", "/tenz_load", 0, ghost], method, ["/s_new", "tenz_msg_method", 1000, 0, 1, "method", 1]],
             "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out"),
        ]:
            for server in SERVERS:
                with self.subTest(label=label, server=server):
                    score = Score(0.1 + TAIL)
                    score.add(0.0, *messages)
                    result = self.render(server, score)
                    self.assertTrue(occurs_on_console(server, result.console, first + "\n", 1), result.describe())
                    self.assertNotIn("65535", result.console)
                    if label == "ghost":
                        self.assertTrue(occurs_on_console(server, result.console, "TenzBackend: method 1 not found\n", 1),
                                        result.describe())


if __name__ == "__main__":
    unittest.main()
