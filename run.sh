#!/usr/bin/env bash
# The project's commands:
#   ./run.sh demo [--supernova] [--short]  set up, build, and render audio through a model offline
#   ./run.sh test                 set up, build, and run every test
#   ./run.sh bench                set up, build, and run the benchmarks
#   ./run.sh reliability [--short] long fuzzing and soak runs, and the reliability report
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:-}
shift || true
case "$cmd" in
    demo) exec "$here/scripts/demo.sh" "$@" ;;
    test) exec "$here/scripts/test.sh" "$@" ;;
    bench) exec "$here/scripts/bench.sh" "$@" ;;
    reliability) exec "$here/scripts/reliability.sh" "$@" ;;
    *) echo "usage: ./run.sh demo [--supernova] [--short] | test | bench | reliability [--short]" >&2; exit 2 ;;
esac
