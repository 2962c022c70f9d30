"""A checkout installed with Quarks.install from its local path: the real sclang links it into the
class library, and the next sclang compiles the classes and finds the help from the checkout."""

import os
import shutil
import tempfile
import unittest

from tenzharness.paths import source_dir

from sclang_run import HERE, run_sclang


class Quark(unittest.TestCase):
    def test_install_from_a_checkout(self):
        with tempfile.TemporaryDirectory() as tmp:
            # A checkout as a user has it, under the folder name the Quark file is looked up by;
            # build trees and outputs stay out, as they are not part of a checkout.
            checkout = os.path.join(tmp, "TenzUGens")
            shutil.copytree(source_dir(), checkout,
                            ignore=shutil.ignore_patterns("build*", "out", ".git", "__pycache__"))
            home = os.path.join(tmp, "home")
            os.makedirs(home)
            workdir = os.path.join(tmp, "sclang")
            os.makedirs(workdir)
            env = {"TENZ_CHECKOUT": checkout, "HOME": home}

            result = run_sclang(os.path.join(HERE, "quark_install.scd"), [], env=env, workdir=workdir)
            self.assertEqual(result.problems(), "", result.describe())
            config = os.path.join(workdir, "sclang_conf.yaml")
            with open(config) as file:
                self.assertIn(checkout, file.read())

            result = run_sclang(os.path.join(HERE, "quark_check.scd"), [], env=env, workdir=workdir,
                                config=config)
            self.assertEqual(result.problems(), "", result.describe())
            compile_output = result.output.split("compile done")[0]
            self.assertNotIn("ERROR", compile_output, compile_output)
            self.assertNotIn("WARNING", compile_output, compile_output)


if __name__ == "__main__":
    unittest.main()
