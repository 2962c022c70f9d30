#!/usr/bin/env bash
# Builds with the benchmarks, scripts the three benchmark models, runs every benchmark program and
# writes bench/results/ (or $TENZ_BENCH_OUT): results.md (the table, also printed), results.json
# (every figure) and first_inferences.png.
#   TENZ_BUILD_DIR=...    build folder (default build/)
#   TENZ_BENCH_QUICK=1    shorter runs, to try the command out; the figures are rougher
#   TENZ_BENCH_REFERENCE_BLAS=DIR[:DIR]  where the reference libblas.so.3 and liblapack.so.3 are, for
#                         the math library comparison (default: Debian's reference folders)
#   TENZ_BENCH_TWO_CORES=A,B  the two CPUs of the 2-core figures (default 0,1)
#   TENZ_BENCH_BASELINE_INLINE=DIR  another build's scsynth/ and supernova/ plug-in folders, for the
#                         inline units' 2-core figures, the note pattern's and the chords' figures
#                         before and after
#   TENZ_BENCH_SKIP_JACK=1  leaves out the programs that run JACK's dummy driver (a machine whose
#                         real-time tests hold it); their figures come from the results.json already
#                         in the output folder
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
# perf samples the server to tell the models' calls from the plug-in's own work (waiting_cost).
if ! perf --version >/dev/null 2>&1; then
    echo "bench: installing linux-perf for the plug-in's own CPU"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends linux-perf \
        || echo "bench: no perf, the plug-in's own CPU is shown against LibTorch's loops only" >&2
fi

two_cores=${TENZ_BENCH_TWO_CORES:-0,1}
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
# The set "bench" of tests/models/, scripted once into the cache the tests share.
set_dir=$("$python" "$here/tests/models/script_models.py" "$build_dir/server-test-cache/model-sets" bench)
cp "$set_dir"/*.ts "$models/"

started=$(date -u +%Y-%m-%dT%H:%M:%SZ)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
SECONDS=0

# The programs' own output ("using cpu" from every model the unit benchmarks load) is kept apart
# from the progress lines.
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
# With one intra-op thread, as the thread policy gives a unit's worker.
OMP_NUM_THREADS=1 run "$bench/tenz_bench_backend_overhead" --models "$models" --budget "$budget" \
    --json "$raw/backend_overhead_intra_op_1.json"

run "$bench/tenz_bench_first_inferences" --model "$models/identity.ts" --method forward --n 2048 \
    --count "$count_small" --json "$raw/first_inferences_1_identity.json"
run "$bench/tenz_bench_first_inferences" --model "$models/conv_small.ts" --method forward --n 2048 \
    --count "$count_small" --json "$raw/first_inferences_2_conv_small.json"
run "$bench/tenz_bench_first_inferences" --model "$models/codec_large.ts" --method forward --n 2048 \
    --count "$count_large" --json "$raw/first_inferences_3_codec_large.json"
# The first load of a process without the load's calls (an offline render's load), beside it.
run "$bench/tenz_bench_first_inferences" --model "$models/conv_small.ts" --method forward --n 2048 \
    --count "$count_small" --load-warm 0 --json "$raw/first_inferences_2b_conv_small.json"
run "$bench/tenz_bench_first_inferences" --model "$models/codec_large.ts" --method forward --n 2048 \
    --count "$count_large" --load-warm 0 --json "$raw/first_inferences_3b_codec_large.json"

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
# Many synths on one model against the same synths on copies, and what an extra voice costs.
OMP_NUM_THREADS=1 TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_voices" --models "$models" --json "$raw/voices.json"
[ ! -f "$raw/voices.json" ] || cp "$raw/voices.json" "$here/bench/results/voices.json"
# The audio thread at buffer boundaries while a reload crossfades, beside a unit whose reloads switch at once.
fade_reloads=40
[ -n "${TENZ_BENCH_QUICK:-}" ] && fade_reloads=10
OMP_NUM_THREADS=1 TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_fade" --models "$models" --reloads "$fade_reloads" \
    --json "$raw/reload_fade.json"
[ ! -f "$raw/reload_fade.json" ] || cp "$raw/reload_fade.json" "$here/bench/results/reload_fade.json"
# Many synths from a server booted by sclang, threaded on copies and on one model, beside plain synths.
run "$python" "$here/bench/sclang_many_synths.py" "$build_dir/plugins/scsynth" "$build_dir/plugins/supernova" \
    "$here/sc/Classes" "$models/conv_small.ts" "$here/bench/results/sclang_many_synths.json"
# Whether several voices in one batched call would pay on this machine.
OMP_NUM_THREADS=1 run "$python" "$here/bench/batched_voices.py" "$models" "$here/bench/results/batched_voices.json"
if [ -x "$bench/tenz_bench_parallel" ] && command -v taskset >/dev/null; then
    echo "bench: four units against one on 2 cores"
    TENZ_TRUST_MODELS=1 taskset -c "$two_cores" "$bench/tenz_bench_parallel" --models "$models" --rounds $((rounds + 1)) \
        --json "$raw/two_cores_parallel.json"
fi

run "$bench/tenz_bench_load_time" --models "$models" --checker "$build_dir/plugins/scsynth/tenz_checker" \
    --rounds "$count_load" --first-rounds "$rounds_first_load" --json "$raw/load_time.json"

settings_blocks=100000
[ -n "${TENZ_BENCH_QUICK:-}" ] && settings_blocks=20000
TENZ_TRUST_MODELS=1 run "$bench/tenz_bench_settings" --models "$models" --blocks "$settings_blocks" --json "$raw/setting_units.json"
keep=()
if [ -n "${TENZ_BENCH_SKIP_JACK:-}" ]; then
    echo "bench: TENZ_BENCH_SKIP_JACK: the JACK figures are the ones of $out/results.json"
    keep=(--keep "$out/results.json")
else
    echo "bench: real-time load with and without TenzGet (JACK dummy driver)"
    load_rounds=3
    [ -n "${TENZ_BENCH_QUICK:-}" ] && load_rounds=1
    "$python" "$here/bench/setting_load.py" --build "$build_dir" --model "$models/conv_gain_48.ts" --rounds "$load_rounds" \
        --json "$raw/setting_load.json"

    echo "bench: real time under JACK's dummy driver: keeping time, a slow model, the first second of new units"
    realtime_seconds=3
    realtime_rounds=3
    [ -n "${TENZ_BENCH_QUICK:-}" ] && realtime_seconds=1 && realtime_rounds=1
    "$python" "$here/bench/realtime_engine.py" --build "$build_dir" --models "$models" --seconds "$realtime_seconds" \
        --rounds "$realtime_rounds" --json "$raw/realtime_engine.json"

    # TENZ_BENCH_BASELINE_PLUGINS: a folder holding another tree's scsynth plug-in (and its checker),
    # measured in turns with this build's.
    echo "bench: what the workers cost beyond their models, threaded units at 64, 512 and 2048"
    baseline=()
    [ -n "${TENZ_BENCH_BASELINE_PLUGINS:-}" ] && baseline=(--baseline "$TENZ_BENCH_BASELINE_PLUGINS")
    "$python" "$here/bench/waiting_cost.py" --build "$build_dir" --models "$models" --seconds "$realtime_seconds" \
        --rounds "$realtime_rounds" "${baseline[@]}" --json "$raw/waiting_cost.json"
    "$python" "$here/bench/worker_wakes.py" --build "$build_dir" --models "$models" --seconds "$realtime_seconds" \
        | tee "$raw/worker_wakes.txt"

    echo "bench: supernova, threaded synths in a ParGroup against a plain Group, -T at its default and at 4 and 8"
    groups_rounds=2
    [ -n "${TENZ_BENCH_QUICK:-}" ] && groups_rounds=1
    "$python" "$here/bench/supernova_groups.py" --plugins "$build_dir/plugins/supernova" --classes "$here/sc/Classes" \
        --model "$models/conv_small.ts" --rounds "$groups_rounds" --seconds "$realtime_seconds" --threads default,4,8 \
        --json "$raw/supernova_groups.json"

    # TENZ_BENCH_MEMORY_BASELINE: another build's plugins folder (scsynth/ and supernova/), measured
    # in turns with this build's.
    echo "bench: resident memory kept per note, per reload and per load and free"
    memory_seconds=40
    memory_cycles=10
    [ -n "${TENZ_BENCH_QUICK:-}" ] && memory_seconds=10 && memory_cycles=4
    memory_baseline=()
    [ -n "${TENZ_BENCH_MEMORY_BASELINE:-}" ] && memory_baseline=(--baseline "$TENZ_BENCH_MEMORY_BASELINE")
    "$python" "$here/bench/memory_cycles.py" --build "$build_dir" --models "$models" --seconds "$memory_seconds" \
        --cycles "$memory_cycles" "${memory_baseline[@]}" --json "$out/memory_cycles.json"

    # TENZ_BENCH_BASELINE_INLINE: a folder holding another tree's scsynth/ and supernova/ plug-in
    # folders, measured in turns with this build's.
    echo "bench: inline units on 2 cores ($two_cores)"
    inline_baseline=()
    [ -n "${TENZ_BENCH_BASELINE_INLINE:-}" ] && inline_baseline=(--baseline "$TENZ_BENCH_BASELINE_INLINE")
    taskset -c "$two_cores" "$python" "$here/bench/inline_two_cores.py" --build "$build_dir" --models "$models" \
        --rounds "$realtime_rounds" "${inline_baseline[@]}" --json "$out/inline_two_cores.json" \
        | tee "$out/inline_two_cores.txt"
    echo "bench: a light model inline at the block, every dropped buffer counted in the recording"
    "$python" "$here/bench/inline_light_model.py" --build "$build_dir" --models "$models" \
        --rounds "$realtime_rounds" "${inline_baseline[@]}" --json "$out/inline_light_model.json" \
        | tee "$out/inline_light_model.txt"
    echo "bench: a pattern of 20 new notes a second for 30 s, threaded and inline, from sclang"
    pattern_notes=600
    [ -n "${TENZ_BENCH_QUICK:-}" ] && pattern_notes=100
    "$python" "$here/bench/note_pattern.py" --build "$build_dir" --notes "$pattern_notes" "${inline_baseline[@]}" \
        --json "$out/note_pattern.json" | tee "$out/note_pattern.txt"
    echo "bench: chords of 2 and 8 voices inline at the block, from sclang"
    "$python" "$here/bench/chord_pattern.py" --build "$build_dir" "${inline_baseline[@]}" \
        --json "$out/chord_pattern.json" | tee "$out/chord_pattern.txt"
fi

echo "bench: offline renders"
"$python" "$here/bench/render_throughput.py" --build "$build_dir" --models "$models" --scale "$scale" \
    --rounds "$rounds" --json "$raw/render_throughput.json"

echo "bench: whole buffers through a model in real time"
"$python" "$here/bench/process_runs.py" --build "$build_dir" --models "$models" --rounds "$rounds" \
    --json "$raw/process_runs.json"

# The math library: the installed BLAS against the reference one in the same run. The reference
# side is LD_LIBRARY_PATH on TENZ_BENCH_REFERENCE_BLAS, or on Debian's reference libblas.so.3 and
# liblapack.so.3 (they stay installed beside OpenBLAS; unpacked from their packages when missing).
triplet=$(gcc -dumpmachine)
reference=${TENZ_BENCH_REFERENCE_BLAS:-/usr/lib/$triplet/blas:/usr/lib/$triplet/lapack}
if [ -z "${TENZ_BENCH_REFERENCE_BLAS:-}" ] && [ ! -e "/usr/lib/$triplet/blas/libblas.so.3" ]; then
    (cd "$work" && apt-get download libblas3 liblapack3 >/dev/null && for deb in *.deb; do dpkg -x "$deb" blas; done)
    reference=$work/blas/usr/lib/$triplet/blas:$work/blas/usr/lib/$triplet/lapack
fi
echo "bench: offline renders, installed BLAS against the reference one"
"$python" "$here/bench/blas_renders.py" --build "$build_dir" --models "$models" --reference "$reference" \
    --scale "$scale" --rounds $((rounds + 1)) --json "$raw/blas_renders.json"
scaling=$bench/tenz_bench_model_scaling
phase=$(awk "BEGIN { print $budget / 2 }")
run "$scaling" --models "$models" --seconds "$phase" --rounds "$rounds" --json "$raw/model_scaling_1_installed.json"
if [ -x "$scaling" ] && command -v taskset >/dev/null; then
    echo "bench: the same on 2 cores"
    taskset -c "$two_cores" "$scaling" --models "$models" --seconds "$phase" --rounds "$rounds" \
        --json "$raw/model_scaling_2_installed_2_cores.json"
fi
LD_LIBRARY_PATH=$reference run "$scaling" --models "$models" --seconds "$phase" --rounds "$rounds" \
    --json "$raw/model_scaling_3_reference.json"
echo "bench: convolution paths"
"$python" "$here/bench/conv_paths.py" --models "$models" --budget "$budget" --json "$raw/conv_paths_1_installed.json"
LD_LIBRARY_PATH=$reference "$python" "$here/bench/conv_paths.py" --models "$models" --budget "$budget" \
    --json "$raw/conv_paths_2_reference.json"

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
    "cores": f"{len(os.sched_getaffinity(0))} of {os.cpu_count()}",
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
"$python" "$here/bench/report.py" --raw "$raw" --out "$out" "${keep[@]}"
echo "bench: results in $out"
