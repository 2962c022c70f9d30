#!/usr/bin/python3
"""What the LibTorch crash reproducers (tests/models/known_crashes.py) do: in a plain Python process
that loaded another model first, and sent to each real-time server after a model was loaded (the
server's model checker tries them in a child process first). Writes OUT_JSON, a list of {file,
libtorch, scsynth, supernova, scsynth_reason, supernova_reason}: the reason is the console line
between the load's first and last message. Needs the variables CTest gives the
server tests (TENZ_PLUGIN_DIR_SCSYNTH, ...), which scripts/reliability.sh sets.

    /usr/bin/python3 tests/reliability/check_known_crashes.py OUT_JSON"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

from tenzharness import SERVERS, HarnessError, JackDummy, RealTimeServer  # noqa: E402

import rt_checks  # noqa: E402


def main(out_json):
    fixtures, _, crashes = rt_checks.generated_models()
    identity = os.path.join(fixtures, "archives", "identity.ts")
    crashers = set(rt_checks.libtorch_crashers(crashes, identity))
    results = [{"file": os.path.basename(p), "libtorch": "crashes" if p in crashers else "raises"} for p in crashes]
    with JackDummy() as jack:
        for server in SERVERS:
            for result, path in zip(results, crashes):
                with RealTimeServer(server, jack=jack) as running:
                    running.send(["/cmd", "/tenz_load", 1, identity])
                    running.sync()
                    running.send(["/cmd", "/tenz_load", 1, path])
                    running.send(["/sync", 77])
                    alive = False
                    for _ in range(100):  # up to 20 s; a crash shows at once
                        try:
                            running.wait_reply("/synced", match=lambda m: m[1] == 77, timeout=0.2)
                            alive = running.running
                            break
                        except HarnessError:
                            if not running.running:
                                break
                    result[server] = "keeps running" if alive else "ends (exit %s)" % running.process.wait(10)
                    lines = running.console().splitlines()
                    ends = [i for i, line in enumerate(lines) if line == "ERROR: TenzBackend can't load model " + path]
                    if ends and ends[-1] > 0:
                        result[server + "_reason"] = lines[ends[-1] - 1]
                    if alive:
                        running.quit()
    with open(out_json, "w") as f:
        json.dump(results, f, indent=2)
        f.write("\n")
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main(sys.argv[1])
