#!/usr/bin/python3
"""Offline, on scsynth and supernova: model files that crash LibTorch, ask for too much memory or
never finish loading are tried in the checker and refused, over a model that plays and under new
ids, while that model's output stays sample-exact; a model with mistakes loads with one warning
line each; without the checker the server refuses every file unless they are trusted."""

import os
import re
import shutil
import sys
import tempfile
import unittest

from tenzharness import SERVERS, Score, compile_synthdefs, first_missing_on_console, plugin_path, render_nrt
from tenzharness import fixture_model, occurs_on_console, synthdef_bytes

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
import rt_checks  # noqa: E402

TAIL = 0.5
# Channel 0: a counter through the model under `id`; channel 1: the counter itself. At a buffer of
# one block the model runs inline with no latency, so the two are equal sample for sample.
SYNTHDEF = r"""SynthDef(\tenz_counter, { |id = 0|
    var counter = Phasor.ar(0, 1, 0, 1e7);
    Out.ar(0, [TenzUGen.ar(1, id, 0, 64, counter), counter])
})"""
CHECK_OFF = "TENZ_TRUST_MODELS=1 loads them without the check"


def refused(path, reason):
    return [f"TenzBackend: loading {path}", reason, f"ERROR: TenzBackend can't load model {path}"]


class UntrustedModels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tenz-untrusted-")
        compile_synthdefs(SYNTHDEF, cls.tmp)
        cls.identity = fixture_model("untrusted", "identity", os.path.join(cls.tmp, "identity.ts"))
        cls.models = {
            name: fixture_model("untrusted", name.lower(), os.path.join(cls.tmp, name.lower() + ".ts"))
            for name in ("EndlessListing", "MemoryHog", "Mistakes", "NoMethods")
        }
        _, _, cls.crashers = rt_checks.generated_models()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def playing_score(self, duration):
        score = Score(duration)
        score.add(0.0, ["/d_recv", synthdef_bytes("tenz_counter", self.tmp)], ["/cmd", "/tenz_load", 1, self.identity],
                  ["/s_new", "tenz_counter", 1000, 0, 1, "id", 1])
        return score

    def assert_played_exactly(self, result):
        self.assertEqual(result.returncode, 0, result.describe())
        out, counter = result.audio[:, 0], result.audio[:, 1]
        self.assertGreater(counter[-1], 0.5 * 48000 * 0.9)
        self.assertTrue((out == counter).all(), f"first difference at sample {(out != counter).argmax()}")

    def test_refused_files_leave_the_playing_model_and_the_server_running(self):
        hog = self.models["MemoryHog"]
        endless = self.models["EndlessListing"]
        crashed = "TenzBackend: the file crashed LibTorch in the model checker (signal %s)"
        reasons = {
            # Loaded after another model, as every child of the checker is: a crash in the parser,
            # or, now and then, the parser's own error about a name it read from freed memory
            # ("TenzBackend: assign is not a valid Expr", another word each time), or its complaint
            # about the constant itself, which depends on LibTorch's heap in the child (what the
            # child made before the load: a console without a printing thread gives the last).
            # Either way the checker refuses it.
            "libtorch-class-constant.ts": (crashed % "11, Segmentation fault", re.compile(r"TenzBackend: \S+ is not a valid Expr"),
                                           "TenzBackend: Expected subscripted type for class constant"),
            "libtorch-debug-pickle.ts": crashed % "6, Aborted",
            # The crash was in the making of the error's text, which our own error path now reads
            # without the call that threw: the file is refused with LibTorch's own reason.
            "libtorch-error-report.ts": "TenzBackend: undefined value W1",
        }
        cases = [(path, reasons[os.path.basename(path)]) for path in self.crashers] + [
            (hog, "TenzBackend: the file needs more than 4096 MB of memory in the model checker (TENZ_CHECK_MEMORY_MB)"),
            (endless, "TenzBackend: the model checker stopped the file after 3.00 s (TENZ_CHECK_TIMEOUT_SECONDS): "
                      "loading and testing it took too long"),
        ]
        for server in SERVERS:
            with self.subTest(server=server):
                score = self.playing_score(0.1 * len(cases) + 0.3 + TAIL)
                for i, (path, _) in enumerate(cases):
                    # Over the playing model, then under an id of its own.
                    score.add(0.1 + 0.1 * i, ["/cmd", "/tenz_load", 1, path], ["/cmd", "/tenz_load", 10 + i, path])
                score.add(0.1 + 0.1 * len(cases), ["/cmd", "/tenz_load", 30, self.models["Mistakes"]],
                          ["/cmd", "/tenz_load", 31, self.models["NoMethods"]])
                result = render_nrt(server, score, out_channels=2, env={"TENZ_CHECK_TIMEOUT_SECONDS": "3"}, timeout=180)
                self.assert_played_exactly(result)
                console = result.console
                expected = []
                for path, reason in cases:
                    if isinstance(reason, tuple):
                        found = [r for r in reason if isinstance(r, str) and r in console]
                        found += [m.group(0) for r in reason if not isinstance(r, str) for m in [r.search(console)] if m]
                        reason = found[0] if found else reason[0]
                    expected += refused(path, reason) * 2
                mistakes, nothing = self.models["Mistakes"], self.models["NoMethods"]
                expected += [
                    f"TenzBackend: loading {mistakes}",
                    "TenzBackend: warning: method forward returns float64; its output is converted to float32",
                    "TenzBackend: warning: method wide returns 1 channels, its wide_params say 2",
                    "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out",
                    f"TenzBackend: loaded {mistakes}",
                    f"TenzBackend: loading {nothing}",
                    "TenzBackend: warning: the model has no processing methods (no get_methods and no method with "
                    "<name>_params)",
                    f"TenzBackend: loaded {nothing}",
                ]
                if server == "supernova":
                    expected = [line for line in expected if not line.startswith("TenzBackend: the ")]
                self.assertIsNone(first_missing_on_console(server, console, expected), console)
                # Every crasher was stopped in the checker, never in the server: one reason line per load.
                for path in self.crashers:
                    self.assertTrue(occurs_on_console(server, console, f"ERROR: TenzBackend can't load model {path}\n", 2), console)
                self.assertNotIn("model info", console.lower())

    def test_without_the_checker_files_are_refused_unless_trusted(self):
        mistakes = self.models["Mistakes"]
        for server in SERVERS:
            folder = tempfile.mkdtemp(prefix="tenz-no-checker-", dir=self.tmp)
            shutil.copy(plugin_path(server), folder)
            with self.subTest(server=server, trusted=False):
                score = self.playing_score(0.2 + TAIL)
                score.add(0.1, ["/cmd", "/tenz_load", 2, self.identity])
                result = render_nrt(server, score, out_channels=2, plugin_folder=folder)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertFalse(result.audio[:, 0].any(), "a model played without its check")
                missing = (f"TenzBackend: the model checker {folder}/tenz_checker is missing (No such file or "
                           f"directory); model files are not loaded unchecked ({CHECK_OFF})")
                lines = refused(self.identity, missing) + [f"TenzBackend: loading {self.identity}",
                                                           f"ERROR: TenzBackend can't load model {self.identity}"]
                if server == "scsynth":
                    self.assertIsNone(first_missing_on_console(server, result.console, lines), result.console)
                for line in set(lines):
                    self.assertTrue(occurs_on_console(server, result.console, line + "\n", lines.count(line)), result.console)
            with self.subTest(server=server, trusted=True):
                score = self.playing_score(0.2 + TAIL)
                score.add(0.1, ["/cmd", "/tenz_load", 2, mistakes])
                result = render_nrt(server, score, out_channels=2, plugin_folder=folder,
                                    env={"TENZ_TRUST_MODELS": "1"})
                self.assert_played_exactly(result)
                lines = [f"TenzBackend: loading {mistakes}",
                         "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out",
                         f"TenzBackend: loaded {mistakes}"]
                self.assertIsNone(first_missing_on_console(server, result.console, lines), result.console)


if __name__ == "__main__":
    unittest.main()
