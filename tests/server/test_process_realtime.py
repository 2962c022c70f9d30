#!/usr/bin/python3
"""In real time under JACK's dummy driver, on scsynth and supernova: "/tenz_process" reports its
progress and ends at 1, answers other commands while it runs, can be cancelled, refuses bad
requests with a failure reply, survives a quit in the middle, and runs as a voice of its own beside
a synth playing the same model."""

import os
import tempfile
import time
import unittest

import numpy

from tenzharness import SERVERS, RealTimeServer, compile_synthdefs, fixture_model, read_wav, write_wav

RATE = 48000
SECONDS = 20  # of audio through the heavy model: many slices


def cmd(*args):
    return ["/cmd", *args]


def is_progress(out_buffer):
    return lambda m: m[0] == "/tenz_progress" and m[2] == out_buffer


class ProcessRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="tenz-process-rt-")
        cls.heavy = fixture_model("process", "heavy")
        cls.running = fixture_model("process", "running")
        cls.picky = fixture_model("process", "picky")
        rng = numpy.random.default_rng(3)
        cls.audio = rng.uniform(-0.5, 0.5, (SECONDS * RATE, 1)).astype(numpy.float32)
        cls.in_path = os.path.join(cls.tmp.name, "in.wav")
        write_wav(cls.in_path, cls.audio, RATE)

    def start(self, s, model):
        s.send(cmd("/tenz_load", 1, model))
        s.request_done(["/b_allocRead", 0, self.in_path])
        s.request_done(["/b_alloc", 1, 10, 1])
        s.sync()

    def frames_of(self, s, bufnum):
        return s.request(["/b_query", bufnum], "/b_info", match=lambda m: m[1] == bufnum)[2:4]

    def written(self, s, bufnum, name):
        path = os.path.join(s.workdir, name)
        s.request_done(["/b_write", bufnum, path, "wav", "float"])
        return read_wav(path)[0]

    def test_progress_ends_at_one_and_other_commands_are_answered_meanwhile(self):
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server) as s:
                self.start(s, self.heavy)
                s.send(cmd("/tenz_process", 1, "forward", 0, 1, 2048))
                first = s.wait_reply("/tenz_progress", match=is_progress(1), timeout=30)
                # Answered between two slices, long before the run ends (on a loaded machine a
                # progress reply or two may come first; the end of the run may not).
                s.request_done(["/b_alloc", 7, 64, 1])
                s.sync()
                meanwhile = [m[3] for m in s.take_replies("/tenz_progress") if m[2] == 1]
                self.assertNotIn(1.0, meanwhile, "the run ended before the other commands")
                s.wait_reply("/done", match=lambda m: m[1] == "/tenz_process", timeout=120)
                values = [first[3]] + meanwhile + [m[3] for m in s.take_replies("/tenz_progress") if m[2] == 1]
                self.assertGreater(len(values), 3, values)
                self.assertEqual(values, sorted(values))
                self.assertEqual(values[-1], 1.0)
                self.assertTrue(0 <= values[0] < 1)
                self.assertEqual(self.frames_of(s, 1), [SECONDS * RATE, 1])
                self.assertTrue(numpy.array_equal(self.written(s, 1, "out.wav"), self.audio))
                self.assertEqual(s.quit(), 0)

    def test_cancel_leaves_the_output_buffer_as_it_was(self):
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server) as s:
                self.start(s, self.heavy)
                s.send(cmd("/tenz_process", 1, "forward", 0, 1, 2048))
                s.wait_reply("/tenz_progress", match=is_progress(1), timeout=30)
                s.send(cmd("/tenz_process", "cancel", 1))
                end = s.wait_reply("/tenz_progress", match=lambda m: is_progress(1)(m) and m[3] < 0, timeout=30)
                self.assertEqual(end[3], -2.0)
                s.sync()
                self.assertEqual(self.frames_of(s, 1), [10, 1])
                # Read after the quit: in real time the console's printer says a command's lines a
                # moment later, and the quit prints what it still holds.
                self.assertEqual(s.quit(), 0)
                self.assertIn("TenzBackend: tenz_process: cancelled; buffer 1 left as it was", s.console())

    def test_bad_requests_get_a_failure_reply(self):
        picky_input = numpy.zeros((8192, 1), numpy.float32)
        picky_input[5119, 0] = 1.0
        picky_path = os.path.join(self.tmp.name, "picky-in.wav")
        write_wav(picky_path, picky_input, RATE)
        cases = [
            (cmd("/tenz_process", 9, "forward", 0, 1), "model 9 not found"),
            (cmd("/tenz_process", 1, "forward", 0, 0), "the output buffer 0 is the input buffer"),
            (cmd("/tenz_process", 1, "forward", 0, 5000), "buffer 5000 does not exist"),
            (cmd("/tenz_process", 1, "forward", 3, 1), "input buffer 3 is empty"),
            (cmd("/tenz_process", 1, "forward", 0, 1, 100), "buffer size 100 does not suit method forward"),
            (cmd("/tenz_process", 2, "forward", 2, 1, 1024), "method forward failed at frame 4096"),
        ]
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server) as s:
                self.start(s, self.heavy)
                s.send(cmd("/tenz_load", 2, self.picky))
                s.request_done(["/b_allocRead", 2, picky_path])
                s.sync()
                for message, line in cases:
                    out = message[5]
                    s.send(message)
                    # The run's end: a run that fails halfway may report progress first.
                    reply = s.wait_reply("/tenz_progress", match=lambda m: is_progress(out)(m) and not 0 <= m[3] < 1,
                                         timeout=30)
                    self.assertEqual(reply[3], -1.0, line)
                    # supernova prints from a thread of its own: the line may come after the reply.
                    deadline = time.monotonic() + 10
                    while line not in s.console() and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertIn(line, s.console())
                s.sync()
                self.assertEqual(self.frames_of(s, 1), [10, 1])
                self.assertEqual(s.quit(), 0)

    def test_a_quit_in_the_middle_of_a_run(self):
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server) as s:
                self.start(s, self.heavy)
                s.send(cmd("/tenz_process", 1, "forward", 0, 1, 2048))
                s.wait_reply("/tenz_progress", match=is_progress(1), timeout=30)
                self.assertEqual(s.quit(), 0, s.console())

    def test_a_synth_on_the_same_model_keeps_its_own_state(self):
        # The synth feeds silence to the running sum, the run ones: with a voice each, the synth's
        # sum stays 0 and the run counts 1, 2, 3, ... from the model's saved state.
        source = r"SynthDef(\tenz_silence, { Out.ar(0, TenzUGen.ar(1, 1, 0, 2048, DC.ar(0))) })"
        folder = os.path.join(self.tmp.name, "defs")
        names = compile_synthdefs(source, folder)
        ones_path = os.path.join(self.tmp.name, "ones.wav")
        write_wav(ones_path, numpy.ones((RATE * 2, 1), numpy.float32), RATE)
        for server in SERVERS:
            with self.subTest(server=server), RealTimeServer(server) as s:
                s.load_synthdefs(names, folder)
                s.send(cmd("/tenz_load", 1, self.running))
                s.request_done(["/b_allocRead", 0, ones_path])
                s.sync()
                s.send(["/s_new", "tenz_silence", s.next_node_id(), 0, 1])
                recording = s.start_recording(RATE)
                s.send(cmd("/tenz_process", 1, "forward", 0, 1, 2048))
                s.wait_reply("/done", match=lambda m: m[1] == "/tenz_process", timeout=60)
                heard = recording.wait()
                counted = self.written(s, 1, "counted.wav")[:, 0]
                self.assertTrue(numpy.array_equal(counted, numpy.arange(1, RATE * 2 + 1, dtype=numpy.float32)))
                self.assertFalse(numpy.any(heard), "the run changed the synth's state")
                self.assertEqual(s.quit(), 0)


if __name__ == "__main__":
    unittest.main()
