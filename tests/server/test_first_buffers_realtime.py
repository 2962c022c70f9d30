#!/usr/bin/python3
"""Real time on JACK's dummy driver, on scsynth and supernova: notes started one after another on
one model each hear their first buffer. Every note writes the model's answer to an impulse at its
start and the impulse itself to two private buses, recorded together; each impulse must come back
at exactly the unit's latency, none lost to a first buffer that was not ready.

Threaded notes keep real time as they do for users (no wait policy: the worker of a late buffer is
not waited for), so a note whose first buffer waited for a warm-up would play silence. Inline notes
wait at most a quarter of a block for their worker, which a worker at nice 5 beside the audio
thread spinning for it misses on a busy 2-core machine whatever the note does; they are given the
wait policy's 50 ms here, so that what they show is that their first buffer is there at B - b.
TENZ_NOTES=N plays N notes instead of the short form's 20 (20 a second)."""

import os
import time
import unittest

import numpy

from tenzharness import SERVERS, JackDummy, RealTimeServer, compile_synthdefs, fixture_model

BUS = 20
BLOCK = 64
RATE = 48000
NOTES = int(os.environ.get("TENZ_NOTES", "20"))
SPACING = 0.05

SYNTHDEF = r"""SynthDef(\tenz_note, { |id = 0, size = 512, out = 0|
    var impulse = Impulse.ar(0);
    Line.kr(0, 0, 0.15, doneAction: 2);
    Out.ar(out, [TenzUGen.ar(1, id, 0, size, impulse), impulse])
})"""


def missing_answers(audio, latency):
    """The note starts (sample indices) whose impulse did not come back at `latency`, and the
    number of notes heard."""
    answer, reference = audio[:, 0], audio[:, 1]
    starts = numpy.flatnonzero(reference)
    lost = [int(s) for s in starts if s + latency >= len(answer) or answer[s + latency] != 1.0]
    return lost, len(starts)


def play_notes(server, jack, model, size, notes, env=None):
    """Plays `notes` notes 50 ms apart on one loaded model; returns the recording (answers, note
    starts) and the console."""
    with RealTimeServer(server, jack=jack, block=BLOCK, env=env) as running:
        path = fixture_model("units", model, os.path.join(running.workdir, model + ".ts"))
        running.load_synthdefs(compile_synthdefs(SYNTHDEF, running.workdir), running.workdir)
        running.send(["/cmd", "/tenz_load", 1, path])
        running.sync()
        frames = int((notes * SPACING + 0.5) * RATE)
        recording = running.start_recording(frames=frames, bus=BUS, channels=2)
        running.sync()
        for _ in range(notes):
            running.send(["/s_new", "tenz_note", running.next_node_id(), 0, 1, "id", 1, "size", size, "out", BUS])
            time.sleep(SPACING)
        audio = recording.wait()
        console = running.console()
        running.quit()
    return audio, console


class FirstBuffersRealTime(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)

    def check(self, model, size, latency, env=None):
        for server in SERVERS:
            with self.subTest(server=server):
                audio, console = play_notes(server, self.jack, model, size, NOTES, env)
                lost, heard = missing_answers(audio, latency)
                # The recorder may start a block late and miss no note: every note is heard.
                self.assertEqual(heard, NOTES, console)
                self.assertEqual(lost, [], console)
                self.assertNotIn("slower than its buffer", console)

    def test_threaded_notes_hear_their_first_buffer(self):
        self.check("echo", 512, 2 * 512 - BLOCK)

    def test_inline_notes_at_the_smallest_buffer_hear_their_first_buffer(self):
        # Wide's smallest buffer is 256: inline there the answer comes 256 - 64 samples later.
        self.check("wide", -1, 256 - BLOCK, {"TENZ_THREAD_POLICY": "wait_ms=50"})


if __name__ == "__main__":
    unittest.main()
