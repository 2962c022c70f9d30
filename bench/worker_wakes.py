"""How often a worker sleeps per buffer it runs: one threaded conv_small unit on scsynth under JACK's
dummy driver (block 64), at 64, 512 and 2048. A worker that is woken exactly once per post sleeps
once per post, which is what a futex wake from the audio thread would cost it; every further sleep is
a look that found nothing. Read from voluntary_ctxt_switches of the threads named tenz-worker.

    worker_wakes.py --build BUILD_DIR --models DIR [--seconds S]
"""

import argparse
import glob
import os
import time

from server_harness import harness_for

import waiting_cost


def sleeps(pid):
    """{thread id: voluntary context switches} of the process's threads named tenz-worker."""
    counts = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(os.path.join(task, "comm")) as file:
                if file.read().strip() != "tenz-worker":
                    continue
            with open(os.path.join(task, "status")) as file:
                line = next(l for l in file if l.startswith("voluntary_ctxt_switches"))
            counts[task] = int(line.split()[1])
        except OSError:
            pass
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--models", required=True)
    parser.add_argument("--seconds", type=float, default=3.0)
    args = parser.parse_args()
    harness = harness_for(args.build)
    model = os.path.join(os.path.abspath(args.models), "conv_small.ts")
    defs_dir = os.path.join(os.path.abspath(args.build), "bench-worker-wakes-defs")
    defs = harness.compile_synthdefs(waiting_cost.SYNTHDEF, defs_dir)
    for size in waiting_cost.BUFFERS:
        with harness.RealTimeServer("scsynth", block=64) as running:
            running.load_synthdefs(defs, defs_dir)
            running.send(["/cmd", "/tenz_load", 0, model])
            running.sync(timeout=60)
            running.send(["/s_new", "tenz_wait_unit", 2000, 0, 1, "id", 0, "size", size, "out", 30])
            running.sync()
            time.sleep(2)
            before, start = sleeps(running.process.pid), time.monotonic()
            time.sleep(args.seconds)
            after, wall = sleeps(running.process.pid), time.monotonic() - start
            running.quit()
        busiest = max(after[k] - before.get(k, 0) for k in after)
        print(f"@{size:<5} the busiest worker slept {busiest / (waiting_cost.RATE / size * wall):.2f} times per post",
              flush=True)


if __name__ == "__main__":
    main()
