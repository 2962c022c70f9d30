"""TenzModel in the real sclang against a real-time scsynth and supernova on JACK's dummy driver."""

import os
import re
import sys
import tempfile
import unittest

from tenzharness import SERVERS, RealTimeServer, first_missing_on_console, fixture_model
from tenzharness.paths import class_dir

from sclang_run import HERE, run_sclang


class ModelRealTime(unittest.TestCase):
    def test_load_play_and_settings(self):
        servers = sys.argv[1:] or SERVERS
        with tempfile.TemporaryDirectory() as tmp:
            model = fixture_model("language", "gain", os.path.join(tmp, "gain.ts"))
            counting = fixture_model("language", "counting", os.path.join(tmp, "counting.ts"))
            not_model = os.path.join(tmp, "notes.ts")
            with open(not_model, "w") as file:
                file.write("not a TorchScript archive\n")
            for server in servers:
                with self.subTest(server=server):
                    # sclang refuses a server that allows more than 32 clients.
                    with RealTimeServer(server, extra_args=["-l", "32"]) as rt:
                        result = run_sclang(os.path.join(HERE, "model_realtime.scd"), [class_dir()],
                                            env={"TENZ_PORT": str(rt.port), "TENZ_MODEL": model,
                                                 "TENZ_NOT_A_MODEL": not_model, "TENZ_COUNTING_MODEL": counting})
                        console = rt.console()
                    self.assertEqual(result.problems(), "", result.describe())
                    model_id = int(re.search(r"^TENZ-ID (\d+)$", result.output, re.M).group(1))
                    self.assertIn("TenzBackend: can't set attribute gain", console)
                    # model.query, then queryAll in ascending ids, with the second model under id 7.
                    reports = []
                    for idx in [model_id] + sorted([model_id, 7]):
                        reports += [f"- idx: {idx}", f"  modelPath: {model}", "  minBufferSize: 4"]
                    self.assertIsNone(first_missing_on_console(server, console, reports), console)
                    # After the reports, reload sent the load message again: the same id and path.
                    self.assertIsNone(first_missing_on_console(server, console, reports + [
                        f"TenzBackend: model {model_id} already loaded {model}"]), console)
                    self.assertIn('TenzBackend: can\'t set attribute gain: "nan" is not a finite number\n', console)
                    if server == "scsynth":
                        # The first load and the one under id 7: the loads of the block run again load nothing.
                        self.assertEqual(console.count(f"TenzBackend: loading {model}\n"), 2, console)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
