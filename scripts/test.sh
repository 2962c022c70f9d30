#!/usr/bin/env bash
# Builds and runs every test: the build, the format check, unit tests, offline and real-time tests
# on the real servers, then the unit and concurrency tests again under AddressSanitizer+UBSan and
# ThreadSanitizer, the audio thread's real-time tests under RealtimeSanitizer, and short fuzzing
# runs. Warnings in our code are errors in every build here.
# Prints each stage's time at the end.
#   TENZ_SKIP_SANITIZERS=1   leaves out the sanitizer builds and the fuzzing runs (quicker local runs)
#   TENZ_FUZZ_SECONDS=N      length of each short fuzzing run (default 20)
#   TENZ_JOBS=N              parallel compile and test jobs (default: the CPUs this process may use)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# Counted before OMP_NUM_THREADS is set below: GNU nproc would give that variable's value instead.
# nproc without it honours the affinity mask, so a run under `taskset -c 0,1` counts 2 (nproc --all
# and getconf _NPROCESSORS_ONLN count the whole machine and would oversubscribe those two CPUs).
jobs=${TENZ_JOBS:-$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)}
export TENZ_JOBS=$jobs
# LibTorch's own thread pool would oversubscribe the machine when tests run side by side.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}

timings=()
started=$(date +%s)
stage_started=$started
# Records how long the stage that just ended took.
stage_done() {
    local now
    now=$(date +%s)
    timings+=("$(printf '%-28s %5d s' "$1" $((now - stage_started)))")
    stage_started=$now
}
print_timings() {
    local status=$?
    echo "test: stage times (jobs=$jobs, exit $status)"
    [ ${#timings[@]} -eq 0 ] || printf '  %s\n' "${timings[@]}"
    printf '  %-28s %5d s\n' total $(($(date +%s) - started))
}
trap print_timings EXIT

build_dir=${TENZ_BUILD_DIR:-$here/build}
# setup.sh also installs what is missing, clang-format included, so the format check comes after it.
# The benchmarks are built too (not run): nothing else compiles them, and a change to an interface
# they use would otherwise break `./run.sh bench` unseen.
TENZ_BUILD_DIR=$build_dir "$here/scripts/setup.sh" -DTENZ_WERROR=ON -DTENZ_BUILD_BENCH=ON
stage_done "build"
"$here/scripts/check_format.sh"
stage_done "format check"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE "server|realtime"
stage_done "unit and concurrency tests"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L server
stage_done "offline server tests"
# Real-time tests share one JACK dummy driver: one at a time.
ctest --test-dir "$build_dir" --output-on-failure -j 1 -L realtime
stage_done "real-time tests"

# The demo, in its short form, on both servers: the files it promises and the latency it measures.
for demo_server in scsynth supernova; do
    demo_out=$(mktemp -d)
    demo_args=(--short)
    [ "$demo_server" = supernova ] && demo_args+=(--supernova)
    TENZ_BUILD_DIR=$build_dir TENZ_DEMO_OUT=$demo_out "$here/scripts/demo.sh" "${demo_args[@]}" >"$demo_out.log" 2>&1 \
        || { cat "$demo_out.log" >&2; exit 1; }
    /usr/bin/python3 "$here/demo/check.py" "$demo_out"
    rm -rf "$demo_out" "$demo_out.log"
done

if [ -z "${TENZ_SKIP_SANITIZERS:-}" ]; then
    supp=$here/tests/sanitizer
    # g++'s -fsanitize=undefined leaves out float-to-int overflow, which command arguments can cause.
    TENZ_BUILD_DIR=$here/build-asan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" -DTENZ_WERROR=ON \
        -DTENZ_SANITIZE=address,undefined,float-cast-overflow
    stage_done "ASan+UBSan build"
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
        LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp \
        ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" -LE "server|realtime"
    stage_done "ASan+UBSan tests"

    TENZ_BUILD_DIR=$here/build-tsan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" -DTENZ_WERROR=ON \
        -DTENZ_SANITIZE=thread
    stage_done "TSan build"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp" \
        ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -L concurrency
    stage_done "TSan tests"

    # The plug-ins built by clang 22 with RealtimeSanitizer, and the real-time tests of what runs on
    # the audio thread on both servers under it: the contract's scenario, the units', a reload and
    # quits while units play, and the test that shows a deliberate violation is reported.
    TENZ_BUILD_DIR=$here/build-rtsan TENZ_BUILD_TYPE=RelWithDebInfo \
        TENZ_BUILD_TARGETS="TenzUGens_scsynth TenzUGens_supernova tenz_rtsan_preload TenzRtViolation_scsynth TenzRtViolation_supernova" \
        "$here/scripts/setup.sh" -DTENZ_WERROR=ON -DTENZ_RTSAN=ON -DCMAKE_CXX_COMPILER=clang++-22
    stage_done "RTSan build"
    ctest --test-dir "$here/build-rtsan" --output-on-failure -j 1 \
        -R '^server_(rt_contract|rtsan_violation|units|settings|messages|quit)_realtime$'
    stage_done "RTSan real-time tests"

    # Short bounded fuzzing runs (clang, libFuzzer); ./run.sh reliability runs them longer.
    fuzz_dir=$here/build-fuzz
    cmake -S "$here" -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTENZ_WERROR=ON \
        -DTENZ_BUILD_FUZZ=ON -DTENZ_SANITIZE=address,undefined -DTENZ_FUZZ_SECONDS=${TENZ_FUZZ_SECONDS:-20} >/dev/null
    cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_model_archive fuzz_setting_text fuzz_commands tenz_fuzz_fixtures
    stage_done "fuzz build"
    ctest --test-dir "$fuzz_dir" --output-on-failure -j 1 -L fuzz
    stage_done "fuzzing runs"
fi
