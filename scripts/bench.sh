#!/usr/bin/env bash
# Builds with the benchmarks, scripts the three benchmark models, runs every benchmark program and
# writes bench/results/ (or $TENZ_BENCH_OUT): results.md (the table, also printed), results.json
# (every figure) and first_inferences.png.
#   TENZ_BUILD_DIR=...    build folder (default build/)
#   TENZ_BENCH_QUICK=1    shorter runs, to try the command out; the figures are rougher
# Benchmarks are not tests: nothing here passes or fails on a figure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TENZ_BUILD_DIR:-$here/build}
out=${TENZ_BENCH_OUT:-$here/bench/results}
python=/usr/bin/python3
# "default" figures are LibTorch's own default; the intra-op 1 runs set it themselves.
unset OMP_NUM_THREADS

TENZ_BUILD_DIR=$build_dir "$here/scripts/setup.sh" -DTENZ_BUILD_BENCH=ON

# The picture needs matplotlib, which only the benchmarks use.
if ! "$python" -c "import matplotlib" 2>/dev/null; then
    echo "bench: installing python3-matplotlib for the picture"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends python3-matplotlib \
        || echo "bench: no matplotlib, the picture is left out" >&2
fi

budget=3
scale=1
rounds=2
count_small=300
count_large=150
count_load=30
rounds_first_load=3
if [ -n "${TENZ_BENCH_QUICK:-}" ]; then
    budget=0.5
    scale=0.25
    rounds=1
    count_small=120
    count_large=60
    count_load=6
    rounds_first_load=1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models=$work/models
raw=$work/raw
mkdir -p "$models" "$raw" "$out"
bench=$build_dir/bench

echo "bench: scripting the models"
for model in identity conv_small codec_large; do
    "$python" "$here/bench/models/$model.py" "$models/$model.ts"
done

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
SECONDS=0

# The programs' own output ("using cpu" from every backend) is kept apart from the progress lines.
# A program that was not built (the unit benchmarks need the tests' server stand-in) is left out.
run() {
    if [ ! -x "$1" ]; then
        echo "bench: no $1, left out" >&2
        return 0
    fi
    echo "bench: $*" | sed "s|$bench/||; s|$raw/||g; s|$models|MODELS|g"
    "$@" | { grep -v '^using cpu$' || true; }
}

run "$bench/tenz_bench_backend_overhead" --models "$models" --budget "$budget" --json "$raw/backend_overhead.json"
OMP_NUM_THREADS=1 run "$bench/tenz_bench_backend_overhead" --models "$models" --budget "$budget" --only identity \
    --json "$raw/backend_overhead_intra_op_1.json"

run "$bench/tenz_bench_first_inferences" --model "$models/identity.ts" --method forward --n 2048 \
    --count "$count_small" --json "$raw/first_inferences_1_identity.json"
run "$bench/tenz_bench_first_inferences" --model "$models/conv_small.ts" --method forward --n 2048 \
    --count "$count_small" --json "$raw/first_inferences_2_conv_small.json"
run "$bench/tenz_bench_first_inferences" --model "$models/codec_large.ts" --method forward --n 2048 \
    --count "$count_large" --json "$raw/first_inferences_3_codec_large.json"

# The unit programs measure inference on the server stand-in, which has no checker beside it; the
# checker's own cost is the load-time program's.
TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_unit" --models "$models" --budget "$budget" --buffers-scale "$scale" \
    --json "$raw/unit_costs.json"
OMP_NUM_THREADS=1 TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_unit" --models "$models" --buffers-scale "$scale" \
    --parts threaded --json "$raw/unit_costs_intra_op_1.json"

TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_parallel" --models "$models" --rounds $((rounds + 1)) \
    --json "$raw/parallel_default.json"
OMP_NUM_THREADS=1 TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_parallel" --models "$models" --rounds $((rounds + 1)) \
    --intra-op 1 --json "$raw/parallel_intra_op_1.json"

run "$bench/tenz_bench_load_time" --models "$models" --checker "$build_dir/plugins/scsynth/tenz_checker" \
    --rounds "$count_load" --first-rounds "$rounds_first_load" --json "$raw/load_time.json"

echo "bench: offline renders"
"$python" "$here/bench/render_throughput.py" --build "$build_dir" --models "$models" --scale "$scale" \
    --rounds "$rounds" --json "$raw/render_throughput.json"

commit=$(git -C "$here" rev-parse --short HEAD 2>/dev/null || echo unknown)
"$python" - "$raw" "$started" "$load_before" "$SECONDS" "$commit" <<'EOF'
import json, os, sys
import torch
raw, started, load_before, seconds, commit = sys.argv[1:]
with open(os.path.join(raw, "backend_overhead.json")) as f:
    blas = json.load(f).get("blas", "unknown")
with open("/proc/cpuinfo") as f:
    cpu = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "unknown")
with open("/proc/loadavg") as f:
    load_after = " ".join(f.read().split()[:3])
env = {
    "run": started,
    "commit": commit,
    "cpu": cpu,
    "cores": os.cpu_count(),
    "load average before / after": f"{load_before} / {load_after}",
    "LibTorch": torch.__version__,
    "BLAS": blas,
    "benchmark time": f"{int(seconds)} s",
}
with open(os.path.join(raw, "environment.json"), "w") as f:
    json.dump(env, f, indent=1)
EOF

if "$python" -c "import matplotlib" 2>/dev/null; then
    "$python" "$here/bench/plot.py" --raw "$raw" --out "$out/first_inferences.png"
fi
"$python" "$here/bench/report.py" --raw "$raw" --out "$out"
echo "bench: results in $out"
