#!/usr/bin/python3
"""Offline, on scsynth and supernova: "/tenz_load", "/tenz_query" and "/tenz_set" sent as "/cmd"
messages in a score, seen through the console and the info files they write.

Whole reports are compared byte for byte through files on both servers. scsynth's console is one
ordered stream, so it is matched by whole lines and exact texts. On supernova our messages come from
one thread and reports (and "using cpu") straight from the non-real-time thread, and under load their
characters interleave (tenzharness/console.py): there messages and reports are each matched by their
characters in order, and counts of a text are left to scsynth, which runs the same code."""

import os
import shutil
import tempfile
import unittest

import yaml

from tenzharness import (
    SERVERS,
    Score,
    count,
    first_missing_in_order,
    fixture_model,
    first_missing_on_console,
    render_nrt,
    text_diff,
)

# Time left after the last event, for supernova's console thread to finish printing.
TAIL = 0.5


def report(idx, path, min_buffer_size, methods, settings):
    """The info report of one model: methods as (name, inDim, inRatio, outDim, outRatio)."""
    text = f"- idx: {idx}\n  modelPath: {path}\n  minBufferSize: {min_buffer_size}\n  methods:"
    for name, in_dim, in_ratio, out_dim, out_ratio in methods:
        text += (
            f"\n    - name: {name}\n      inDim: {in_dim}\n      inRatio: {in_ratio}"
            f"\n      outDim: {out_dim}\n      outRatio: {out_ratio}"
        )
    if settings:
        text += "\n  settings:" + "".join(f"\n    - {name}" for name in settings)
    return text + "\n"


FORWARD = ("forward", 1, 1, 1, 1)


def gain_report(idx, path):
    return report(idx, path, 1, [FORWARD], ["gain", "mode"])


def encoder_report(idx, path):
    return report(idx, path, 512, [FORWARD, ("encode", 1, 512, 4, 512)], [])


def extendable_report(idx, path, extended):
    return report(idx, path, 1, [FORWARD], ["extended", "detail"] if extended else ["extended"])


def loading(path):
    return [f"TenzBackend: loading {path}", f"TenzBackend: loaded {path}"]


def read(path):
    with open(path) as file:
        return file.read()


def cmd(*args):
    return ["/cmd", *args]


class CommandsOffline(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.models = tempfile.TemporaryDirectory(prefix="tenz-command-models-")
        cls.gain, cls.encoder, cls.extendable = (
            fixture_model("commands", name, os.path.join(cls.models.name, name + ".ts"))
            for name in ("gain", "encoder", "extendable")
        )

    @classmethod
    def tearDownClass(cls):
        cls.models.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="tenz-commands-")
        self.addCleanup(self.tmp.cleanup)

    def file(self, server, name):
        """A path for an info file of this server's render (not created)."""
        return os.path.join(self.tmp.name, f"{server}-{name}")

    def render(self, server, *bundles):
        """Renders bundles given as (time, [message, ...]) and returns the console text."""
        score = Score(max(time for time, _ in bundles) + TAIL)
        for time, messages in bundles:
            score.add(time, *messages)
        result = render_nrt(server, score, out_channels=1, standard_plugins=False)
        self.assertEqual(result.returncode, 0, result.describe())
        return result.console

    def assert_lines(self, server, console, *sequences):
        """Each sequence of lines appears in the console in its order, other text between them allowed:
        as whole lines on scsynth, as characters in order on supernova."""
        for lines in sequences:
            self.assertIsNone(first_missing_on_console(server, console, lines), console)

    def assert_console_reports(self, server, console, reports):
        """`reports` (one query's text) on the console followed by the query's empty line: right
        after each other and just once on scsynth, in order and not twice over on supernova."""
        if server == "scsynth":
            self.assertIn(reports + "\n", console)
            self.assertEqual(count(console, reports), 1, console)
        else:
            self.assertIsNone(first_missing_in_order(console, reports.splitlines() + [""]), console)
            self.assertIsNotNone(first_missing_in_order(console, (reports * 2).splitlines()), console)

    def assert_file(self, path, expected):
        self.assertTrue(os.path.exists(path), f"{path} was not written")
        self.assertEqual(text_diff(read(path), expected, os.path.basename(path)), "")

    def test_query_prints_the_report_and_one_more_line_end_or_writes_it_alone_to_a_file(self):
        for server in SERVERS:
            with self.subTest(server=server):
                info = self.file(server, "query.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", 0, self.gain)]),
                    (0.1, [cmd("/tenz_query", 0), cmd("/tenz_load")]),
                    (0.2, [cmd("/tenz_query", 0, info)]),
                )
                expected = gain_report(0, self.gain)
                self.assert_file(info, expected)
                self.assert_lines(server, console, loading(self.gain) + ["Error: tenz_load needs a path to a .ts file"])
                self.assert_console_reports(server, console, expected)
                if server == "scsynth":
                    # One console stream here: the report, one empty line, then the next message.
                    self.assertIn(expected + "\nError: tenz_load needs a path", console)

    def test_automatic_ids_count_from_zero_and_the_all_models_report_lists_them_in_order(self):
        for server in SERVERS:
            with self.subTest(server=server):
                info = self.file(server, "all.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", -1, self.gain)]),
                    (0.1, [cmd("/tenz_load", -1, self.encoder)]),
                    (0.2, [cmd("/tenz_query", -1, info), cmd("/tenz_query")]),
                )
                expected = gain_report(0, self.gain) + encoder_report(1, self.encoder)
                self.assert_file(info, expected)
                self.assert_lines(server, console, loading(self.gain) + loading(self.encoder))
                self.assert_console_reports(server, console, expected)

    def test_loading_the_same_path_again_keeps_the_model_and_rewrites_the_info_file(self):
        for server in SERVERS:
            with self.subTest(server=server):
                first, second = self.file(server, "first.yaml"), self.file(server, "second.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", 5, self.gain, first)]),
                    (0.1, [cmd("/tenz_load", 5, self.gain, second)]),
                )
                self.assert_file(first, gain_report(5, self.gain))
                self.assert_file(second, gain_report(5, self.gain))
                self.assert_lines(
                    server, console, loading(self.gain) + [f"TenzBackend: model 5 already loaded {self.gain}"]
                )
                if server == "scsynth":
                    self.assertEqual(count(console, "TenzBackend: loading "), 1, console)

    def test_a_missing_file_loads_nothing_and_writes_no_info_file(self):
        for server in SERVERS:
            with self.subTest(server=server):
                missing = os.path.join(self.tmp.name, "no_such_model.ts")
                info = self.file(server, "missing.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", 0, missing, info)]),
                    (0.1, [cmd("/tenz_query", 0)]),
                )
                self.assert_lines(
                    server,
                    console,
                    [
                        f"TenzBackend: loading {missing}",
                        f"ERROR: TenzBackend can't load model {missing}",
                        "TenzBackend: id 0 not found",
                    ],
                )
                self.assertFalse(os.path.exists(info))

    def test_load_without_arguments_and_query_of_an_id_not_loaded_only_say_so(self):
        for server in SERVERS:
            with self.subTest(server=server):
                info = self.file(server, "none.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load")]),
                    (0.1, [cmd("/tenz_query", 3), cmd("/tenz_query", 3, info)]),
                )
                self.assert_lines(
                    server,
                    console,
                    [
                        "Error: tenz_load needs a path to a .ts file",
                        "TenzBackend: id 3 not found",
                        "TenzBackend: id 3 not found",
                    ],
                )
                self.assertEqual(count(console, "TenzBackend: loading "), 0, console)
                self.assertEqual(count(console, "- idx: "), 0, console)
                self.assertFalse(os.path.exists(info))

    def test_set_changes_what_the_next_report_lists_and_refusals_change_nothing(self):
        for server in SERVERS:
            with self.subTest(server=server):
                before, refused, after = (self.file(server, name) for name in ("before", "refused", "after"))
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", 2, self.extendable), cmd("/tenz_query", 2, before)]),
                    (0.1, [cmd("/tenz_set", -1, 0, "true"), cmd("/tenz_set", 2, 0), cmd("/tenz_set", 2)]),
                    (0.2, [cmd("/tenz_query", 2, refused)]),
                    (0.3, [cmd("/tenz_set", 2, 0, "true")]),
                    (0.4, [cmd("/tenz_query", 2, after)]),
                )
                self.assert_file(before, extendable_report(2, self.extendable, extended=False))
                self.assert_file(refused, extendable_report(2, self.extendable, extended=False))
                self.assert_file(after, extendable_report(2, self.extendable, extended=True))
                self.assert_lines(
                    server,
                    console,
                    [
                        "TenzBackend: tenz_set: model id -1 is not an id from 0 to 65535",
                        "Error: SetCmd needs a value as a string, an integer or a float",
                        "Error: SetCmd needs a model and a setting indices",
                    ],
                )

    def test_one_id_rule_nothing_wraps_and_nothing_falls_back_to_a_free_id(self):
        refusals = [
            (-5, "-5"), (70000, "70000"), ("3", '"3"'), (-2.5, "-2.5"),
        ]
        for server in SERVERS:
            with self.subTest(server=server):
                info = self.file(server, "all.yaml")
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", sent, self.gain) for sent, _ in refusals]
                     + [cmd("/tenz_load", 65535, self.encoder)]),
                    (0.1, [cmd("/tenz_query", -2), cmd("/tenz_set", 70000 + 65536, 0, "1"),
                           cmd("/tenz_set", 65535, 70000, "1")]),
                    (0.2, [cmd("/tenz_query", -1, info)]),
                )
                # Only the last id holds a model: -5 did not go to 65531, nor 70000 to 4464, nor "3" to 0.
                self.assert_file(info, encoder_report(65535, self.encoder))
                lines = [f"TenzBackend: tenz_load: model id {shown} is not an id from 0 to 65535, nor -1 for a free "
                         "one; nothing loaded" for _, shown in refusals]
                lines += ["TenzBackend: tenz_query: model id -2 is not an id from 0 to 65535, nor -1 for all models",
                          "TenzBackend: tenz_set: model id 135536 is not an id from 0 to 65535",
                          "TenzBackend: tenz_set: setting index 70000 is not an index from 0 to 65535"]
                self.assert_lines(server, console, lines)
                if server == "scsynth":
                    for line in lines:
                        self.assertEqual(count(console, line + "\n"), 1, console)
                    self.assertEqual(count(console, "TenzBackend: loading "), 1, console)

    def test_an_automatic_load_of_a_path_loaded_automatically_before_goes_back_to_its_id(self):
        for server in SERVERS:
            with self.subTest(server=server):
                first, again, info = (self.file(server, name) for name in ("first.yaml", "again.yaml", "all.yaml"))
                console = self.render(
                    server,
                    (0.0, [cmd("/tenz_load", -1, self.gain, first)]),
                    (0.1, [cmd("/tenz_load", -1, self.encoder), cmd("/tenz_load", 7, self.encoder)]),
                    # A block run again: the same id, no second copy. An explicit id's model is not one
                    # an automatic load goes back to: the encoder above kept its automatic id 1.
                    (0.2, [cmd("/tenz_load", -1, self.gain, again), cmd("/tenz_load", -1, self.encoder)]),
                    (0.3, [cmd("/tenz_query", -1, info)]),
                )
                self.assert_file(first, gain_report(0, self.gain))
                self.assert_file(again, gain_report(0, self.gain))
                self.assert_file(info, gain_report(0, self.gain) + encoder_report(1, self.encoder)
                                 + encoder_report(7, self.encoder))
                self.assert_lines(server, console, [f"TenzBackend: model 0 already loaded {self.gain}",
                                                    f"TenzBackend: model 1 already loaded {self.encoder}"])
                if server == "scsynth":
                    self.assertEqual(count(console, "TenzBackend: loading "), 3, console)

    def test_a_path_that_yaml_must_quote_is_quoted_in_the_report_and_reads_back(self):
        folder = os.path.join(self.tmp.name, "a: b")
        os.makedirs(folder)
        path = os.path.join(folder, "tenz gain #2.ts")
        shutil.copy(self.gain, path)
        for server in SERVERS:
            with self.subTest(server=server):
                info = self.file(server, "odd.yaml")
                self.render(server, (0.0, [cmd("/tenz_load", 4, path, info)]))
                quoted = '"' + path.replace("\\", "\\\\").replace('"', '\\"') + '"'
                self.assert_file(info, gain_report(4, quoted))
                self.assertEqual(yaml.safe_load(read(info))[0]["modelPath"], path)


if __name__ == "__main__":
    unittest.main()
