"""TenzModel's latency against the real servers' output, offline and in real time."""

import os
import sys
import tempfile
import unittest

from tenzharness import WAIT_FOR_WORKERS, RealTimeServer, plugin_dir, fixture_model
from tenzharness.paths import class_dir

from sclang_run import HERE, run_sclang


class Latency(unittest.TestCase):
    def test_latency_table(self):
        mode, server = sys.argv[1:3]
        with tempfile.TemporaryDirectory() as tmp:
            env = {
                "TENZ_MODE": mode,
                "TENZ_SERVER": server,
                "TENZ_PLUGINS": plugin_dir(server),
                "TENZ_WORKDIR": tmp,
                "TENZ_MODEL": fixture_model("language", "gain", os.path.join(tmp, "gain.ts")),
                "TENZ_WIDE_MODEL": fixture_model("language", "wide", os.path.join(tmp, "wide.ts")),
            }
            script = os.path.join(HERE, "latency.scd")
            if mode == "realtime":
                # sclang refuses a server that allows more than 32 clients. The latencies are what is
                # measured here, so a worker late on a loaded machine is waited for instead of
                # dropping its buffer (what a drop does is tested with the units).
                with RealTimeServer(server, extra_args=["-l", "32"], env=WAIT_FOR_WORKERS) as rt:
                    result = run_sclang(script, [class_dir()], env=dict(env, TENZ_PORT=str(rt.port)), timeout=240)
            else:
                result = run_sclang(script, [class_dir()], env=env, timeout=240)
            self.assertEqual(result.problems(), "", result.describe())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
