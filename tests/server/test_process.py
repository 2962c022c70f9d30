#!/usr/bin/python3
"""Offline, on scsynth and supernova: "/tenz_process" runs a method over a whole buffer and the
result equals a render of the same method at the same buffer size, shifted back by the render's
latency, sample for sample; bad requests leave the output buffer as it was and the server goes on.

The render's unit and the run use two loads of the same file (ids 1 and 2), so a model that keeps
state starts from its saved state in both."""

import os
import tempfile
import unittest

import numpy

from tenzharness import SERVERS, Score, compile_synthdefs, fixture_model, read_wav, render_nrt, synthdef_bytes, write_wav

RATE = 48000
BLOCK = 64
TAIL = 0.5
FRAMES = 5000  # not a multiple of any buffer size below: the last chunk is padded

SYNTHDEFS = r"""[
    SynthDef(\tenz_1_1, { |id = 2, method = 0, size = 2048|
        var in = In.ar(NumOutputBuses.ir, 1);
        Out.ar(0, [TenzUGen.ar(1, id, method, size, in), in])
    }),
    SynthDef(\tenz_2_2, { |id = 2, method = 0, size = 2048|
        var in = In.ar(NumOutputBuses.ir, 2);
        Out.ar(0, TenzUGen.ar(2, id, method, size, in) ++ in)
    }),
    SynthDef(\tenz_1_2, { |id = 2, method = 0, size = 2048|
        var in = In.ar(NumOutputBuses.ir, 1);
        Out.ar(0, TenzUGen.ar(2, id, method, size, in) ++ [in])
    })
]"""

# model, method, its index, input and output channels, buffer size
CASES = [
    ("shape", "forward", 0, 1, 1, 2048),
    ("shape", "pair", 1, 2, 2, 512),
    ("shape", "coarse", 2, 1, 1, 256),
    ("running", "forward", 0, 1, 1, 2048),
    ("running", "spread", 1, 1, 2, 1024),
]


def signal(frames, channels, seed):
    rng = numpy.random.default_rng(seed)
    return (rng.uniform(-0.8, 0.8, (frames, channels))).astype(numpy.float32)


def cmd(*args):
    return ["/cmd", *args]


class ProcessOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tenz-process-")
        compile_synthdefs(SYNTHDEFS, cls.tmp.name)
        cls.models = {name: fixture_model("process", name) for name in ("shape", "running", "picky")}

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_run_equals_the_render_shifted_by_its_latency(self):
        for model, method, index, in_dim, out_dim, size in CASES:
            audio = signal(FRAMES, in_dim, seed=size + in_dim)
            in_path = self.path(f"in-{model}-{method}.wav")
            write_wav(in_path, audio, RATE)
            latency = size - BLOCK
            for server in SERVERS:
                with self.subTest(server=server, model=model, method=method):
                    out_path = self.path(f"out-{server}-{model}-{method}.wav")
                    score = Score((FRAMES + latency) / RATE + TAIL)
                    score.add(
                        0.0,
                        ["/d_recv", synthdef_bytes(f"tenz_{in_dim}_{out_dim}", self.tmp.name)],
                        cmd("/tenz_load", 1, self.models[model]),
                        cmd("/tenz_load", 2, self.models[model]),
                        ["/b_allocRead", 0, in_path],
                        cmd("/tenz_process", 1, method, 0, 1, size),
                        ["/s_new", f"tenz_{in_dim}_{out_dim}", 1000, 0, 1, "id", 2, "method", index, "size", size],
                    )
                    # supernova renders on while a command's stages run: write the buffer later.
                    score.add(0.2, ["/b_write", 1, out_path, "wav", "float"])
                    padded = numpy.vstack([audio, numpy.zeros((latency + RATE, in_dim), numpy.float32)])
                    result = render_nrt(server, score, out_channels=out_dim + in_dim, in_audio=padded, block=BLOCK)
                    self.assertEqual(result.returncode, 0, result.describe())
                    heard = result.audio[:FRAMES, out_dim:]
                    self.assertTrue(numpy.array_equal(heard, audio), "the render's input is not the buffer's")
                    processed, rate = read_wav(out_path)
                    self.assertEqual(rate, RATE)
                    self.assertEqual(processed.shape, (FRAMES, out_dim))
                    rendered = result.audio[latency : latency + FRAMES, :out_dim]
                    self.assertTrue(numpy.any(rendered != 0))
                    diff = numpy.flatnonzero(numpy.any(processed != rendered, axis=1))
                    self.assertEqual(list(diff[:5]), [], f"first frames that differ, of {len(diff)}")

    def test_bad_requests_leave_the_output_buffer_and_the_server_goes_on(self):
        audio = signal(FRAMES, 1, seed=1)
        audio[3071, 0] = 1.0  # picky sees every 256th sample and raises on the second buffer of 2048
        in_path, kept_path = self.path("bad-in.wav"), self.path("kept.wav")
        kept = signal(100, 1, seed=2)
        write_wav(in_path, audio, RATE)
        write_wav(kept_path, kept, RATE)
        cases = [
            (cmd("/tenz_process", 9, "forward", 0, 1), "TenzBackend: tenz_process: model 9 not found"),
            (cmd("/tenz_process", 1, "nope", 0, 1), "TenzBackend: tenz_process: model 1 has no method nope"),
            (cmd("/tenz_process", 1, "forward", 5000, 1),
             "TenzBackend: tenz_process: buffer 5000 does not exist (the server has 1024)"),
            (cmd("/tenz_process", 1, "forward", 3, 1), "TenzBackend: tenz_process: input buffer 3 is empty"),
            (cmd("/tenz_process", 1, "pair", 0, 1),
             "TenzBackend: tenz_process: input buffer 0 has 1 channels, method pair takes 2"),
            (cmd("/tenz_process", 1, "forward", 0, 0),
             "TenzBackend: tenz_process: the output buffer 0 is the input buffer; give another"),
            (cmd("/tenz_process", 1, "forward", 0, 1, 1000),
             "TenzBackend: tenz_process: buffer size 1000 does not suit method forward: it takes a power of two "
             "from 4 to 1073741824"),
            (cmd("/tenz_process", 2, "forward", 0, 1, 128),
             "TenzBackend: tenz_process: buffer size 128 does not suit method forward: it takes a power of two "
             "from 256 to 1073741824"),
            (cmd("/tenz_process", 2, "forward", 0, 1, 2048),
             "TenzBackend: tenz_process: method forward failed at frame 2048; buffer 1 left as it was"),
            (cmd("/tenz_process", 1, 0, 0, 1),
             "Error: tenz_process needs a model id, a method name, an input and an output buffer"),
        ]
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.6 + TAIL)
                score.add(0.0, cmd("/tenz_load", 1, self.models["shape"]), cmd("/tenz_load", 2, self.models["picky"]),
                          ["/b_allocRead", 0, in_path], ["/b_allocRead", 1, kept_path])
                time = 0.01
                for message, _ in cases:
                    score.add(time, message)
                    time += 0.01
                good_path = self.path(f"good-{server}.wav")
                score.add(time, ["/b_write", 1, self.path(f"kept-{server}.wav"), "wav", "float"],
                          cmd("/tenz_process", 1, "forward", 0, 4))
                score.add(time + 0.2, ["/b_write", 4, good_path, "wav", "float"])
                result = render_nrt(server, score, out_channels=1)
                self.assertEqual(result.returncode, 0, result.describe())
                lines = result.console.splitlines()
                for _, line in cases:
                    self.assertIn(line, lines, result.describe())
                self.assertIn("sample above 0.9", result.console)
                after, _ = read_wav(self.path(f"kept-{server}.wav"))
                self.assertTrue(numpy.array_equal(after, kept), "a refused run changed the output buffer")
                good, _ = read_wav(good_path)
                numpy.testing.assert_allclose(good[:, 0], numpy.tanh(3.0 * audio[:, 0]), atol=1e-6)


if __name__ == "__main__":
    unittest.main()
