#!/usr/bin/python3
"""The console matching of the server tests, on consoles supernova printed under load (two threads'
characters interleaved) and on faults it must still see. No server runs here."""

import unittest

from tenzharness import first_missing_in_order, first_missing_on_console, occurs_on_console

REPORT = [
    "- idx: 0",
    "  modelPath: /m/gain.ts",
    "  minBufferSize: 1",
    "  methods:",
    "    - name: forward",
    "      inDim: 1",
    "      inRatio: 1",
    "      outDim: 1",
    "      outRatio: 1",
    "  settings:",
    "    - gain",
    "    - mode",
    "",
]
ERROR = "Error: tenz_load needs a path to a .ts file"

# Seen under `taskset -c 0,1` beside a busy loop: a progress line's leading spaces inside the
# report, the rest of it at the end of a later line...
SPACES_MOVED = (
    "- idx: 0\n  modelPath: /m/gain.ts\n  minBufferSize:  1 \n  methods:\n    - name: forward\n      inDim: 1\n"
    "      inRatio: 1\n      outDim: 1\n      outRatio: 1Next OSC bundle: 0.149999999\n\n  settings:\n"
    "    - gain\n    - mode\n\nError: tenz_load needs a path to a .ts file\n"
)
# ...and the report's own "1" inside the progress line's digits.
DIGIT_MOVED = (
    "- idx: 0\n  modelPath: /m/gain.ts\n  minBufferSize:   Next OSC bundle: 0.1499999919\n\n  methods:\n"
    "    - name: forward\n      inDim: 1\n      inRatio: 1\n      outDim: 1\n      outRatio: 1\n  settings:\n"
    "    - gain\n    - mode\n\nError: tenz_load needs a path to a .ts file\n"
)
WHOLE = "\n".join(REPORT) + "\n" + ERROR + "\n"


class SupernovaConsole(unittest.TestCase):
    def test_interleaved_consoles_hold_the_report_and_the_message_in_order(self):
        for name, console in (("spaces moved", SPACES_MOVED), ("digit moved", DIGIT_MOVED), ("whole", WHOLE)):
            with self.subTest(name):
                self.assertIsNone(first_missing_on_console("supernova", console, REPORT))
                self.assertIsNone(first_missing_on_console("supernova", console, [ERROR]))

    def test_whole_lines_are_what_scsynth_needs_and_what_supernova_cannot_give(self):
        self.assertIsNone(first_missing_on_console("scsynth", WHOLE, REPORT))
        self.assertEqual(first_missing_on_console("scsynth", SPACES_MOVED, REPORT), "  minBufferSize: 1")
        self.assertEqual(first_missing_on_console("scsynth", DIGIT_MOVED, REPORT), "  minBufferSize: 1")

    def test_faults_in_the_report_are_still_seen(self):
        wanting_512 = [line.replace("minBufferSize: 1", "minBufferSize: 512") for line in REPORT]
        cases = [
            ("a line missing", WHOLE.replace("  settings:\n", ""), REPORT, "  settings:"),
            ("two lines swapped", WHOLE.replace("    - gain\n    - mode\n", "    - mode\n    - gain\n"), REPORT,
             "    - mode"),
            ("another value", WHOLE, wanting_512, "  minBufferSize: 512"),
            ("the report cut short", WHOLE[: WHOLE.index("      outDim")], REPORT, "      outDim: 1"),
            ("no report", ERROR + "\n", REPORT, "- idx: 0"),
        ]
        for name, console, expected, missing in cases:
            with self.subTest(name):
                self.assertEqual(first_missing_in_order(console, expected), missing)

    def test_characters_spread_over_more_than_a_few_lines_do_not_count_as_a_line(self):
        # Each character of the line is there in order, but only across a long stretch of other text.
        console = "- " + "x" * 300 + "idx: 0\n"
        self.assertEqual(first_missing_in_order(console, ["- idx: 0"]), "- idx: 0")
        self.assertIsNone(first_missing_in_order("- " + "x" * 40 + "idx: 0\n", ["- idx: 0"]))


LOADED = "TenzBackend: loaded /m/gain.ts\n"
ALREADY = "TenzBackend: model 0 already loaded /m/gain.ts\n"
# One of two loads broken by a progress line's digits, as SPACES_MOVED and DIGIT_MOVED broke lines.
LOADED_BROKEN = "TenzBackend: load Next OSC bundle: 0.1499999919\ned /m/gain.ts\n"
# The other form seen: another thread's "using cpu" line inside the first word of ours.
LOADED_SPLIT = "Tusing cpu\nenzBackend: loaded /m/gain.ts\n"


class CountsOnConsoles(unittest.TestCase):
    def test_how_often_a_message_was_printed(self):
        # (console, times asked, on scsynth, on supernova)
        cases = [
            ("twice whole", LOADED * 2, 2, True, True),
            ("once broken, once whole", LOADED + LOADED_BROKEN, 2, False, True),
            ("both split", LOADED_SPLIT * 2, 2, False, True),
            ("once too often", LOADED * 3, 2, False, False),
            ("once too few", LOADED, 2, False, False),
            ("once too few beside another line", LOADED + ALREADY, 2, False, True),
            ("never", ALREADY, 1, False, True),
            ("nothing at all", "", 1, False, False),
        ]
        for name, console, times, on_scsynth, on_supernova in cases:
            with self.subTest(name):
                self.assertEqual(occurs_on_console("scsynth", console, LOADED, times), on_scsynth)
                self.assertEqual(occurs_on_console("supernova", console, LOADED, times), on_supernova)


if __name__ == "__main__":
    unittest.main()
