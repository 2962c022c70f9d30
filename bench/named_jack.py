"""A JACK dummy server of the benchmark's own, under a name of its own, so that a benchmark runs
beside the tests' shared one instead of waiting for it (several dummy servers may run at once when
each has its own name). `env` is what a server or sclang needs to use it."""

import os
import subprocess
import time


class NamedJack:
    def __init__(self, sample_rate=48000, period=64):
        self.name = f"tenzbench{os.getpid()}"
        self.command = ["jackd", "-n", self.name, "--no-realtime", "-d", "dummy", "-r", str(sample_rate),
                        "-p", str(period)]
        self.env = {"JACK_DEFAULT_SERVER": self.name, "JACK_NO_START_SERVER": "1"}
        self.process = None

    def __enter__(self):
        self.process = subprocess.Popen(self.command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env = dict(os.environ, **self.env)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            done = subprocess.run(["jack_wait", "-c"], capture_output=True, text=True, env=env, timeout=10)
            if done.stdout.strip() == "running":
                return self
            time.sleep(0.2)
        self.__exit__()
        raise RuntimeError(f"jackd -n {self.name} did not start")

    def __exit__(self, *exc):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        return False
