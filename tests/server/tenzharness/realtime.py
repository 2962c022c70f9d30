"""A real-time scsynth or supernova with our plug-in, on the JACK dummy driver, driven over UDP."""

import collections
import itertools
import os
import shutil
import socket
import subprocess
import tempfile
import time

from .jack import JACK_ENV, JackDummy
from .osc import IMMEDIATELY, decode_packet, encode_bundle, encode_message, ntp_timetag
from .paths import HarnessError, check_server, server_executable, source_dir, ugen_search_path
from .processes import free_udp_port, read_text, stop_process
from .sclang import compile_synthdefs, synthdef_bytes
from .score import DEFAULT_GROUP
from .wav import read_wav

# Records `n` channels from bus `in` into buffer `bufnum` once, then frees itself.
# The environment for tests that measure latency or compare samples in real time: a worker late on
# a loaded machine is waited for (up to 2 s) instead of its buffer being dropped, so that what such a
# test sees does not depend on the machine's load. What a drop does is tested with the default.
WAIT_FOR_WORKERS = {"TENZ_THREAD_POLICY": "wait_ms=2000"}

# Set by CTest in the RealtimeSanitizer build: the library that brings the sanitizer into every
# real-time server the harness starts. The sanitizer reports and goes on (so that one run shows
# every fault), and a server that reported anything fails its test when it is closed.
RTSAN_LIB = os.environ.get("TENZ_RTSAN_LIB", "")
RTSAN_REPORT = "ERROR: RealtimeSanitizer"

RECORDER_CHANNELS = 8
RECORDER_SOURCE = f"""
(1..{RECORDER_CHANNELS}).collect {{ |n|
    SynthDef(("tenz_record_" ++ n).asSymbol, {{ |bufnum = 0, in = 0|
        RecordBuf.ar(In.ar(in, n), bufnum, loop: 0, doneAction: 2)
    }})
}}
"""


class Recording:
    """A running recorder synth; wait() returns the recorded audio, frames x channels, float32."""

    def __init__(self, server, node, bufnum, frames, channels, path):
        self.server = server
        self.node = node
        self.bufnum = bufnum
        self.frames = frames
        self.channels = channels
        self.path = path

    def wait(self, timeout=None):
        """Waits until the buffer is full, writes it to a float WAV, frees it and reads the file back."""
        server = self.server
        if timeout is None:
            timeout = self.frames / server.sample_rate + 10
        server.wait_reply("/n_end", match=lambda m: m[1] == self.node, timeout=timeout)
        server.request_done(["/b_write", self.bufnum, self.path, "wav", "float"])
        server.request_done(["/b_free", self.bufnum])
        audio, _ = read_wav(self.path)
        return audio


class RealTimeServer:
    """Context manager: a real-time server with our plug-in on a free loopback UDP port.

    On entry it takes the JACK dummy (its own JackDummy unless `jack` is given, to share one across
    several servers), starts the server, waits until it answers /status, asks for notifications and
    creates the default group 1. On exit it quits the server and stops exactly what it started, by
    pid, also when the test failed. Replies the test did not wait for stay in a queue
    (take_replies). workdir: where console and recordings go (kept when given, else removed).
    plugin_folder: load the plug-in from there instead of plugin_dir(server).
    """

    def __init__(
        self,
        server,
        in_channels=2,
        out_channels=2,
        block=64,
        standard_plugins=True,
        extra_args=(),
        jack=None,
        env=None,
        threads=1,
        boot_timeout=30,
        workdir=None,
        plugin_folder=None,
    ):
        self.server = check_server(server)
        self.in_channels = in_channels
        self.out_channels = out_channels
        self.block = block
        self.standard_plugins = standard_plugins
        self.extra_args = [str(arg) for arg in extra_args]
        self.env = dict(env or {})
        self.threads = threads
        self.plugin_folder = plugin_folder
        self.boot_timeout = boot_timeout
        self.sample_rate = 48000
        self.jack = jack
        self._own_jack = None
        self._own_dir = workdir is None
        self.workdir = workdir
        self.process = None
        self.port = None
        self.returncode = None
        self._socket = None
        self._pending = collections.deque(maxlen=10000)
        self._ids = itertools.count(1)
        self._nodes = itertools.count(90000)
        self._buffers = itertools.count(1023, -1)
        self._recorders_loaded = set()
        self._console_path = None
        self._console = ""

    # --- lifetime ---

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix=f"tenz-rt-{self.server}-")
        os.makedirs(self.workdir, exist_ok=True)
        self._console_path = os.path.join(self.workdir, "console.txt")
        if self.jack is None:
            self._own_jack = JackDummy(sample_rate=self.sample_rate).__enter__()
            self.jack = self._own_jack
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._socket.bind(("127.0.0.1", 0))
        for attempt in range(3):
            self._launch()
            if self._wait_ready():
                break
            # The port may have been taken between choosing and binding it: try another one.
            console = self.console()
            self._reap()
            if "in use" not in console or attempt == 2:
                raise HarnessError(f"{self.server} did not answer /status within {self.boot_timeout} s:\n{console}")
        self.request_done(["/notify", 1])
        self.send(["/g_new", DEFAULT_GROUP, 0, 0])
        self.sync()

    def _launch(self):
        self.port = free_udp_port()
        command = [server_executable(self.server), "-u", str(self.port), "-B", "127.0.0.1", "-R", "0", "-D", "0"]
        command += ["-U", ugen_search_path(self.server, self.standard_plugins, self.plugin_folder)]
        command += ["-i", str(self.in_channels), "-o", str(self.out_channels), "-z", str(self.block)]
        if self.server == "supernova":
            command += ["-T", str(self.threads)]
        command += self.extra_args
        self.command = command
        env = dict(os.environ, **JACK_ENV)
        if RTSAN_LIB:
            env["LD_PRELOAD"] = RTSAN_LIB
            supp = os.path.join(source_dir(), "tests", "sanitizer", "rtsan.supp")
            env.setdefault("RTSAN_OPTIONS", f"halt_on_error=0:suppressions={supp}")
        env.update(self.env)
        with open(self._console_path, "ab") as log:
            self.process = subprocess.Popen(
                ["stdbuf", "-oL", "-eL", *command], stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, env=env, cwd=self.workdir,
            )

    def _wait_ready(self):
        deadline = time.monotonic() + self.boot_timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            self.send(["/status"])
            status = self._receive_until(lambda m: m[0] == "/status.reply", 0.1)
            if status is not None:
                # The nominal rate is JACK's, also when a JACK server of someone else's is used.
                self.sample_rate = int(status[8])
                return True
        return False

    def quit(self, timeout=10):
        """Sends /quit and waits for the server to exit; returns its exit code (stops it by pid if needed)."""
        if self.process is None:
            return self.returncode
        if self.process.poll() is None:
            try:
                self.send(["/quit"])
            except OSError:
                pass
        self.returncode = stop_process(self.process, grace=timeout)
        self.process = None
        return self.returncode

    def _reap(self):
        if self.process is not None:
            stop_process(self.process, grace=0)
            self.process = None
        self._remove_shared_memory()

    def _remove_shared_memory(self):
        # A server that was killed leaves its shared memory (named after our port) behind.
        if self.port is not None:
            path = f"/dev/shm/SuperColliderServer_{self.port}"
            if os.path.exists(path):
                os.remove(path)

    def close(self):
        """Quits the server if it still runs, stops our jackd and frees the lock; safe to call twice."""
        try:
            if self.process is not None:
                self.quit()
            self._remove_shared_memory()
        finally:
            if self._console_path:
                self._console = read_text(self._console_path)
            if self._socket is not None:
                self._socket.close()
                self._socket = None
            if self._own_jack is not None:
                self._own_jack.__exit__(None, None, None)
                self._own_jack = None
                self.jack = None
            if self._own_dir and self.workdir and os.path.isdir(self.workdir):
                shutil.rmtree(self.workdir, ignore_errors=True)
                self._console_path = None
        if RTSAN_LIB and RTSAN_REPORT in self._console:
            # Without a symbolizer the stacks hold addresses only: no suppression can match them,
            # so the calls the audio thread makes by design are reported as well.
            unnamed = ("\n(the sanitizer found no llvm-symbolizer to name the functions, so no suppression "
                       "matched: scripts/setup.sh -DTENZ_RTSAN=ON installs llvm-22)"
                       if "invalid path to external symbolizer" in self._console else "")
            raise HarnessError(f"{self.server}: the real-time sanitizer reported a fault on the audio thread:"
                               f"{unnamed}\n{self._console}")

    @property
    def running(self):
        return self.process is not None and self.process.poll() is None

    def console(self):
        """Everything the server printed so far (after close: everything it printed)."""
        return read_text(self._console_path) if self._console_path else self._console

    # --- OSC ---

    def send(self, message):
        """Sends one message, e.g. ["/cmd", "/tenz_load", -1, path]."""
        self._socket.sendto(encode_message(message), ("127.0.0.1", self.port))

    def send_bundle(self, messages, delay=None):
        """Sends messages as one bundle, at once or `delay` seconds from now on the server's clock."""
        timetag = IMMEDIATELY if delay is None else ntp_timetag(delay)
        self._socket.sendto(encode_bundle(timetag, messages), ("127.0.0.1", self.port))

    def _receive_until(self, match, timeout):
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            self._socket.settimeout(remaining)
            try:
                data = self._socket.recv(65536)
            except socket.timeout:
                return None
            for message in decode_packet(data):
                if match(message):
                    return message
                self._pending.append(message)

    def _wait(self, wanted, timeout, what):
        for message in list(self._pending):
            if wanted(message):
                self._pending.remove(message)
                return message
        message = self._receive_until(wanted, timeout)
        if message is None:
            raise HarnessError(
                f"no {what} from {self.server} within {timeout} s; running={self.running}\n"
                f"--- console ---\n{self.console()}"
            )
        return message

    def wait_reply(self, address, match=None, timeout=10):
        """Returns the first reply with this address (and match(reply) true), queued or arriving within
        `timeout` seconds; raises HarnessError with the console when none comes."""
        return self._wait(lambda m: m[0] == address and (match is None or match(m)), timeout, f"{address} reply")

    def request(self, message, reply_address, match=None, timeout=10):
        """Sends message and returns the matching reply (see wait_reply)."""
        self.send(message)
        return self.wait_reply(reply_address, match=match, timeout=timeout)

    def cpu_load(self, timeout=10):
        """(average, peak) CPU of the server's audio thread in percent, as /status reports them."""
        # The reply's arguments: 1, unit generators, synths, groups, synth definitions, average
        # CPU, peak CPU, nominal and actual sample rate (after the address).
        reply = self.request(["/status"], "/status.reply", timeout=timeout)
        return float(reply[6]), float(reply[7])

    def request_done(self, message, timeout=10):
        """Sends an asynchronous server command and waits for its /done; its /fail raises HarnessError."""
        command = message[0]
        self.send(message)
        reply = self._wait(
            lambda m: m[0] in ("/done", "/fail") and len(m) > 1 and m[1] == command, timeout, f"/done {command}"
        )
        if reply[0] == "/fail":
            raise HarnessError(f"{command} failed: {reply[2:]}\n--- console ---\n{self.console()}")
        return reply

    def sync(self, timeout=10):
        """Sends /sync and waits for its /synced: every asynchronous command sent before has finished."""
        sync_id = next(self._ids)
        self.request(["/sync", sync_id], "/synced", match=lambda m: m[1] == sync_id, timeout=timeout)

    def take_replies(self, address=None):
        """Removes and returns the queued replies (those with `address` only, when given)."""
        taken = [m for m in self._pending if address is None or m[0] == address]
        for message in taken:
            self._pending.remove(message)
        return taken

    # --- ids, SynthDefs, recording ---

    def next_node_id(self):
        return next(self._nodes)

    def load_synthdefs(self, names, folder):
        """Sends compiled SynthDefs (see compile_synthdefs) with /d_recv and waits for each."""
        for name in names:
            self.request_done(["/d_recv", synthdef_bytes(name, folder)])

    def start_recording(self, frames, bus=0, channels=1, target=0, add_action=1):
        """Starts recording `frames` frames of `channels` buses from `bus` into a fresh buffer.

        By default the recorder goes to the tail of the root node, after the default group 1
        where tests put their synths. Returns a Recording; its wait() gives the audio.
        """
        if not 1 <= channels <= RECORDER_CHANNELS:
            raise ValueError(f"the recorder takes 1 to {RECORDER_CHANNELS} channels, not {channels}")
        name = f"tenz_record_{channels}"
        if name not in self._recorders_loaded:
            folder = os.path.join(self.workdir, "synthdefs")
            compile_synthdefs(RECORDER_SOURCE, folder)
            self.load_synthdefs([name], folder)
            self._recorders_loaded.add(name)
        bufnum = next(self._buffers)
        self.request_done(["/b_alloc", bufnum, frames, channels])
        node = self.next_node_id()
        self.send(["/s_new", name, node, add_action, target, "bufnum", bufnum, "in", bus])
        path = os.path.join(self.workdir, f"recording-{bufnum}-{node}.wav")
        return Recording(self, node, bufnum, frames, channels, path)

    def record(self, frames, bus=0, channels=1, target=0, add_action=1, timeout=None):
        """start_recording(...).wait(): blocks until `frames` frames are recorded; returns the audio."""
        return self.start_recording(frames, bus, channels, target, add_action).wait(timeout)
