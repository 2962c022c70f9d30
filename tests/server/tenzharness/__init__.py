"""Driving the real scsynth and supernova with our plug-in, offline and in real time.

Tests live in tests/server/test_*.py and run under CTest, which sets TENZ_PLUGIN_DIR_SCSYNTH,
TENZ_PLUGIN_DIR_SUPERNOVA and TENZ_SOURCE_DIR; register one with a line in
tests/server/CMakeLists.txt:

    tenz_add_server_test(NAME server_load_command SCRIPT test_load_command.py LABEL server)

Offline (label `server`, run in parallel):

    import tempfile, unittest
    from tenzharness import Score, SERVERS, compile_synthdefs, render_nrt, synthdef_bytes, fixture_model

    class DcTest(unittest.TestCase):
        def test_dc_reaches_the_output(self):
            with tempfile.TemporaryDirectory() as tmp:
                compile_synthdefs('SynthDef(\\dc, { Out.ar(0, DC.ar(0.5)) })', tmp)
                for server in SERVERS:
                    with self.subTest(server=server):
                        score = Score(duration=1.0)
                        score.add(0.0, ["/d_recv", synthdef_bytes("dc", tmp)], ["/s_new", "dc", 1000, 0, 1])
                        result = render_nrt(server, score, out_channels=1)
                        self.assertEqual(result.returncode, 0, result.describe())
                        self.assertTrue((result.audio[:, 0] == 0.5).all())

  Score(duration)                    timed bundles; .add(time, *messages); a final ["/c_set", 0, 0]
                                     bundle at `duration` ends the render. Messages are lists:
                                     ["/cmd", "/tenz_load", 1, path]; int -> i, float -> f, str -> s,
                                     bytes -> b, Double(x) -> d.
  render_nrt(server, score, out_channels, in_audio=None, sample_rate=48000, block=64,
             extra_args=(), standard_plugins=True, workdir=None, timeout=120, env=None, threads=1,
             plugin_folder=None)
                                     -> RenderResult(.returncode, .console, .audio float32 frames x
                                     channels or None, .frames, .describe()). in_audio: numpy frames x
                                     channels. standard_plugins=False searches our plug-in only.
                                     workdir keeps the files (put info files there too).
                                     env: extra variables for the server; threads: supernova's -T;
                                     plugin_folder: load the plug-in from another folder.
  On supernova, leave about 0.5 s after the last event: its console thread may still be printing
  when the render ends. supernova also renders silence from an offline input file, so render_nrt
  plays in_audio into its input buses from buffer 1023 with a synth ahead of group 1: put synths
  that read the input in group 1 (DEFAULT_GROUP, created by every Score unless default_group=False).
  expected_frames(server, duration, sample_rate=48000, block=64)
                                     frames a render produces: scsynth renders the block holding the
                                     final bundle, supernova stops before it.

Real time (label `realtime`, one at a time):

    with RealTimeServer("supernova") as s:
        s.load_synthdefs(compile_synthdefs(SOURCE, s.workdir), s.workdir)
        s.send(["/cmd", "/tenz_load", 1, model_path])
        s.sync()
        s.send(["/s_new", "through", s.next_node_id(), 0, 1])    # group 1 is the default group
        audio = s.record(frames=4800, bus=0, channels=1)        # float32 frames x channels
        self.assertEqual(s.quit(), 0)

  RealTimeServer(server, in_channels=2, out_channels=2, block=64, standard_plugins=True,
                 extra_args=(), jack=None, env=None, threads=1, boot_timeout=30, workdir=None,
                 plugin_folder=None)
      context manager; starts jackd's dummy driver unless one runs (under the lock
      /tmp/tenz-jackd.lock), then the server on a free 127.0.0.1 UDP port; waits for /status,
      asks for notifications (/n_end etc. are queued) and creates group 1.
      .send(msg)  .send_bundle(msgs, delay=None)  .sync(timeout=10)
      .request(msg, reply_address, match=None, timeout=10) -> reply list
      .wait_reply(address, match=None, timeout=10)  .request_done(msg) (raises on /fail)
      .take_replies(address=None)  .console()  .quit() -> exit code  .running  .port  .workdir
      .load_synthdefs(names, folder)  .next_node_id()
      .start_recording(frames, bus=0, channels=1, target=0, add_action=1) -> Recording; .wait()
      .record(frames, bus=0, channels=1, ...) -> audio
  JackDummy()                        context manager to share one jackd across several servers:
                                     RealTimeServer(server, jack=jack).

SynthDefs, models, console, files:

  compile_synthdefs(sc_source, out_dir, timeout=90) -> [names]
      sc_source evaluates to a SynthDef or an Array of them; written as out_dir/NAME.scsyndef by the
      real sclang with the standard class library and sc/Classes; cached by source and class files;
      raises HarnessError with sclang's output on any "ERROR:".
  synthdef_bytes(name, out_dir) -> bytes for ["/d_recv", bytes]
  fixture_model(set_name, name, out_path=None) -> path of NAME.ts of a set of tests/models/
      (scripted by tests/models/script_models.py into the cache the C++ tests share), copied to
      out_path when given.  model_set(set_name) -> the set's folder.
  lines_in_order(console, expected_lines) -> bool; first_missing_line(console, expected_lines)
      whole lines in order, others may come between; the servers' offline progress lines, which
      supernova can splice into the middle of ours, are removed first (without_server_chatter).
  first_missing_in_order(console, expected_lines) -> None or the first line whose characters do not
      all follow in order: what supernova's console keeps when several threads print at once.
  first_missing_on_console(server, console, expected_lines): whole lines on scsynth, characters in
      order on supernova (see console.py and tests/README.md).
  without_plugin_load_lines(console): the console without the lines the plug-in prints once at load.
  count(console, text) -> int; text_diff(actual, expected) -> "" when equal byte for byte
  occurs_on_console(server, console, text, times) -> bool: exactly on scsynth; on supernova bounded
      by the whole occurrences (at most) and the in-order ones (at least).
  read_wav(path) -> (audio, rate); write_wav(path, audio, rate)
  plugin_dir(server), plugin_path(server), source_dir(), SERVERS, HarnessError
"""

from .console import (
    count,
    count_in_order,
    first_missing_in_order,
    first_missing_line,
    first_missing_on_console,
    lines_in_order,
    occurs_on_console,
    text_diff,
    without_plugin_load_lines,
    without_server_chatter,
)
from .jack import JackDummy, jack_running
from .models import fixture_model, model_set
from .nrt import RenderResult, render_nrt
from .osc import Double, decode_message, decode_packet, encode_bundle, encode_message
from .paths import (
    SERVERS,
    STANDARD_PLUGIN_DIR,
    HarnessError,
    plugin_dir,
    plugin_path,
    source_dir,
    ugen_search_path,
)
from .realtime import WAIT_FOR_WORKERS, RealTimeServer, Recording
from .sclang import compile_synthdefs, synthdef_bytes
from .score import DEFAULT_GROUP, Score, expected_frames
from .wav import read_wav, write_wav

__all__ = [
    "compile_synthdefs",
    "count",
    "count_in_order",
    "decode_message",
    "decode_packet",
    "DEFAULT_GROUP",
    "Double",
    "encode_bundle",
    "encode_message",
    "expected_frames",
    "first_missing_in_order",
    "first_missing_line",
    "first_missing_on_console",
    "HarnessError",
    "jack_running",
    "JackDummy",
    "lines_in_order",
    "occurs_on_console",
    "plugin_dir",
    "plugin_path",
    "read_wav",
    "RealTimeServer",
    "WAIT_FOR_WORKERS",
    "Recording",
    "render_nrt",
    "RenderResult",
    "Score",
    "fixture_model",
    "model_set",
    "SERVERS",
    "source_dir",
    "STANDARD_PLUGIN_DIR",
    "synthdef_bytes",
    "text_diff",
    "ugen_search_path",
    "without_plugin_load_lines",
    "without_server_chatter",
    "write_wav",
]
