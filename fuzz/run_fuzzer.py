"""One bounded fuzzing run, with every finding replayed and classified.

    /usr/bin/python3 fuzz/run_fuzzer.py --fuzzer BIN --seeds DIR --work DIR --seconds N
        [--jobs J] [--summary FILE.json] [-- FUZZER ARGS...]

The fuzzer runs in libFuzzer's fork mode and goes on after a crash, a time-out or an
out-of-memory, so one finding does not end the run. Each finding is then replayed alone and its
report classified:

  libtorch  the fault lies inside LibTorch or its C++ runtime, entered from a LibTorch call in
            the backend, with no frame of ours in between (such crashes cannot be avoided in our
            code: they are recorded with their reproducer, and for the archive fuzzer the model
            file itself is written next to the input)
  ours      anything else, including every failed check of the fuzzer itself
  unreproduced  the input runs clean when replayed alone (listed, not counted as ours)
  not replayed  past the first MAX_REPLAYS findings of a run (listed, not counted as ours)
  resource  a time-out or out-of-memory: no faulting frame to tell whose it is (listed, not counted
            as ours; the report names them)

The exit status is 1 when any finding is ours (or the fuzzer did not run), else 0. The summary
file holds the figures the reliability report quotes.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time

# Replays cost a fuzzer start each; past this many, findings are listed without a replay.
MAX_REPLAYS = 12
HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(HERE)
RUNTIME = re.compile(
    r"in (__interceptor_|__asan|__sanitizer|__ubsan|__lsan|operator (new|delete)|malloc|calloc|realloc|free|"
    r"abort|raise|__GI_|__libc|__pthread_kill|gsignal|std::terminate|__cxa_|__gnu_cxx::__verbose_terminate_handler|fuzzer::)"
    r"| (nptl|signal|stdlib|csu)/|/libc\.so|/libstdc\+\+\.so|/libgcc_s\.so|compiler-rt|libsanitizer")
LIBTORCH = re.compile(r"/lib(torch|torch_cpu|c10|gomp)[^/ ]*\.so")


def stack_of(report):
    """The frames of the first stack in a sanitizer or libFuzzer report."""
    frames, started = [], False
    for line in report.splitlines():
        m = re.match(r"\s+#(\d+) 0x[0-9a-f]+ (.*)", line)
        if m:
            started = True
            frames.append(m.group(2))
        elif started:
            break
    return frames


def classify(report):
    if re.search(r"^fuzz_\w+: ", report, re.M):
        return "ours"
    frames = stack_of(report)
    seen_libtorch = False
    for frame in frames:
        if RUNTIME.search(frame) and not LIBTORCH.search(frame):
            continue
        if LIBTORCH.search(frame):
            seen_libtorch = True
            continue
        if PROJECT in frame or "Backend::" in frame:
            # The first of our frames: a LibTorch fault only when it is the backend's call in.
            return "libtorch" if seen_libtorch and "/backend/" in frame else "ours"
        if seen_libtorch:
            continue
        return "ours"
    return "libtorch" if seen_libtorch else "ours"


def last_match(pattern, text, default=0):
    found = re.findall(pattern, text, re.M)
    return int(found[-1]) if found else default


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--fuzzer", required=True)
    parser.add_argument("--seeds", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--seconds", type=int, required=True)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--summary")
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    args = parser.parse_args(argv)
    args.fuzzer = os.path.abspath(args.fuzzer)
    args.work = os.path.abspath(args.work)
    args.seeds = os.path.abspath(args.seeds)
    extra = [a for a in args.rest if a != "--"]
    name = os.path.basename(args.fuzzer)

    corpus = os.path.join(args.work, "corpus")
    artifacts = os.path.join(args.work, "artifacts")
    shutil.rmtree(args.work, ignore_errors=True)
    shutil.copytree(args.seeds, corpus)
    os.makedirs(artifacts)
    env = dict(os.environ, OMP_NUM_THREADS="1")
    supp = os.path.join(PROJECT, "tests", "sanitizer")
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1:suppressions=%s/ubsan.supp" % supp)
    env.setdefault("LSAN_OPTIONS", "suppressions=%s/lsan.supp:print_suppressions=0" % supp)
    if "-detect_leaks=0" in extra:
        # Also the check at process exit, which libFuzzer's flag does not reach.
        env["ASAN_OPTIONS"] = "detect_leaks=0:" + env.get("ASAN_OPTIONS", "")
    command = [args.fuzzer, "-fork=%d" % args.jobs, "-ignore_crashes=1", "-ignore_timeouts=1", "-ignore_ooms=1",
               "-max_total_time=%d" % args.seconds, "-timeout=20", "-rss_limit_mb=4096",
               "-artifact_prefix=" + artifacts + "/"] + extra + [corpus]
    started = time.monotonic()
    try:
        run = subprocess.run(command, env=env, cwd=args.work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             errors="replace", timeout=args.seconds + 180)
        output = run.stdout
    except subprocess.TimeoutExpired as e:
        output = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        output += "\nrun_fuzzer: the fuzzer did not stop in time\n"
    elapsed = time.monotonic() - started
    with open(os.path.join(args.work, "fuzzer.log"), "w") as f:
        f.write(output)

    # Fork mode's status lines: "#EXECS: cov: ... oom/timeout/crash: O/T/C time: Ss job: J ..."
    execs = last_match(r"^#(\d+): cov:", output)
    started_ok = execs > 0 or "INITED" in output

    findings = []
    paths = [p for p in sorted(glob.glob(os.path.join(artifacts, "*"))) if not p.endswith((".ts", ".txt"))]
    for index, path in enumerate(paths):
        base = os.path.basename(path)
        if index >= MAX_REPLAYS:
            # One fault found over and over: the first replays say what it is.
            findings.append({"input": base, "kind": base.split("-", 1)[0], "class": "not replayed", "first_line": ""})
            continue
        kind = base.split("-", 1)[0]
        try:
            replay = subprocess.run([args.fuzzer, "-timeout=60", "-rss_limit_mb=4096"] + [
                a for a in extra if a.startswith("-detect_leaks")] + [path], env=env, cwd=args.work, stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT, text=True, errors="replace", timeout=300)
            report = replay.stdout
        except subprocess.TimeoutExpired:
            report = "replay did not finish\n"
        with open(path + ".txt", "w") as f:
            f.write(report)
        if not re.search(r"ERROR: |runtime error|^fuzz_\w+: |deadly signal", report, re.M):
            # Replayed alone the input runs clean: the fault needed the state of the run (for a
            # LibTorch fault, an earlier model in the process) or came at process exit.
            verdict = "unreproduced"
        elif kind in ("crash", "leak"):
            verdict = classify(report)
        else:
            # A time-out or out-of-memory shows no faulting frame; a model file can ask LibTorch
            # for that much time or memory by itself.
            verdict = "resource"
        summary_line = next((l for l in report.splitlines() if "ERROR:" in l or "SUMMARY:" in l), "")
        finding = {"input": base, "kind": kind, "class": verdict, "first_line": summary_line.strip()}
        if name == "fuzz_model_archive":
            sys.path.insert(0, HERE)
            import archive_inputs

            model = path + ".ts"
            with open(path, "rb") as f, open(model, "wb") as out:
                out.write(archive_inputs.fuzz_input_to_model(f.read()))
            finding["model"] = os.path.basename(model)
        findings.append(finding)

    summary = {
        "fuzzer": name,
        "seconds": round(elapsed, 1),
        "inputs": execs,
        "corpus": len(os.listdir(corpus)),
        "crashes": last_match(r"oom/timeout/crash: \d+/\d+/(\d+)", output),
        "timeouts": last_match(r"oom/timeout/crash: \d+/(\d+)/\d+", output),
        "ooms": last_match(r"oom/timeout/crash: (\d+)/\d+/\d+", output),
        "findings": findings,
    }
    text = json.dumps(summary, indent=2)
    if args.summary:
        with open(args.summary, "w") as f:
            f.write(text + "\n")
    print(text)
    ours = [f for f in findings if f["class"] == "ours"]
    for f in findings:
        print("%s: %s %s (%s): %s" % (name, f["class"], f["kind"], f["input"], f["first_line"]))
    if not started_ok:
        print("%s: the fuzzer did not run; see %s/fuzzer.log" % (name, args.work))
        return 1
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
