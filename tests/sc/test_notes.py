"""Short Pbind notes through a model on a server booted from sclang (dummy JACK): every note sounds
whole, although the model's output comes 84 ms after its input; and a file that takes an id after a
reboot is said once in the post window.

    test_notes.py SERVER [NOTES]     (CI plays 12 notes; 100 is the long form)
"""

import os
import re
import sys
import tempfile
import unittest

import numpy

from tenzharness import WAIT_FOR_WORKERS, JackDummy, fixture_model, plugin_dir, read_wav
from tenzharness.jack import JACK_ENV
from tenzharness.paths import class_dir
from tenzharness.processes import free_udp_port

from sclang_run import HERE, run_sclang, stop_reported_server

SUSTAIN = 0.1


def sounding_runs(samples):
    """(start, end) of each run of non-zero samples, end exclusive."""
    sounding = numpy.concatenate([[False], samples != 0, [False]])
    edges = numpy.flatnonzero(numpy.diff(sounding.astype(numpy.int8)))
    return list(zip(edges[0::2], edges[1::2]))


class Notes(unittest.TestCase):
    def test_short_notes_live_their_latency(self):
        server = sys.argv[1]
        notes = int(sys.argv[2]) if len(sys.argv) > 2 else 12
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(JACK_ENV, **WAIT_FOR_WORKERS)
            # The notes' sound is what is checked here: a worker late on a loaded machine is waited
            # for instead of dropping a buffer (what a drop does is tested with the units).
            env.update({
                "TENZ_SERVER": server,
                "TENZ_PLUGINS": plugin_dir(server),
                "TENZ_PORT": str(free_udp_port()),
                "TENZ_NOTES": str(notes),
                "TENZ_WORKDIR": tmp,
                "TENZ_MODEL": fixture_model("language", "gain", os.path.join(tmp, "gain.ts")),
                "TENZ_WIDE_MODEL": fixture_model("language", "wide", os.path.join(tmp, "wide.ts")),
            })
            with JackDummy():
                result = run_sclang(os.path.join(HERE, "notes.scd"), [class_dir()], env=env, timeout=300)
                stop_reported_server(result, server)
            self.assertEqual(result.problems(), "", result.describe())

            audio, rate = read_wav(os.path.join(tmp, "notes.wav"))
            runs = sounding_runs(audio[:, 1])
            self.assertEqual(len(runs), notes, f"sounding runs {runs}")
            # Each note whole, at its own level, in order: it starts with its attack and ends with its
            # release (a synth freed too early cuts its note off at full level). Its length in samples
            # follows the server's clock against the language's, which a loaded machine stretches.
            for k, (start, end) in enumerate(runs):
                level = (k + 1) / 256
                note = audio[start:end, 1]
                with self.subTest(note=k + 1):
                    self.assertAlmostEqual(float(note.max()), level, places=6)
                    self.assertLess(note[0], level / 2, f"note {k + 1} starts at {note[0]}")
                    self.assertLess(note[-1], level / 2, f"note {k + 1} is cut off at {note[-1]}")
                    self.assertGreater(end - start, SUSTAIN / 2 * rate, f"note {k + 1} sounds {end - start} samples")

            model_id = re.search(r"^TENZ-ID (\d+)$", result.output, re.M).group(1)
            said = re.findall(r"^TenzModel: id (\d+) held model (.*) before; SynthDefs built for it now play (.*)$",
                              result.output, re.M)
            self.assertEqual(said, [(model_id, env["TENZ_MODEL"], env["TENZ_WIDE_MODEL"])], result.output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
