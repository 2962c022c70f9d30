#!/usr/bin/python3
"""The RealtimeSanitizer stage can fail: on each real-time server, with the sanitizer's library
preloaded as for every real-time test of that build, a unit whose marked calculation function
allocates every block (TenzRtViolation, built only into that build) is reported as a heap call in a
real-time context, and the harness turns the report into a failed test."""

import os
import struct
import unittest

from tenzharness import SERVERS, HarnessError, JackDummy, RealTimeServer
from tenzharness.realtime import RTSAN_LIB

VIOLATION_DIR = os.environ.get("TENZ_RTSAN_VIOLATION_DIR", "")


def pstring(text):
    data = text.encode("ascii")
    return struct.pack(">B", len(data)) + data


def violation_synthdef(name):
    """A SynthDef (file format 2) with one audio-rate TenzRtViolation, written without sclang,
    which would need a class for the unit."""
    unit = pstring("TenzRtViolation") + struct.pack(">biih", 2, 0, 1, 0) + struct.pack(">b", 2)
    body = pstring(name) + struct.pack(">iiii", 0, 0, 0, 1) + unit + struct.pack(">h", 0)
    return b"SCgf" + struct.pack(">ih", 2, 1) + body


class SanitizerReportsViolation(unittest.TestCase):
    def test_a_heap_call_in_a_marked_calculation_function_fails_the_test(self):
        self.assertTrue(RTSAN_LIB and os.path.isfile(RTSAN_LIB), "the sanitizer's library is not built: %r" % RTSAN_LIB)
        with JackDummy() as jack:
            for server in SERVERS:
                with self.subTest(server=server):
                    with self.assertRaises(HarnessError) as caught:
                        with RealTimeServer(server, jack=jack, plugin_folder=os.path.join(VIOLATION_DIR, server),
                                            standard_plugins=False) as running:
                            running.request_done(["/d_recv", violation_synthdef("tenz_rt_violation")])
                            running.send(["/s_new", "tenz_rt_violation", running.next_node_id(), 0, 1])
                            running.sync()
                            # The unit's constructor calls its calculation function once; a few
                            # blocks more make sure the server ran it on its audio thread.
                            running.sync()
                    report = str(caught.exception)
                    self.assertIn("the real-time sanitizer reported a fault on the audio thread", report)
                    self.assertIn("RealtimeSanitizer: unsafe-library-call", report)
                    self.assertIn("malloc", report)
                    self.assertIn("TenzRtViolation_next", report)


if __name__ == "__main__":
    unittest.main()
