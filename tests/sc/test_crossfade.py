"""A reload under a playing synth crossfades, on a server booted from sclang (dummy JACK).

One synth plays a model threaded and inline on an input that never crosses zero; another file
(the same input at half the level) is loaded under the model's id while it plays. In the output
over the input delayed by the latency, the old file is 1 and the new one 0.5 at every sample, so
the fade is where that ratio lies between them. A fade leaves no step: the largest sample-to-sample
jump around it is no larger than the larger of the two files' own, give or take -60 dBFS. The same
run with the fade switched off must show the step, which is what proves the check can see one.

    test_crossfade.py SERVER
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

FADE_S = 0.02
BLOCK = 64
# -60 dBFS: a step below it is not a click.
STEP_TOLERANCE = 1e-3
# The levels are exact in float (x * 1 and x * 0.5): anything further off is neither file.
LEVEL_TOLERANCE = 1e-6
# A worker late on a loaded machine is waited for: a dropped buffer would replay the last one, a
# step of its own that this test would blame on the fade.
PASSES = {"fade": WAIT_FOR_WORKERS["TENZ_THREAD_POLICY"],
          "hard": WAIT_FOR_WORKERS["TENZ_THREAD_POLICY"] + ",fade_ms=0"}
CHANNELS = {"threaded": 1, "inline": 2}


def judge(x, y, latency):
    """What a reload did to the output y of input x: the fade's first sample and length, the largest
    jump from the sample before it to the one after, and each file's own largest jump."""
    x = x[: len(x) - latency]
    y = y[latency:]
    ratio = y / x
    old = numpy.abs(ratio - 1.0) <= LEVEL_TOLERANCE
    new = numpy.abs(ratio - 0.5) <= LEVEL_TOLERANCE
    # Zeros until the unit's first result: the old level starts there. Every sample from then on is
    # one file's level or the fade's, or the latency is wrong.
    first = int(numpy.argmax(old))
    last_old = len(old) - 1 - int(numpy.argmax(old[::-1]))
    first_new = int(numpy.argmax(new))
    if not first_new > last_old > first:
        raise AssertionError(f"no reload from the old level to the new one: {first}, {last_old}, {first_new}")
    between = ratio[last_old + 1 : first_new]
    if old[first_new:].any() or new[first:last_old].any():
        raise AssertionError("the levels alternate: not one reload")
    if not ((between > 0.5) & (between < 1.0)).all():
        raise AssertionError(f"the fade leaves its levels: {between}")
    jumps = numpy.abs(numpy.diff(y))
    return {
        "start": last_old + 1,
        "length": first_new - last_old - 1,
        "fade_jump": float(jumps[last_old : first_new].max()),
        "old_jump": float(jumps[first:last_old].max()),
        "new_jump": float(jumps[first_new:].max()),
        # The fade is monotonic: the level only falls.
        "monotonic": bool((numpy.diff(ratio[last_old : first_new + 1]) <= LEVEL_TOLERANCE).all()),
    }


class Crossfade(unittest.TestCase):
    def test_a_reload_fades_without_a_step(self):
        server = sys.argv[1]
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(JACK_ENV)
            env.update({
                "TENZ_SERVER": server,
                "TENZ_PLUGINS": plugin_dir(server),
                "TENZ_PORT": str(free_udp_port()),
                "TENZ_WORKDIR": tmp,
                "TENZ_PASSES": " ".join(f"{name}:{policy}" for name, policy in PASSES.items()),
                "TENZ_OLD_MODEL": fixture_model("language", "level_one", os.path.join(tmp, "level_one.ts")),
                "TENZ_NEW_MODEL": fixture_model("language", "level_half", os.path.join(tmp, "level_half.ts")),
            })
            with JackDummy():
                result = run_sclang(os.path.join(HERE, "crossfade.scd"), [class_dir()], env=env, timeout=300)
                stop_reported_server(result, server)
            self.assertEqual(result.problems(), "", result.describe())
            latencies = {name: (int(threaded), int(inline)) for name, threaded, inline in
                         re.findall(r"^TENZ-LATENCY (\w+) (\d+) (\d+)$", result.output, re.M)}
            self.assertEqual(set(latencies), set(PASSES), result.output)

            for name in PASSES:
                audio, rate = read_wav(os.path.join(tmp, name + ".wav"))
                for mode, channel in CHANNELS.items():
                    with self.subTest(run=name, unit=mode):
                        latency = latencies[name][channel - 1]
                        seen = judge(audio[:, 0].astype(numpy.float64), audio[:, channel].astype(numpy.float64),
                                     latency)
                        own = max(seen["old_jump"], seen["new_jump"])
                        if name == "fade":
                            self.assertLessEqual(seen["fade_jump"], own + STEP_TOLERANCE, seen)
                            # The ramp reaches its end on the last sample of the fade, which counts as new.
                            self.assertLessEqual(abs(seen["length"] + 1 - FADE_S * rate), BLOCK, seen)
                            self.assertTrue(seen["monotonic"], seen)
                        else:
                            self.assertEqual(seen["length"], 0, seen)
                            self.assertGreater(seen["fade_jump"], own + STEP_TOLERANCE, seen)
                        print(f"{server} {name} {mode}: fade of {seen['length']} samples at {seen['start']}, "
                              f"largest jump {seen['fade_jump']:.5f} around it, own {seen['old_jump']:.5f} "
                              f"(old) {seen['new_jump']:.5f} (new)")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
