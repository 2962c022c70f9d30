"""The installed extension folder: `cmake --install` lays out TenzUGens/{plugins,Classes,HelpSource},
and the real sclang, given only that folder, compiles the classes, finds and parses the help, and
describes the model that the guide's example scripts through the installed plug-ins."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

from tenzharness.paths import PYTHON, source_dir

from sclang_run import HERE, run_sclang

GUIDE = os.path.join("sc", "HelpSource", "Guides", "WritingTenzModels.schelp")


def guide_script():
    """The guide's complete Python example, as a reader would copy it."""
    with open(os.path.join(source_dir(), GUIDE)) as file:
        text = file.read()
    return re.search(r"^code::\n(# tenz_gain\.py.*?)\n::$", text, re.M | re.S).group(1)


class Install(unittest.TestCase):
    def test_installed_extension(self):
        build_dir = os.environ.get("TENZ_BUILD_DIR")
        self.assertTrue(build_dir, "TENZ_BUILD_DIR is not set; run the test through ctest")
        with tempfile.TemporaryDirectory() as prefix:
            done = subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            extension = os.path.join(prefix, "TenzUGens")
            for library in ("TenzUGens_scsynth.so", "TenzUGens_supernova.so"):
                self.assertTrue(os.path.isfile(os.path.join(extension, "plugins", library)), library)

            # The guide saves its model as ~/tenz_gain.ts; home is the temporary folder here, also
            # for sclang, whose help index goes below it.
            home = os.path.join(prefix, "home")
            os.makedirs(home)
            script = os.path.join(home, "tenz_gain.py")
            with open(script, "w") as file:
                file.write(guide_script())
            done = subprocess.run([PYTHON, script], capture_output=True, text=True, timeout=180,
                                  env=dict(os.environ, HOME=home))
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

            result = run_sclang(os.path.join(HERE, "install_check.scd"), [extension], timeout=300,
                                env={"TENZ_EXTENSION": extension, "HOME": home,
                                     "TENZ_MODEL": os.path.join(home, "tenz_gain.ts")})
            self.assertEqual(result.problems(), "", result.describe())
            compile_output = result.output.split("compile done")[0]
            self.assertNotIn("ERROR", compile_output, compile_output)
            self.assertNotIn("WARNING", compile_output, compile_output)


if __name__ == "__main__":
    unittest.main()
