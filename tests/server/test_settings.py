#!/usr/bin/python3
"""Offline, on scsynth and supernova: TenzSet, TenzGet and "/tenz_set" in a synth with the unit
whose model they set. Offline the units call the model in their own block, so every value shows
from the block it was written in: TenzSet ahead of an inline TenzUGen (buffer = block) decides
that block's output, and a "/tenz_set" of the same setting is overwritten at the next block.
Booleans take any number above 0 as true; a setter with two parameters takes two values; a unit
whose setting a reload removes says so once and plays again when it comes back; ids that are no
ids disable the unit with one line. Each value reaches its setter as written (double precision
from text, a TenzSet's float exactly) or is refused in one line naming the setting, the value and
why; NaN and infinities never reach a model."""

import os
import tempfile
import unittest

import numpy

from tenzharness import SERVERS, Score, compile_synthdefs, render_nrt, fixture_model, occurs_on_console, synthdef_bytes

RATE = 48000
BLOCK = 64
TAIL = 0.5
# The mixer's settings by index.
LEVEL, PAN, ON, RANGE = 0, 1, 2, 3

SYNTHDEFS = r"""[
    SynthDef(\mix_play, { |id = 0, level = 0.5, on = 1|
        TenzSet.kr(id, 0, level);
        TenzSet.kr(id, 2, on);
        Out.ar(0, [TenzUGen.ar(1, id, 0, 64, DC.ar(1)), K2A.ar(TenzGet.kr(id, 0)), K2A.ar(TenzGet.kr(id, 3))])
    }),
    SynthDef(\mix_pan, { |id = 0, pan = 0.25, out = 0|
        TenzSet.kr(id, 1, pan);
        Out.ar(out, K2A.ar(TenzGet.kr(id, 1)))
    }),
    SynthDef(\no_ids, { |id = 0, index = 0, out = 0| Out.ar(out, K2A.ar(TenzGet.kr(id, index))) }),
    SynthDef(\typed_read, { |id = 0|
        Out.ar(0, K2A.ar([TenzGet.kr(id, 0), TenzGet.kr(id, 1), TenzGet.kr(id, 2), TenzGet.kr(id, 3), TenzGet.kr(id, 4),
            TenzGet.kr(id, 5)]))
    }),
    SynthDef(\typed_write, { |id = 0, index = 0, value = 0| TenzSet.kr(id, index, value) })
]"""
# The typed model's settings by index.
T_LEVEL, T_EXACT, T_TINY, T_STEPS, T_LABEL, T_PAIR = range(6)

# Each value sent to the typed model: the value reaches its setter as written, or the exact line
# that refuses it (the setting named, the value and why), and how often that line appears.
VALUE_CASES = [
    ([T_LEVEL, "nan"], "\"nan\" is not a finite number", 2),
    ([T_LEVEL, float("nan")], None, 0),  # the same line as the text: counted above
    ([T_LEVEL, "inf"], "\"inf\" is not a finite number", 1),
    ([T_LEVEL, "1e999"], "\"1e999\" is not a finite number", 1),
    ([T_LEVEL, "0.5x"], "\"0.5x\" is not a number", 1),
    ([T_STEPS, "7.9"], "\"7.9\" is not a whole number", 1),
    ([T_STEPS, 3, 4], "setter for attribute steps takes 1 argument, got 2", 1),
    ([T_PAIR, 1, 2, 3], "setter for attribute pair takes 2 arguments, got 3", 1),
    ([T_PAIR, 1], "setter for attribute pair takes 2 arguments, got 1", 1),
    # Accepted: read back below.
    ([T_STEPS, 5], None, 0),
    ([T_STEPS, "6.0"], None, 0),
    ([T_LABEL, "8bit"], None, 0),
    ([T_EXACT, "0.123456789"], None, 0),
    ([T_PAIR, "0.25", 0.5], None, 0),
]
NAMES = ["level", "exact", "tiny", "steps", "label", "pair"]


# K2A ramps over the block after a change, and the servers may start a timed change a block apart.
MARGIN = 0.005


def spans(audio, expected):
    """Asserts each (start, end, value) span of `audio`, but for MARGIN at both ends, holds exactly
    `value`."""
    for start, end, value in expected:
        part = audio[int((start + MARGIN) * RATE) : int((end - MARGIN) * RATE)]
        numpy.testing.assert_array_equal(part, numpy.float32(value), f"{start}-{end} s")


class SettingsOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tenz-settings-")
        compile_synthdefs(SYNTHDEFS, cls.tmp)
        cls.mixer = fixture_model("units", "mixer", os.path.join(cls.tmp, "mixer.ts"))
        cls.moved = fixture_model("units", "mixer_moved", os.path.join(cls.tmp, "mixer_moved.ts"))

    def defs(self, *names):
        return [["/d_recv", synthdef_bytes(name, self.tmp)] for name in names]

    def test_each_value_shows_from_the_block_it_was_written_in(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.6 + TAIL)
                score.add(0.0, *self.defs("mix_play"), ["/cmd", "/tenz_load", 5, self.mixer],
                          ["/s_new", "mix_play", 1000, 0, 1, "id", 5, "level", 0.25])
                score.add(0.1, ["/n_set", 1000, "level", 0.75])
                # Overwritten by the playing TenzSet at the next block.
                score.add(0.2, ["/cmd", "/tenz_set", 5, LEVEL, "0.9"])
                score.add(0.3, ["/n_set", 1000, "on", 0.0001], ["/cmd", "/tenz_set", 5, RANGE, 0.25, 0.75])
                score.add(0.4, ["/n_set", 1000, "on", 0])
                score.add(0.5, ["/n_set", 1000, "on", 0.5], ["/cmd", "/tenz_set", 5, RANGE, "-1", 2])
                result = render_nrt(server, score, out_channels=3, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                out, level, width = result.audio[:, 0], result.audio[:, 1], result.audio[:, 2]
                spans(out, [(0.0, 0.1, 0.25), (0.1, 0.3, 0.75), (0.3, 0.4, 0.75), (0.4, 0.5, 0.0), (0.5, 0.6, 0.75)])
                spans(level, [(0.0, 0.1, 0.25), (0.1, 0.6, 0.75)])
                spans(width, [(0.0, 0.3, 1.0), (0.3, 0.5, 0.5), (0.5, 0.6, 3.0)])
                self.assertNotIn("can't", result.console)

    def test_a_unit_whose_setting_a_reload_removes_says_so_once_and_plays_when_it_is_back(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.3 + TAIL)
                score.add(0.0, *self.defs("mix_pan"), ["/cmd", "/tenz_load", 6, self.mixer],
                          ["/s_new", "mix_pan", 1000, 0, 1, "id", 6, "pan", 0.25])
                score.add(0.1, ["/cmd", "/tenz_load", 6, self.moved])
                score.add(0.2, ["/cmd", "/tenz_load", 6, self.mixer])
                result = render_nrt(server, score, out_channels=1, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                spans(result.audio[:, 0], [(0.0, 0.1, 0.25), (0.1, 0.2, 0.0), (0.2, 0.3, 0.25)])
                for unit, then in [("TenzSet", "quiet"), ("TenzGet", "outputs 0")]:
                    line = (f"TenzBackend: {unit}: model 6 has no setting pan since its reload; {then} until a "
                            "reload brings it back")
                    self.assertTrue(occurs_on_console(server, result.console, line + "\n", 1), result.console)

    def test_ids_and_indices_that_are_none_disable_the_unit_with_one_line(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.1 + TAIL)
                # The language refuses these; a client that sends them as controls does not.
                score.add(0.0, *self.defs("no_ids"), ["/cmd", "/tenz_load", 0, self.mixer],
                          *[["/s_new", "no_ids", 1000 + k, 1, 1, "id", model, "index", index, "out", k]
                            for k, (model, index) in enumerate([(float("nan"), 0), (-1e10, 0), (0, -1)])])
                result = render_nrt(server, score, out_channels=3, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertFalse(result.audio.any(), result.describe())
                lines = result.console.splitlines()
                ids = [line for line in lines if line.endswith("is not an id from 0 to 65535; disabling")]
                self.assertEqual(len(ids), 2, result.console)
                self.assertIn("TenzBackend: model id -1e+10 is not an id from 0 to 65535; disabling", ids)
                self.assertTrue(occurs_on_console(
                    server, result.console, "TenzBackend: setting index -1 is not an index from 0 to 65535; disabling\n",
                    1), result.console)


    def test_each_value_reaches_the_setter_as_written_or_is_refused_in_one_line(self):
        typed = fixture_model("units", "typed", os.path.join(self.tmp, "typed.ts"))
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.4 + TAIL)
                score.add(0.0, *self.defs("typed_read", "typed_write"), ["/cmd", "/tenz_load", 3, typed])
                score.add(0.05, *[["/cmd", "/tenz_set", 3, *values] for values, _, _ in VALUE_CASES])
                # TenzSet: NaN and infinity never reach the setter; 1e-7 arrives as the float it is.
                score.add(0.1, ["/s_new", "typed_write", 1000, 0, 1, "id", 3, "index", T_LEVEL, "value", float("nan")],
                          ["/s_new", "typed_write", 1001, 0, 1, "id", 3, "index", T_TINY, "value", 1e-7])
                score.add(0.2, ["/n_set", 1000, "value", float("inf")])
                score.add(0.3, ["/s_new", "typed_read", 1002, 0, 1, "id", 3])
                result = render_nrt(server, score, out_channels=6, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                read = result.audio[int(0.35 * RATE)]
                # level kept its default through every NaN and infinity; 1e-7 * 1e7 in float32 is 1.
                numpy.testing.assert_array_equal(read, numpy.float32([0.25, 1, 1, 6, 4, 0.75]), result.describe())
                lines = result.console.splitlines()
                for values, reason, times in VALUE_CASES:
                    if reason:
                        line = f"TenzBackend: can't set attribute {NAMES[values[0]]}: {reason}"
                        if server == "scsynth":
                            self.assertEqual(lines.count(line), times, result.describe())
                        self.assertTrue(occurs_on_console(server, result.console, line + "\n", times), result.describe())
                refusals = [line for line in lines if line.startswith("TenzBackend: can't set attribute ")]
                if server == "scsynth":
                    self.assertEqual(len(refusals), sum(times for _, _, times in VALUE_CASES) + 1 + (
                        len([line for line in refusals if line.endswith(" more times")])), result.describe())
                # The unit's refusal: one line naming the setting, the value and why, then counts.
                first = "TenzBackend: can't set attribute level: TenzSet's value nan is not a finite number"
                self.assertTrue(occurs_on_console(server, result.console, first + "\n", 1), result.describe())


if __name__ == "__main__":
    unittest.main()
