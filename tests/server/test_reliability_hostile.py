#!/usr/bin/python3
"""Real time, scsynth and supernova under JACK's dummy driver: broken model files and models that
misbehave are sent to a running server, while a reference ramp plays on a bus of its own and a
model keeps running. After each group the server must still answer /status, must have printed
the expected message, and the ramp must not have lost or damaged a sample.

Files that crash LibTorch itself (found by a pre-screen that loads each file after a valid model
in a plain Python process) are not sent: no code of ours can survive them; they are counted in
the figures and the report lists them."""

import os
import sys
import time
import unittest

import numpy

from tenzharness import DEFAULT_GROUP, SERVERS, JackDummy, RealTimeServer, compile_synthdefs, count, count_in_order, fixture_model

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "reliability"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models"))
import hostile  # noqa: E402
import rt_checks  # noqa: E402

RAMP_BUS, MODEL_BUS, CONTROL_BUS = 20, 22, 40
BUFFER = 256
SYNTHDEFS = "[%s, %s, %s, %s]" % (
    rt_checks.RAMP_SOURCE,
    "SynthDef(\\tenz_through, { |id = 0, size = 256, out = 22| "
    "Out.ar(out, TenzUGen.ar(1, id, 0, size, SinOsc.ar(220, 0, 0.5))) })",
    "SynthDef(\\tenz_get, { |id = 0, index = 0, out = 40| Out.kr(out, TenzGet.kr(id, index)) })",
    "SynthDef(\\tenz_set, { |id = 0, index = 0, value = 0.5| TenzSet.kr(id, index, value) })",
)


class HostileModels(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures, cls.broken, cls.known_crashes = rt_checks.generated_models()
        cls.identity = os.path.join(cls.fixtures, "archives", "identity.ts")
        started = time.monotonic()
        cls.crashers = set(rt_checks.libtorch_crashers([p for p, _ in cls.broken], cls.identity))
        cls.prescreen_seconds = time.monotonic() - started
        cls.figures = {}
        cls.jack = JackDummy().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.jack.__exit__(None, None, None)
        rt_checks.write_figures("hostile", cls.figures)

    def start(self, server):
        running = RealTimeServer(server, jack=self.jack, extra_args=["-m", "65536"]).__enter__()
        self.addCleanup(running.__exit__, None, None, None)
        running.load_synthdefs(compile_synthdefs(SYNTHDEFS, running.workdir), running.workdir)
        running.send(["/s_new", "tenz_ramp", running.next_node_id(), 0, DEFAULT_GROUP, "out", RAMP_BUS])
        return running

    def assert_alive(self, running):
        self.assertTrue(running.running, running.console()[-3000:])
        status = running.request(["/status"], "/status.reply", timeout=10)
        self.assertEqual(status[8], 48000.0, status)  # nominal sample rate

    def assert_quits_cleanly(self, running, what):
        # Quitting while threaded units play is test_reliability_quit's subject; here the synths
        # go first, so that an exit code speaks of what the test sent before.
        running.send(["/g_freeAll", DEFAULT_GROUP])
        running.sync()
        time.sleep(0.1)
        code = running.quit()
        if code != 0:
            rt_checks.keep_console(running, what)
        self.assertEqual(code, 0, "%s: the server exited with %s\n%s" % (what, code, running.console()[-2000:]))

    def assert_ramp_intact(self, audio, running, what):
        breaks = rt_checks.ramp_breaks(audio)
        self.assertEqual(len(breaks), 0, "%s: the reference ramp broke at samples %s\n%s"
                         % (what, breaks[:10], running.console()[-2000:]))

    def test_broken_files_are_refused_while_the_server_plays_on(self):
        candidates = [(p, k) for p, k in self.broken if p not in self.crashers]
        for server in SERVERS:
            with self.subTest(server=server):
                running = self.start(server)
                running.send(["/cmd", "/tenz_load", 1, self.identity])
                running.sync()
                through = running.next_node_id()
                running.send(["/s_new", "tenz_through", through, 0, DEFAULT_GROUP, "id", 1, "out", MODEL_BUS])
                recording = running.start_recording(frames=48000 * 8, bus=RAMP_BUS)
                started = time.monotonic()
                # Even ids reload over the playing model 1; odd ones are first loads of id 2 + k.
                for k, (path, _) in enumerate(candidates):
                    running.send(["/cmd", "/tenz_load", 1 if k % 2 == 0 else 2 + k, path])
                    if k % 25 == 24:
                        running.sync(timeout=60)
                running.sync(timeout=60)
                load_seconds = time.monotonic() - started
                self.assert_alive(running)
                self.assert_ramp_intact(recording.wait(timeout=60), running, "loading broken files")

                # Line ends and the backend's "using cpu" (written straight to standard output)
                # are taken out before verdicts are looked for; every path ends in ".ts" and none
                # is a prefix of another. supernova prints our messages from a thread of its own,
                # and the backend's multi-line LibTorch texts on standard error can land inside
                # one of them anywhere: there the verdicts found are counted, not required (the
                # plug-in's code and messages are the same for both servers).
                console = running.console().replace("using cpu", "").replace("\n", "")
                refused_paths = [p for p, _ in candidates if "ERROR: TenzBackend can't load model " + p in console]
                loaded_paths = [p for p, _ in candidates if "TenzBackend: loaded " + p in console]
                unanswered = [p for p, _ in candidates if (p in refused_paths) == (p in loaded_paths)]
                if server == "scsynth":
                    if unanswered:
                        rt_checks.keep_console(running, server + "-broken-files")
                    self.assertEqual(unanswered, [], "files without exactly one load verdict")
                refused = len(refused_paths)
                # The last file reloaded over model 1 may have replaced it; load the identity
                # again and hear it play through the same synth.
                running.send(["/cmd", "/tenz_load", 1, self.identity])
                running.sync()
                audio = running.record(frames=4800, bus=MODEL_BUS)
                self.assertTrue(numpy.isfinite(audio).all())
                self.assertGreater(numpy.abs(audio).max(), 0.1, "the model stopped playing")
                self.assert_quits_cleanly(running, server + "-broken-files")
                self.figures[server + "_broken_files"] = {
                    "files_generated": len(self.broken),
                    "files_sent": len(candidates),
                    "refused": refused,
                    "loaded": len(candidates) - refused,
                    "libtorch_crashers_not_sent": sorted(os.path.basename(p) for p in self.crashers),
                    "load_seconds": round(load_seconds, 2),
                    "verdicts_found_in_console": len(candidates) - len(unanswered),
                    "kinds": sorted({k for _, k in candidates}),
                }

    def test_misbehaving_methods_leave_the_server_and_other_synths_running(self):
        for server in SERVERS:
            with self.subTest(server=server):
                running = self.start(server)
                recording = running.start_recording(frames=48000 * 6, bus=RAMP_BUS)
                outputs = {}
                for k, (name, message) in enumerate(hostile.FORWARD_CASES):
                    model = fixture_model("hostile", name, os.path.join(running.workdir, name + ".ts"))
                    model_id = 10 + k
                    running.send(["/cmd", "/tenz_load", model_id, model])
                    running.sync()
                    node = running.next_node_id()
                    running.send(["/s_new", "tenz_through", node, 0, DEFAULT_GROUP, "id", model_id, "size", BUFFER,
                                  "out", MODEL_BUS + 2 * k])
                    audio = running.record(frames=9600, bus=MODEL_BUS + 2 * k)
                    running.send(["/n_free", node])
                    self.assert_alive(running)
                    if message is not None:
                        self.assertGreater(count_in_order(running.console(), message) if server == "supernova"
                                           else count(running.console(), message), 0, "%s: no '%s'" % (name, message))
                    outputs[name] = audio
                self.assert_ramp_intact(recording.wait(timeout=60), running, "misbehaving methods")
                # A method that fails every time never replaces the zeros the unit started with.
                for name in ("RaisingForward", "TupleForward", "ShortForward", "WideForward", "IntegerForward"):
                    self.assertTrue((outputs[name] == 0).all(), name)
                # NaN is the model's own output and reaches the bus unchanged.
                self.assertTrue(numpy.isnan(outputs["NanForward"][-BUFFER:]).all())
                self.assert_quits_cleanly(running, server + "-methods")

    def test_misbehaving_getters_and_setters_are_reported_once_per_unit_and_command(self):
        for server in SERVERS:
            with self.subTest(server=server):
                running = self.start(server)
                model = fixture_model("hostile", "HostileSettings", os.path.join(running.workdir, "settings.ts"))
                running.send(["/cmd", "/tenz_load", 30, model])
                running.sync()
                recording = running.start_recording(frames=48000 * 3, bus=RAMP_BUS)
                for index, get_message, set_message in hostile.SETTING_CASES:
                    unit, message = ("tenz_get", get_message) if get_message else ("tenz_set", set_message)
                    node = running.next_node_id()
                    running.send(["/s_new", unit, node, 0, DEFAULT_GROUP, "id", 30, "index", index])
                    time.sleep(0.2)
                    running.send(["/n_free", node])
                    running.sync()
                    if set_message:
                        running.send(["/cmd", "/tenz_set", 30, index, "0.5"])
                        running.sync()
                    self.assert_alive(running)
                    # In real time a failure that repeats every block is printed once (off the audio
                    # thread); a command's own failure is printed for the command.
                    lines = [line for line in running.console().splitlines() if line.startswith(message)]
                    self.assertEqual(len(lines), 2 if set_message else 1, running.console())
                self.assert_ramp_intact(recording.wait(timeout=30), running, "misbehaving settings")
                self.assert_quits_cleanly(running, server + "-settings")

    def test_a_model_slower_than_its_buffer_stalls_the_audio_without_losing_it(self):
        import torch

        probe = torch.jit.load(fixture_model("hostile", "SlowForward"))
        x = torch.zeros(1, 1, 2048)
        probe.set_rounds(2000)
        probe(x)
        started = time.perf_counter()
        probe(x)
        per_round = (time.perf_counter() - started) / 2000
        buffer_seconds = 2048 / 48000
        # About two and a half buffers of work per buffer: the audio thread waits at each join.
        rounds = max(1, int(2.5 * buffer_seconds / per_round))
        for server in SERVERS:
            with self.subTest(server=server):
                running = self.start(server)
                model = fixture_model("hostile", "SlowForward", os.path.join(running.workdir, "slow.ts"))
                running.send(["/cmd", "/tenz_load", 40, model])
                running.send(["/cmd", "/tenz_set", 40, 0, str(rounds)])
                running.sync()
                seconds = 2.0
                started = time.monotonic()
                plain = running.record(frames=int(48000 * seconds), bus=RAMP_BUS)
                plain_wall = time.monotonic() - started
                node = running.next_node_id()
                running.send(["/s_new", "tenz_through", node, 0, DEFAULT_GROUP, "id", 40, "size", 2048,
                              "out", MODEL_BUS])
                started = time.monotonic()
                slowed = running.record(frames=int(48000 * seconds), bus=RAMP_BUS)
                slowed_wall = time.monotonic() - started
                model_out = running.record(frames=48000, bus=MODEL_BUS)
                running.send(["/n_free", node])
                self.assert_alive(running)
                self.assert_ramp_intact(plain, running, "before the slow model")
                self.assert_ramp_intact(slowed, running, "with the slow model")
                self.assertGreater(numpy.abs(model_out).max(), 0.1, "the slow model's output never came")
                self.assertEqual(running.quit(), 0, running.console()[-2000:])
                buffers = seconds / buffer_seconds
                self.figures[server + "_slow_model"] = {
                    "buffer_size": 2048,
                    "buffer_ms": round(1000 * buffer_seconds, 2),
                    "inference_ms_measured_in_python": round(1000 * rounds * per_round, 1),
                    "audio_seconds": seconds,
                    "wall_seconds_without_model": round(plain_wall, 3),
                    "wall_seconds_with_model": round(slowed_wall, 3),
                    "stall_ms_per_buffer": round(1000 * max(0.0, slowed_wall - plain_wall) / buffers, 1),
                    "ramp_samples_lost": 0,
                }


if __name__ == "__main__":
    unittest.main()
