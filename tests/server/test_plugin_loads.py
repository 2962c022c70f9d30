#!/usr/bin/python3
"""Offline: both real servers load our plug-in and render scores through it; sclang's SynthDefs
carry samples from the score (and from an input file) to the output file unchanged."""

import glob
import os
import re
import shutil
import tempfile
import unittest

import numpy

from tenzharness import (
    DEFAULT_GROUP,
    SERVERS,
    HarnessError,
    Score,
    compile_synthdefs,
    expected_frames,
    plugin_dir,
    plugin_path,
    render_nrt,
    synthdef_bytes,
)

SYNTHDEFS = """[
    SynthDef(\\dc_half, { Out.ar(0, DC.ar(0.5)) }),
    SynthDef(\\through_2, { Out.ar(0, SoundIn.ar([0, 1])) })
]"""


def bound_entry_points(ld_debug_dir, library):
    """The entry points the dynamic linker looked up in `library` during the run (LD_DEBUG=bindings)."""
    found = set()
    pattern = re.compile(r"to " + re.escape(library) + r" \[\d+\]: normal symbol `(api_version|server_type|load)'")
    for path in glob.glob(os.path.join(ld_debug_dir, "ld.*")):
        with open(path, errors="replace") as file:
            for line in file:
                if "TenzUGens" in line:
                    match = pattern.search(line)
                    if match:
                        found.add(match.group(1))
    return found


def loading_errors(console):
    return [line for line in console.splitlines() if "TenzUGens" in line or "dlopen" in line or "ERROR" in line]


class PluginLoadsOffline(unittest.TestCase):
    def render_traced(self, server, plugin_folder=None):
        """Renders an empty second with our plug-in only; returns the result and the entry points
        looked up in the library the server was given."""
        library = os.path.join(plugin_folder or plugin_dir(server), f"TenzUGens_{server}.so")
        with tempfile.TemporaryDirectory() as tmp:
            env = {"LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": os.path.join(tmp, "ld")}
            result = render_nrt(
                server, Score(1.0), out_channels=2, standard_plugins=False, env=env, plugin_folder=plugin_folder
            )
            return result, bound_entry_points(tmp, library)

    def test_each_server_accepts_its_build_and_renders_to_the_end(self):
        for server in SERVERS:
            with self.subTest(server=server):
                result, entry_points = self.render_traced(server)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertEqual(result.audio.shape, (expected_frames(server, 1.0), 2), result.describe())
                self.assertEqual(loading_errors(result.console), [], result.describe())
                # The servers look up `load` only after api_version and server_type were accepted.
                self.assertEqual(entry_points, {"api_version", "server_type", "load"})

    def test_each_server_names_its_math_library_once_at_load(self):
        for server in SERVERS:
            with self.subTest(server=server):
                result = render_nrt(server, Score(0.1), out_channels=1, standard_plugins=False)
                self.assertEqual(result.returncode, 0, result.describe())
                lines = [l for l in result.console.splitlines() if l.startswith("TenzBackend: math library")]
                self.assertEqual(len(lines), 1, result.describe())
                match = re.fullmatch(r"TenzBackend: math library (.+) \((/.+)\)", lines[0])
                self.assertIsNotNone(match, lines[0])
                # The file the server really computes with, as the alternatives resolve it now, and a
                # name that fits it (Debian keeps each BLAS in a folder named after it).
                system_blas = os.path.realpath(glob.glob("/usr/lib/*-linux-gnu/libblas.so.3")[0])
                self.assertEqual(match.group(2), system_blas)
                expected_name = "OpenBLAS" if "/openblas" in system_blas else "reference BLAS"
                self.assertTrue(match.group(1).startswith(expected_name), lines[0])

    def test_each_server_passes_over_the_other_servers_build(self):
        for server, other in zip(SERVERS, reversed(SERVERS)):
            with self.subTest(server=server):
                with tempfile.TemporaryDirectory() as plugins:
                    # The other build under this server's file name: only server_type tells them apart.
                    os.symlink(plugin_path(other), os.path.join(plugins, f"TenzUGens_{server}.so"))
                    result, entry_points = self.render_traced(server, plugins)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertIn("server_type", entry_points)
                self.assertNotIn("load", entry_points)


class SamplePathOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.defs = tempfile.mkdtemp(prefix="tenz-defs-")
        cls.addClassCleanup(shutil.rmtree, cls.defs, True)
        cls.names = compile_synthdefs(SYNTHDEFS, cls.defs)

    def test_sclang_writes_every_synthdef_of_the_source(self):
        self.assertEqual(self.names, ["dc_half", "through_2"])

    def test_dc_synth_fills_the_whole_output_with_its_value(self):
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(1.0)
                score.add(0.0, ["/d_recv", synthdef_bytes("dc_half", self.defs)], ["/s_new", "dc_half", 1000, 0, DEFAULT_GROUP])
                result = render_nrt(server, score, out_channels=1)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertEqual(result.frames, expected_frames(server, 1.0))
                numpy.testing.assert_array_equal(result.audio[:, 0], numpy.full(result.frames, 0.5, numpy.float32))

    def test_input_file_reaches_the_output_sample_for_sample(self):
        frames = 48000
        ramp = numpy.arange(frames, dtype=numpy.float32) / frames
        in_audio = numpy.stack([ramp, -ramp], axis=1)
        for server in SERVERS:
            with self.subTest(server=server):
                score = Score(0.5)
                score.add(0.0, ["/d_recv", synthdef_bytes("through_2", self.defs)], ["/s_new", "through_2", 1000, 0, DEFAULT_GROUP])
                result = render_nrt(server, score, out_channels=2, in_audio=in_audio)
                self.assertEqual(result.returncode, 0, result.describe())
                self.assertEqual(result.frames, expected_frames(server, 0.5))
                numpy.testing.assert_array_equal(result.audio, in_audio[: result.frames])


class SynthDefCompileFailures(unittest.TestCase):
    def test_an_unknown_class_raises_with_sclangs_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            with self.assertRaises(HarnessError) as raised:
                compile_synthdefs("SynthDef(\\broken, { Out.ar(0, NoSuchUGen.ar(1)) })", tmp)
            self.assertIn("ERROR:", str(raised.exception))
            self.assertEqual(os.listdir(tmp), [])

    def test_a_broken_class_library_raises_instead_of_hanging(self):
        with tempfile.TemporaryDirectory() as tmp:
            classes = os.path.join(tmp, "sc", "Classes")
            os.makedirs(classes)
            with open(os.path.join(classes, "Broken.sc"), "w") as file:
                file.write("Broken { value { ^1 + } }\n")
            saved = os.environ.get("TENZ_SOURCE_DIR")
            os.environ["TENZ_SOURCE_DIR"] = tmp
            try:
                with self.assertRaises(HarnessError) as raised:
                    compile_synthdefs("SynthDef(\\fine, { Out.ar(0, DC.ar(0)) })", os.path.join(tmp, "defs"), timeout=60)
            finally:
                if saved is None:
                    del os.environ["TENZ_SOURCE_DIR"]
                else:
                    os.environ["TENZ_SOURCE_DIR"] = saved
            self.assertIn("Broken.sc", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
