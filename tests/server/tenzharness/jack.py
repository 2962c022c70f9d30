"""The JACK dummy driver that real-time tests run the servers on, one test at a time."""

import fcntl
import os
import subprocess
import time

from .paths import HarnessError
from .processes import poll_until, read_text, stop_process

# JACK's own variable names the server every client of this process and its children talks to.
# Unset, tests use JACK's default server, one test on the machine at a time. Named, the tests run
# a dummy server of that name with a lock of its own, so two test runs (say two checkouts) can run
# their real-time tests side by side; the servers, sclang and its servers inherit the name.
SERVER_NAME = os.environ.get("JACK_DEFAULT_SERVER", "default")
LOCK_PATH = "/tmp/tenz-jackd.lock" if SERVER_NAME == "default" else f"/tmp/tenz-jackd-{SERVER_NAME}.lock"
# No JACK client of ours may start a server of its own (it would outlive the test).
JACK_ENV = {"JACK_NO_START_SERVER": "1"}


def jack_running():
    """True when a JACK server answers on this machine (ours or someone's)."""
    try:
        done = subprocess.run(
            ["jack_wait", "-c"], capture_output=True, text=True, timeout=10, env=dict(os.environ, **JACK_ENV)
        )
    except subprocess.TimeoutExpired:
        return False
    return done.stdout.strip() == "running"


class JackDummy:
    """Context manager: holds the machine-wide real-time test lock and a JACK dummy server.

    Two dummy JACK servers of one name cannot run at once, so every real-time test takes LOCK_PATH first
    (waiting up to lock_timeout seconds). A JACK server that already runs is used as it is and left
    running; otherwise jackd --no-realtime -d dummy is started here and stopped again by its pid.
    """

    def __init__(self, sample_rate=48000, period=64, lock_timeout=600, start_timeout=15):
        self.sample_rate = sample_rate
        self.period = period
        self.lock_timeout = lock_timeout
        self.start_timeout = start_timeout
        self.process = None
        self._lock = None
        self._log_path = f"/tmp/tenz-jackd-{os.getpid()}.log"

    def __enter__(self):
        self._take_lock()
        try:
            if not jack_running():
                self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if self.process is not None:
                stop_process(self.process, grace=0)
                self.process = None
                if os.path.exists(self._log_path):
                    os.remove(self._log_path)
        finally:
            if self._lock is not None:
                fcntl.flock(self._lock, fcntl.LOCK_UN)
                self._lock.close()
                self._lock = None
        return False

    def log(self):
        """What our jackd printed so far (empty when an existing server is used)."""
        return read_text(self._log_path)

    def _take_lock(self):
        self._lock = open(LOCK_PATH, "a")
        deadline = time.monotonic() + self.lock_timeout
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    self._lock.close()
                    self._lock = None
                    raise HarnessError(f"another real-time test held {LOCK_PATH} for over {self.lock_timeout} s")
                time.sleep(0.1)

    def _start(self):
        command = ["jackd", "-n", SERVER_NAME, "--no-realtime", "-d", "dummy", "-r", str(self.sample_rate), "-p", str(self.period)]
        with open(self._log_path, "wb") as log:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=dict(os.environ, **JACK_ENV),
            )
        # jack_wait -w polls only once a second; asking every 50 ms starts the tests sooner.
        ready = poll_until(lambda: self.process.poll() is not None or jack_running(), self.start_timeout)
        ready = ready and self.process.poll() is None
        if not ready:
            raise HarnessError(f"jackd did not start within {self.start_timeout} s:\n{self.log()}")
