"""The scheduling of the plug-in's threads in a server booted from sclang, as the README shows.

sclang starts the server with its threads at real-time priority 1, which every thread they start
inherits, while the audio thread of a JACK server without real-time rights is ordinary. Every
thread the plug-in starts must choose its own class: none may stay real-time, and each must stand
behind the server's ordinary threads (the audio thread is one of them), as the console says.
"""

import os
import re
import sys
import tempfile
import unittest

from tenzharness import SERVERS, fixture_model
from tenzharness.jack import JACK_ENV, JackDummy
from tenzharness.paths import class_dir, ugen_search_path
from tenzharness.processes import free_udp_port

from sclang_run import HERE, run_sclang

UNITS = 4
REAL_TIME_CLASSES = ("FF", "RR")


def thread_table(output):
    """[(tid, cls, rtprio, nice, name)] from the ps listing the script printed."""
    listing = re.search(r"^TENZ-THREADS-BEGIN$(.*?)^TENZ-THREADS-END$", output, re.M | re.S)
    rows = []
    for line in (listing.group(1) if listing else "").splitlines():
        fields = line.split(None, 4)
        # supernova's console may print a line of its own (a JACK xrun) into the listing.
        if len(fields) == 5 and fields[0].isdigit():
            rows.append((int(fields[0]), fields[1], fields[2], fields[3], fields[4].strip()))
    return rows


class ThreadClassesBootedFromSclang(unittest.TestCase):
    def test_plugin_threads_stand_behind_the_audio_thread(self):
        for server in sys.argv[1:] or SERVERS:
            with self.subTest(server=server), tempfile.TemporaryDirectory() as tmp:
                model = fixture_model("language", "gain", os.path.join(tmp, "gain.ts"))
                with JackDummy():
                    result = run_sclang(os.path.join(HERE, "thread_classes.scd"), [class_dir()], timeout=180,
                                        env=dict(JACK_ENV, TENZ_MODEL=model, TENZ_UNITS=str(UNITS),
                                                 TENZ_SERVER=server, TENZ_SERVER_PORT=str(free_udp_port()),
                                                 TENZ_UGEN_PATH=ugen_search_path(server)))
                self.assertEqual(result.problems(), "", result.describe())
                threads = thread_table(result.output)
                ours = [row for row in threads if row[4].startswith("tenz-")]
                theirs = [row for row in threads if not row[4].startswith("tenz-")]
                listing = "\n".join(" ".join(map(str, row)) for row in threads)
                # Without this the test would not see inheritance at all.
                self.assertTrue([row for row in theirs if row[1] in REAL_TIME_CLASSES],
                                f"no server thread at real-time priority: not the launch path meant\n{listing}")
                workers = [row for row in ours if row[4] == "tenz-worker"]
                self.assertTrue(workers and [row for row in ours if row[4] == "tenz-console"], listing)
                self.assertEqual([row for row in ours if row[1] in REAL_TIME_CLASSES], [], listing)
                ordinary_nice = max(int(row[3]) for row in theirs if row[1] not in REAL_TIME_CLASSES)
                self.assertEqual([row for row in ours if int(row[3]) <= ordinary_nice], [], listing)
                # The console tells what the workers got.
                said = re.search(r"^TenzBackend: workers at ordinary priority, nice (-?\d+), below the audio "
                                 r"thread's ordinary priority, nice (-?\d+)$", result.output, re.M)
                self.assertIsNotNone(said, result.output)
                self.assertEqual({int(row[3]) for row in workers}, {int(said.group(1))}, listing)
                self.assertLess(int(said.group(2)), int(said.group(1)))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
