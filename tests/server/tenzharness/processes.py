"""Starting, waiting for and stopping the processes a test runs: always by pid, always bounded."""

import os
import signal
import socket
import subprocess
import threading
import time

from .paths import HarnessError


def reserve_udp_port():
    """Binds a free loopback UDP port and returns (socket, port); close the socket to hand the port over."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    return sock, sock.getsockname()[1]


def free_udp_port():
    sock, port = reserve_udp_port()
    sock.close()
    return port


def read_text(path):
    try:
        with open(path, "rb") as file:
            return file.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def stop_process(process, grace=5.0):
    """Stops one process we started: waits `grace` seconds, then SIGTERM, then SIGKILL; returns its code."""
    try:
        return process.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    for sig, wait in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
        try:
            os.kill(process.pid, sig)
        except ProcessLookupError:
            break
        try:
            return process.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            continue
    return process.poll()


def run_logged(command, log_path, timeout, env=None, cwd=None):
    """Runs a command with stdout and stderr into one file (line-buffered, so in order as far as the
    process allows); returns its exit code, or raises HarnessError after `timeout` seconds."""
    with open(log_path, "wb") as log:
        process = subprocess.Popen(
            ["stdbuf", "-oL", "-eL", *command],
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            env=env,
            cwd=cwd,
        )
    # A blocking wait returns the moment the process ends; Popen.wait with a timeout polls, in
    # steps that grow to 50 ms, which a benchmark timing short renders would count as the render's.
    expired = threading.Event()

    def expire():
        expired.set()
        stop_process(process, grace=0)

    timer = threading.Timer(timeout, expire)
    timer.daemon = True
    timer.start()
    try:
        code = process.wait()
    finally:
        timer.cancel()
    if expired.is_set():
        raise HarnessError(
            f"{os.path.basename(command[0])} did not finish within {timeout} s; output:\n{read_text(log_path)}"
        )
    return code


def poll_until(condition, timeout, interval=0.05):
    """Calls condition() until it returns something true or `timeout` seconds pass; returns the last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)
