"""TenzModel for offline rendering in the real sclang: described by a short run of scsynth or
supernova, then a Score rendered through the same server, with inputs expanded into voices."""

import os
import sys
import tempfile
import unittest

from tenzharness import SERVERS, plugin_dir, fixture_model
from tenzharness.paths import class_dir

from sclang_run import HERE, run_sclang


class ModelScore(unittest.TestCase):
    def test_describe_and_render(self):
        servers = sys.argv[1:] or SERVERS
        with tempfile.TemporaryDirectory() as tmp:
            model = fixture_model("language", "gain", os.path.join(tmp, "gain.ts"))
            wide = fixture_model("language", "wide", os.path.join(tmp, "wide.ts"))
            pair = fixture_model("language", "pair", os.path.join(tmp, "pair.ts"))
            ghost = fixture_model("language", "ghost", os.path.join(tmp, "ghost.ts"))
            not_model = os.path.join(tmp, "notes.ts")
            with open(not_model, "w") as file:
                file.write("not a TorchScript archive\n")
            for server in servers:
                with self.subTest(server=server):
                    workdir = os.path.join(tmp, server)
                    os.makedirs(workdir)
                    result = run_sclang(os.path.join(HERE, "model_score.scd"), [class_dir()], timeout=180,
                                        env={"TENZ_SERVER": server, "TENZ_PLUGINS": plugin_dir(server),
                                             "TENZ_MODEL": model, "TENZ_WIDE_MODEL": wide, "TENZ_PAIR_MODEL": pair,
                                             "TENZ_NOT_A_MODEL": not_model,
                                             "TENZ_GHOST_MODEL": ghost, "TENZ_WORKDIR": workdir})
                    self.assertEqual(result.problems(), "", result.describe())
                    lines = result.output.splitlines()
                    warning = "TenzBackend: warning: method ghost is listed by get_methods but not defined, and is left out"
                    self.assertEqual(lines.count(warning), 1, result.describe())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
