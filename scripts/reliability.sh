#!/usr/bin/env bash
# The reliability runs, and the report made from them (docs/reliability.md):
#   scripts/reliability.sh            long runs: fuzzers 10 minutes each, soak 10 minutes per server
#   scripts/reliability.sh --short    CI's size: fuzzers 20 s each, soak 20 s per server
#   scripts/reliability.sh --report   only rewrites the report from the last run's figures
# Steps: a release build and the real-time reliability tests (broken and misbehaving models,
# quitting while units play, the soak); the LibTorch crash reproducers against both servers;
# the fuzzers (clang, ASan+UBSan); the unit tests under ASan+UBSan and the concurrency tests under
# TSan. Builds go to build-reliability-*/, figures to build-reliability-out/ (kept for --report).
#   TENZ_FUZZ_SECONDS, TENZ_SOAK_SECONDS   override the lengths
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mode=long
case "${1:-}" in
    --short) mode=short ;;
    --report) mode=report ;;
    "") ;;
    *) echo "usage: scripts/reliability.sh [--short|--report]" >&2; exit 2 ;;
esac
python=/usr/bin/python3
out=${TENZ_RELIABILITY_DIR:-$here/build-reliability-out}
jobs=${TENZ_JOBS:-4}

report() {
    "$python" "$here/tests/reliability/report.py" "$out" > "$here/docs/reliability.md"
    echo "reliability: report written to docs/reliability.md"
}
if [ "$mode" = report ]; then
    report
    exit 0
fi

if [ "$mode" = short ]; then
    fuzz_seconds=${TENZ_FUZZ_SECONDS:-20}
    soak_seconds=${TENZ_SOAK_SECONDS:-20}
else
    fuzz_seconds=${TENZ_FUZZ_SECONDS:-600}
    soak_seconds=${TENZ_SOAK_SECONDS:-600}
fi
started=$(date +%s)
rm -rf "$out"
mkdir -p "$out/figures" "$out/fuzz"
supp=$here/tests/sanitizer
status=0
# CI's setting for the test run; test_reliability_quit measures without it on purpose.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-1}

echo "reliability: release build and real-time tests"
rel=$here/build-reliability-rel
TENZ_JOBS=$jobs TENZ_BUILD_DIR=$rel "$here/scripts/setup.sh"
TENZ_RELIABILITY_OUT=$out/figures \
    ctest --test-dir "$rel" --output-on-failure -j 1 -R "server_reliability_hostile" || status=1

# What CTest gives the server tests, for those that run outside it.
server_env=(TENZ_PLUGIN_DIR_SCSYNTH=$rel/plugins/scsynth TENZ_PLUGIN_DIR_SUPERNOVA=$rel/plugins/supernova
    TENZ_SOURCE_DIR=$here TENZ_TEST_CACHE=$rel/server-test-cache PYTHONPATH=$here/tests/server
    TENZ_RELIABILITY_OUT=$out/figures)
# Outside CTest, whose time limit would cut a long soak short.
echo "reliability: soak, ${soak_seconds} s per server"
env "${server_env[@]}" TENZ_SOAK_SECONDS="$soak_seconds" "$python" "$here/tests/server/test_soak.py" || status=1
# A hundred quits per server (34 rounds at each of three buffer sizes); CI runs two rounds.
echo "reliability: quitting while threaded units play"
env "${server_env[@]}" TENZ_QUIT_ROUNDS=34 "$python" "$here/tests/server/test_reliability_quit.py" || status=1

echo "reliability: LibTorch crash reproducers against both servers"
env "${server_env[@]}" "$python" "$here/tests/reliability/check_known_crashes.py" "$out/known_crashes.json" || status=1

echo "reliability: fuzzers, ${fuzz_seconds} s each"
fuzz=$here/build-reliability-fuzz
cmake -S "$here" -B "$fuzz" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTENZ_BUILD_FUZZ=ON -DTENZ_SANITIZE=address,undefined > /dev/null
cmake --build "$fuzz" -j "$jobs" --target fuzz_model_archive fuzz_setting_text fuzz_commands tenz_fuzz_fixtures
declare -A fuzz_args=(
    [fuzz_model_archive]="-max_len=65536 -detect_leaks=0"
    [fuzz_setting_text]="-max_len=256 -dict=$here/fuzz/setting_text.dict"
    [fuzz_commands]="-max_len=2048")
for name in fuzz_model_archive fuzz_setting_text fuzz_commands; do
    # shellcheck disable=SC2086
    "$python" "$here/fuzz/run_fuzzer.py" --fuzzer "$fuzz/fuzz/$name" --seeds "$fuzz/fuzz/corpus/$name" \
        --work "$out/fuzz-work/$name" --seconds "$fuzz_seconds" --jobs 2 --summary "$out/fuzz/$name.json" \
        -- ${fuzz_args[$name]} || status=1
done

sanitizer_pass() {
    local name=$1 dir=$2
    shift 2
    ctest --test-dir "$dir" -j "$jobs" --output-junit "$out/$name.xml" "$@" > "$out/$name.log" 2>&1 || status=1
    "$python" "$here/tests/reliability/sanitizer_summary.py" "$name" "$out/$name.xml" \
        "$dir/Testing/Temporary/LastTest.log" "$out/sanitizers.json"
}
echo "reliability: unit tests under ASan+UBSan"
asan=$here/build-reliability-asan
TENZ_JOBS=$jobs TENZ_BUILD_DIR=$asan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" \
    -DTENZ_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp \
    sanitizer_pass "ASan+UBSan" "$asan" -LE "server|realtime"
echo "reliability: concurrency tests under TSan"
tsan=$here/build-reliability-tsan
TENZ_JOBS=$jobs TENZ_BUILD_DIR=$tsan TENZ_BUILD_TYPE=RelWithDebInfo "$here/scripts/setup.sh" \
    -DTENZ_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$supp/tsan.supp" \
    sanitizer_pass "TSan" "$tsan" -L concurrency

finished=$(date +%s)
"$python" - "$out/run.json" "$mode" "$((finished - started))" "$fuzz_seconds" "$soak_seconds" <<'PY'
import json, os, platform, sys, time
json.dump({"mode": sys.argv[2], "seconds": int(sys.argv[3]), "finished": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
           "machine": platform.platform(), "cores": os.cpu_count(), "fuzz_seconds": int(sys.argv[4]),
           "soak_seconds": float(sys.argv[5])}, open(sys.argv[1], "w"), indent=2)
PY
report
exit $status
