"""Runs one test script in the real sclang and collects what it reports.

A script loads checks.scd (~check, ~waitFor, ~finish) and reports each check on a line of its own:
    TENZ-CHECK ok <name>
    TENZ-CHECK FAIL <name>: <detail>
and "TENZ-DONE" when it got to the end. It learns everything else from TENZ_* environment variables.
"""

import os
import re
import signal
import subprocess
import tempfile

from tenzharness.paths import SCLANG_CLASS_LIBRARY
from tenzharness.processes import free_udp_port, poll_until, read_text, stop_process

HERE = os.path.dirname(os.path.abspath(__file__))
# sclang waits for input for ever when its class library does not compile.
LIBRARY_FAILED = "Library has not been compiled successfully"


class SclangResult:
    def __init__(self, returncode, output):
        self.returncode = returncode
        self.output = output
        self.passed = re.findall(r"^TENZ-CHECK ok (.*)$", output, re.M)
        self.failed = re.findall(r"^TENZ-CHECK FAIL (.*)$", output, re.M)
        self.done = re.search(r"^TENZ-DONE$", output, re.M) is not None

    def problems(self):
        """Everything that makes the run a failure, as text; empty when it passed."""
        problems = [f"failed: {line}" for line in self.failed]
        if LIBRARY_FAILED in self.output:
            problems.append("the class library did not compile")
        if not self.done:
            problems.append("the script did not reach its end")
        if self.returncode != 0:
            problems.append(f"sclang exited with {self.returncode}")
        if not self.passed:
            problems.append("no check ran")
        return "\n".join(problems)

    def describe(self):
        return f"{self.problems()}\n--- sclang ---\n{self.output}"


def run_sclang(script, class_dirs, env=None, timeout=120, workdir=None, config=None):
    """Runs script (a .scd file) with the standard class library and class_dirs; returns SclangResult.

    sclang gets its own UDP port (parallel sclangs cannot share the default one), no display and,
    as root, no browser sandbox. After `timeout` seconds it is stopped by its pid. With `config`, an
    existing sclang configuration file is used as it is (and may be changed by the script, as
    Quarks.install does) instead of one listing class_dirs.
    """
    own_dir = workdir is None
    workdir = workdir or tempfile.mkdtemp(prefix="tenz-sclang-")
    own_config = config is None
    if own_config:
        config = os.path.join(workdir, "sclang_conf.yaml")
        with open(config, "w") as file:
            file.write("includePaths:\n")
            for path in [SCLANG_CLASS_LIBRARY, *class_dirs]:
                file.write(f"  - '{path}'\n")
            file.write("excludeDefaultPaths: true\n")
    log_path = os.path.join(workdir, "sclang.txt")
    full_env = dict(os.environ, QTWEBENGINE_DISABLE_SANDBOX="1", QT_QPA_PLATFORM="offscreen",
                    TENZ_SC_CHECKS=os.path.join(HERE, "checks.scd"), **(env or {}))
    # supernova's DSP threads for a server the script boots: one per core this run may use (see
    # ~sizeDspThreads in checks.scd).
    full_env.setdefault("TENZ_DSP_THREADS", str(len(os.sched_getaffinity(0))))
    command = ["sclang", "-u", str(free_udp_port()), "-l", config, script]
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=full_env, cwd=workdir)
    try:
        poll_until(lambda: process.poll() is not None or LIBRARY_FAILED in read_text(log_path), timeout)
    finally:
        returncode = stop_process(process, grace=0 if process.poll() is None else 5)
    output = read_text(log_path)
    if own_dir:
        for name in ([config] if own_config else []) + [log_path]:
            os.remove(name)
        os.rmdir(workdir)
    return SclangResult(returncode, output)


def stop_reported_server(result, server):
    """Stops a server the script could not quit, by the pid it reported on a line "TENZ-PID N"
    (when that pid is still a `server` process)."""
    for pid in re.findall(r"^TENZ-PID (\d+)$", result.output, re.M):
        try:
            with open(f"/proc/{pid}/comm") as comm:
                if comm.read().strip() == server:
                    os.kill(int(pid), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass
