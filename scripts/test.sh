#!/usr/bin/env bash
# Builds and runs every test: the unit and server tests, then the sanitizer builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
build_dir=${TENZ_BUILD_DIR:-$here/build}
jobs=${TENZ_JOBS:-$(nproc)}
# LibTorch's own thread pool would oversubscribe the machine when tests run side by side.
export OMP_NUM_THREADS=${OMP_NUM_THREADS:-2}
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -LE "server|realtime"
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" -L server
# Real-time tests share one JACK dummy driver: one at a time.
ctest --test-dir "$build_dir" --output-on-failure -j 1 -L realtime
