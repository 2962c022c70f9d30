#!/usr/bin/python3
"""Offline, on scsynth and supernova: TenzUGen, TenzSet and TenzGet in SynthDefs compiled from the
project's own classes. Offline the unit runs its model inline, so an input sample comes out one
model buffer minus one block later; a ratio method decimates and holds; the setting units and
"/tenz_set" change a setting and read it back."""

import os
import struct
import tempfile
import unittest

import numpy

from tenzharness import SERVERS, HarnessError, Score, compile_synthdefs, render_nrt, fixture_model, synthdef_bytes

BLOCK = 64
RATE = 48000
# Time left after the last event, for supernova's console thread to finish printing.
TAIL = 0.5

# Channel 0: the model's answer to an impulse at the synth's first sample; channel 1: that impulse.
# Channel 2: a ratio method over the input bus, channel 3: the input itself.
SYNTHDEFS = r"""[
    SynthDef(\tenz_impulse, { |id = 0, size = 2048|
        var impulse = Impulse.ar(0);
        Out.ar(0, [TenzUGen.ar(1, id, 0, size, impulse), impulse])
    }),
    SynthDef(\tenz_ratio, { |id = 0|
        var in = In.ar(NumOutputBuses.ir);
        Out.ar(0, [TenzUGen.ar(1, id, 0, 64, in), in])
    }),
    SynthDef(\tenz_get, { |id = 0| Out.ar(0, K2A.ar([TenzGet.kr(id, 0), TenzGet.kr(id, 1)])) }),
    SynthDef(\tenz_set, { |id = 0, gain = 0, mode = 0| TenzSet.kr(id, 0, gain); TenzSet.kr(id, 1, mode) })
]"""


def hand_built_synthdef(name, model_id, value):
    """A SynthDef file written here, not by our language class: one TenzUGen on model `model_id`,
    method 0, size 64, whose audio input is the constant `value` (a scalar input, as any client
    may build), written to bus 0."""
    def pstring(text):
        return bytes([len(text)]) + text.encode()

    def ugen(class_name, rate, inputs, outputs):
        data = pstring(class_name) + struct.pack(">biih", rate, len(inputs), len(outputs), 0)
        data += b"".join(struct.pack(">ii", unit, index) for unit, index in inputs)
        return data + b"".join(struct.pack(">b", r) for r in outputs)

    constants = [float(model_id), 0.0, 64.0, value]
    body = pstring(name) + struct.pack(">i", len(constants)) + struct.pack(">%df" % len(constants), *constants)
    body += struct.pack(">ii", 0, 0)  # no parameters, no parameter names
    body += struct.pack(">i", 2)
    # Inputs (-1, k) are constant k; (0, 0) is the first unit's first output. Rate 2 is audio.
    body += ugen("TenzUGen", 2, [(-1, 0), (-1, 1), (-1, 2), (-1, 3)], [2])
    body += ugen("Out", 2, [(-1, 1), (0, 0)], [])
    body += struct.pack(">h", 0)
    return b"SCgf" + struct.pack(">ih", 2, 1) + body


def model(tmp, class_name):
    return fixture_model("units", class_name.lower(), os.path.join(tmp, class_name.lower() + ".ts"))


class UnitsOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tenz-units-")
        compile_synthdefs(SYNTHDEFS, cls.tmp)

    def defs(self, *names):
        return [["/d_recv", synthdef_bytes(name, self.tmp)] for name in names]

    def test_impulse_comes_out_one_buffer_minus_one_block_late(self):
        echo = model(self.tmp, "Echo")
        for server in SERVERS:
            for size, latency in [(2048, 1984), (64, 0)]:
                with self.subTest(server=server, size=size):
                    score = Score(0.25 + TAIL)
                    score.add(0.0, *self.defs("tenz_impulse"), ["/cmd", "/tenz_load", 1, echo],
                              ["/s_new", "tenz_impulse", 1000, 0, 1, "id", 1, "size", size])
                    result = render_nrt(server, score, out_channels=2, block=BLOCK)
                    self.assertEqual(result.returncode, 0, result.describe())
                    answer, reference = result.audio[:, 0], result.audio[:, 1]
                    self.assertEqual(list(numpy.flatnonzero(reference)), [0], result.describe())
                    # Exactly one sample, the impulse itself, and nothing before it.
                    self.assertEqual(list(numpy.flatnonzero(answer)), [latency], result.describe())
                    self.assertEqual(answer[latency], 1.0)

    def test_ratio_method_keeps_every_fourth_sample_and_holds_it(self):
        quarter = model(self.tmp, "Quarter")
        frames = 4096
        ramp = (numpy.arange(frames, dtype=numpy.float32) + 1) / frames
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(frames / RATE + TAIL)
                score.add(0.0, *self.defs("tenz_ratio"), ["/cmd", "/tenz_load", 2, quarter],
                          ["/s_new", "tenz_ratio", 1000, 0, 1, "id", 2])
                result = render_nrt(server, score, out_channels=2, in_audio=ramp, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                answer, heard = result.audio[:frames, 0], result.audio[:frames, 1]
                # Buffer size 64 equals the block: no latency. Of each group of four input samples
                # the last is kept and repeated four times.
                start = int(numpy.flatnonzero(heard)[0])
                usable = (frames - start) // 4 * 4 - 64
                expected = numpy.repeat(heard[start + 3 : start + usable : 4], 4)
                numpy.testing.assert_array_equal(answer[start : start + usable], expected)
                self.assertFalse(numpy.array_equal(answer[start : start + usable], heard[start : start + usable]))

    def test_setting_units_and_the_set_command_change_and_read_a_setting(self):
        dial = model(self.tmp, "Dial")
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.75 + TAIL)
                score.add(0.0, *self.defs("tenz_get", "tenz_set"), ["/cmd", "/tenz_load", 3, dial],
                          ["/s_new", "tenz_get", 1000, 0, 1, "id", 3])
                score.add(0.25, ["/cmd", "/tenz_set", 3, 0, "0.5"])
                # Ahead of the reader, so that both settings are written before they are read.
                score.add(0.5, ["/s_new", "tenz_set", 1001, 0, 1, "id", 3, "gain", 0.75, "mode", 4.0])
                result = render_nrt(server, score, out_channels=2, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                gain, mode = result.audio[:, 0], result.audio[:, 1]
                for start, end, expected_gain, expected_mode in [
                    (0.0, 0.24, 0.25, 1.0),  # the model's own values
                    (0.26, 0.49, 0.5, 1.0),  # after "/tenz_set"
                    (0.51, 0.75, 0.75, 4.0),  # TenzSet: "0.75" and "4" through the setters
                ]:
                    span = slice(int(start * RATE), int(end * RATE))
                    numpy.testing.assert_array_equal(gain[span], numpy.float32(expected_gain), result.describe())
                    numpy.testing.assert_array_equal(mode[span], numpy.float32(expected_mode), result.describe())
                self.assertNotIn("can't", result.console)


class UnitClasses(unittest.TestCase):
    """The language side refuses what the server could not run, as SuperCollider's own UGens do."""

    def test_inputs_must_be_audio_rate_and_outputs_an_integer(self):
        with tempfile.TemporaryDirectory() as tmp:
            for source, message in [
                (r"SynthDef(\tenz_bad, { Out.ar(0, TenzUGen.ar(1, 0, 0, 64, SinOsc.kr(1))) })", "is not audio rate"),
                (r"SynthDef(\tenz_bad, { Out.ar(0, TenzUGen.ar(1.5, 0, 0, 64, SinOsc.ar(1))) })",
                 "numOutputs must be an Integer"),
                (r"SynthDef(\tenz_bad, { Out.ar(0, TenzUGen.ar(0, 0, 0, 64, SinOsc.ar(1))) })",
                 "wrong number of channels"),
            ]:
                with self.subTest(source=source):
                    with self.assertRaises(HarnessError) as caught:
                        compile_synthdefs(source, tmp)
                    self.assertIn(message, str(caught.exception))

    def test_arrays_among_the_inputs_are_channels_of_one_unit(self):
        with tempfile.TemporaryDirectory() as tmp:
            source = r"SynthDef(\tenz_two, { Out.ar(0, TenzUGen.ar(2, 0, 1, 64, [SinOsc.ar(1), Saw.ar(2)])) })"
            compile_synthdefs(source, tmp)
            data = synthdef_bytes("tenz_two", tmp)
            self.assertEqual(data.count(b"TenzUGen"), 1)


    def test_constant_audio_input_of_a_hand_built_definition_is_held_over_the_block(self):
        echo = model(tempfile.mkdtemp(prefix="tenz-units-"), "Echo")
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.1 + TAIL)
                score.add(0.0, ["/d_recv", hand_built_synthdef("tenz_constant", 1, 0.5)],
                          ["/cmd", "/tenz_load", 1, echo], ["/s_new", "tenz_constant", 1000, 0, 1])
                result = render_nrt(server, score, out_channels=1, block=BLOCK)
                self.assertEqual(result.returncode, 0, result.describe())
                # Inline at the block size: no latency, and the value itself in every sample.
                numpy.testing.assert_array_equal(result.audio[:, 0], numpy.full(result.frames, 0.5, numpy.float32))

    def test_model_id_of_a_hand_built_definition_that_is_no_id_disables_the_unit(self):
        echo = model(tempfile.mkdtemp(prefix="tenz-units-"), "Echo")
        for server in SERVERS:
            for model_id, text in [(float("nan"), "nan"), (-1e10, "-1e+10"), (65536.0, "65536")]:
                with self.subTest(server=server, model_id=text):
                    score = Score(0.1 + TAIL)
                    score.add(0.0, ["/d_recv", hand_built_synthdef("tenz_bad_id", model_id, 0.5)],
                              ["/cmd", "/tenz_load", 0, echo], ["/s_new", "tenz_bad_id", 1000, 0, 1])
                    result = render_nrt(server, score, out_channels=1, block=BLOCK)
                    self.assertEqual(result.returncode, 0, result.describe())
                    # Not model 0, which the id would otherwise have reached: silence, and one line.
                    self.assertFalse(result.audio.any(), result.describe())
                    # supernova's console thread may shift characters of a line under load: the exact
                    # line is checked where the console is exact.
                    if server == "scsynth":
                        self.assertIn("TenzBackend: model id %s is not an id from 0 to 65535; disabling" % text,
                                      result.console.splitlines(), result.describe())

if __name__ == "__main__":
    unittest.main()
