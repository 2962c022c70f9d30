#!/usr/bin/env bash
# Builds and runs every test: unit tests, offline and real-time tests on the real servers, then
# the unit and concurrency tests again under AddressSanitizer+UBSan and ThreadSanitizer, and short
# fuzzing runs.
#   TENZ_SKIP_SANITIZERS=1   leaves out the sanitizer and fuzzing builds (quicker local runs)
#   TENZ_FUZZ_SECONDS=N      length of each short fuzzing run (default 20)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${TENZ_JOBS:-$(nproc)}
# LibTorch's own thread pool would oversubscribe the machine when tests run side by side.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}

build_dir=${TENZ_BUILD_DIR:-$here/build}
TENZ_BUILD_DIR=$build_dir "$here/scripts/setup.sh"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE "server|realtime"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L server
# Real-time tests share one JACK dummy driver: one at a time.
ctest --test-dir "$build_dir" --output-on-failure -j 1 -L realtime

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
    TENZ_BUILD_DIR=$here/build-asan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" \
        -DTENZ_SANITIZE=address,undefined,float-cast-overflow
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
        LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
        UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp \
        ctest --test-dir "$here/build-asan" --output-on-failure -j "$jobs" -LE "server|realtime"

    TENZ_BUILD_DIR=$here/build-tsan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" -DTENZ_SANITIZE=thread
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp" \
        ctest --test-dir "$here/build-tsan" --output-on-failure -j "$jobs" -L concurrency

    # Short bounded fuzzing runs (clang, libFuzzer); ./run.sh reliability runs them longer.
    fuzz_dir=$here/build-fuzz
    cmake -S "$here" -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTENZ_BUILD_FUZZ=ON -DTENZ_SANITIZE=address,undefined -DTENZ_FUZZ_SECONDS=${TENZ_FUZZ_SECONDS:-20} >/dev/null
    cmake --build "$fuzz_dir" -j "$jobs" --target fuzz_model_archive fuzz_setting_text fuzz_commands tenz_fuzz_fixtures
    ctest --test-dir "$fuzz_dir" --output-on-failure -j 1 -L fuzz
fi
