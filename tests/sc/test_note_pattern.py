"""A pattern of new notes on one model, threaded at 512 and inline at the model's smallest buffer,
on a server booted from sclang: a note's first input sample comes out at the unit's exact latency,
and its first buffer unchanged (a note whose first buffer was dropped or came late starts a buffer
late, or not at all), for all but the odd note a loaded machine's late worker costs it. A later buffer that a loaded machine's worker misses is the
dropped-buffer tests' concern, not this one's.

Inline is at the block (a gain model), where a note's first buffer is due in the block its synth
starts, within half a block (the unit's waits for its prepare and its first buffer together): the
size at which making or warming anything at the note shows (at 256 the first buffer comes four
blocks later, and such a fault hid).

    test_note_pattern.py SERVER [NOTES]     (CI plays 30 notes at 20 a second)
"""

import os
import sys
import unittest

from tenzharness import plugin_dir

from note_pattern import INLINE, THREADED, play, summary


class NotePattern(unittest.TestCase):
    def test_every_note_keeps_its_first_buffer(self):
        server = sys.argv[1]
        notes = int(sys.argv[2]) if len(sys.argv) > 2 else 30
        # No wait for late workers here: a note that loses its first buffer must show it.
        result, figures = play(server, plugin_dir(server), notes, 20, [THREADED, INLINE])
        self.assertEqual(result.problems(), "", result.describe())
        for size in (THREADED, INLINE):
            with self.subTest(size=size):
                self.assertIn(size, figures, result.output)
                figure = figures[size]
                # The language's own figure for the latency agrees with the one checked here.
                self.assertEqual(figure["said_latency"], figure["latency"])
                records = figure["records"]
                # Notes a late language sent close together sound as one stretch; most stay apart.
                self.assertGreaterEqual(len(records), notes // 2, result.output)
                # A note that must make or warm anything for its first buffer loses it, and so does
                # nearly every note (28 of 30); a worker a loaded machine keeps waiting past the
                # half block of a note's first boundary loses one now and then (bench/note_pattern.py counts those, up to 4
                # in 100 here). On supernova with two cores the inline worker shares them with the
                # audio thread (pinned to the first), a helper DSP thread that spins through every
                # block, the language and JACK: there 0 to 14 of 30 went in runs of this test, with
                # one DSP thread as with two, so it may lose half. With more cores a fifth.
                lost = [r for r in records if not r["first"]]
                two_cores = len(os.sched_getaffinity(0)) <= 2
                allowed = notes // 2 if server == "supernova" and size == INLINE and two_cores else notes // 5
                self.assertLessEqual(len(lost), allowed,
                                     f"{summary(figure)[0]} of {len(records)} notes kept their first buffer: {lost}")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
