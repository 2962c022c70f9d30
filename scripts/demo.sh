#!/usr/bin/env bash
# Builds the plug-in, scripts the demo model, renders a synthesized sweep through it offline with
# the real server and leaves the results in out/demo/ (or $TENZ_DEMO_OUT):
#   in.wav, out.wav, crush.wav   the input, the forward method's output, the crush method's output
#   in.png, out.png, crush.png   their spectrograms
#   info.yaml                    the model's info report, written by the server when it loaded it
#   mix.wav                      forward and input half and half, the input delayed to line up
#   drive.ts                     the demo model
#   summary.txt                  the measured latency and settings
#   ./run.sh demo [--supernova] [--short]
# --short renders 2 seconds instead of 8 (the test command runs it so, on both servers).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

server=scsynth
duration=8
change_seconds=4
for arg in "$@"; do
    case "$arg" in
        --supernova) server=supernova ;;
        --short) duration=2 change_seconds=1 ;;
        *) echo "usage: ./run.sh demo [--supernova] [--short]" >&2; exit 2 ;;
    esac
done

build_dir=${TENZ_BUILD_DIR:-$here/build}
out=${TENZ_DEMO_OUT:-$here/out/demo}
python=/usr/bin/python3
buffer_size=2048
block_size=64

TENZ_BUILD_DIR=$build_dir "$here/scripts/setup.sh"

plugins=$build_dir/plugins/$server
if ! ls "$plugins"/TenzUGens_"$server".so >/dev/null 2>&1; then
    echo "demo: no plug-in for $server in $plugins" >&2
    exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "demo: scripting the model"
"$python" "$here/demo/drive_model.py" "$out/drive.ts"

cat >"$work/sclang.yaml" <<EOF
includePaths:
  - /usr/share/SuperCollider/SCClassLibrary
  - $here/sc/Classes
excludeDefaultPaths: true
EOF

# Free UDP ports for sclang and the rendering server, so that running servers and tests stay apart.
free_port() { "$python" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

echo "demo: rendering through $server"
rm -f "$out/render.wav" "$out/info.yaml"
# sclang needs no display and, as root, no browser sandbox; timeout is only a last resort, the
# script stops itself.
QTWEBENGINE_DISABLE_SANDBOX=1 QT_QPA_PLATFORM=offscreen \
    TENZ_MODEL="$out/drive.ts" TENZ_DEMO_OUT="$out" TENZ_PLUGINS="$plugins" TENZ_SERVER="$server" \
    TENZ_BUFFER=$buffer_size TENZ_BLOCK=$block_size TENZ_CHANGE=$change_seconds TENZ_DURATION=$duration \
    TENZ_LATENCY_FILE="$work/latency.txt" TENZ_PORT=$(free_port) \
    timeout 300 sclang -u "$(free_port)" -l "$work/sclang.yaml" "$here/demo/render.scd" >"$work/sclang.log" 2>&1 || {
    cat "$work/sclang.log" >&2
    echo "demo: the render failed" >&2
    exit 1
}
# The server's own lines: the model loading and anything it had to say about it.
grep -E "^(TenzBackend|ERROR|Error)|^using c" "$work/sclang.log" || true
if [ ! -s "$out/render.wav" ] || [ ! -s "$out/info.yaml" ]; then
    cat "$work/sclang.log" >&2
    echo "demo: the render left no render.wav or info.yaml" >&2
    exit 1
fi

# -V1: only errors; the server's float WAV header lacks a part that sox merely warns about.
sox -V1 "$out/render.wav" "$out/in.wav" remix 1
sox -V1 "$out/render.wav" "$out/out.wav" remix 2
sox -V1 "$out/render.wav" "$out/crush.wav" remix 3
sox -V1 "$out/render.wav" "$out/mix.wav" remix 5
sox -V1 "$out/in.wav" -n spectrogram -t "input: click and sine sweep" -o "$out/in.png"
sox -V1 "$out/out.wav" -n spectrogram -t "forward: drive 1, then 6 at ${change_seconds} s" -o "$out/out.png"
sox -V1 "$out/crush.wav" -n spectrogram -t "crush: 8 bits, then 4 at ${change_seconds} s" -o "$out/crush.png"

"$python" "$here/demo/analyse.py" "$out/render.wav" $buffer_size $block_size $change_seconds \
    "$(cat "$work/latency.txt")" | tee "$out/summary.txt"

echo "demo: the input buffer through forward with no synth (\"/tenz_process\")"
rm -f "$out/processed.wav"
QTWEBENGINE_DISABLE_SANDBOX=1 QT_QPA_PLATFORM=offscreen \
    TENZ_MODEL="$out/drive.ts" TENZ_DEMO_OUT="$out" TENZ_PLUGINS="$plugins" TENZ_SERVER="$server" \
    TENZ_BUFFER=$buffer_size TENZ_BLOCK=$block_size TENZ_PORT=$(free_port) \
    timeout 300 sclang -u "$(free_port)" -l "$work/sclang.yaml" "$here/demo/process.scd" >"$work/process.log" 2>&1 || {
    cat "$work/process.log" >&2
    echo "demo: the run failed" >&2
    exit 1
}
"$python" "$here/demo/compare_process.py" "$out" $buffer_size "$(cat "$work/latency.txt")" $change_seconds \
    | tee -a "$out/summary.txt"
rm -f "$out/render.wav" "$out/score.osc" "$out/process.osc" "$out/process-render.wav"
rm -f "$out/render.wav" "$out/score.osc"

echo "demo: rendered by $server, results in $out:"
echo "  processed.wav (in.wav through forward by \"/tenz_process\"), out.wav (in.wav, crush.wav, mix.wav), spectrograms in.png out.png crush.png, info report info.yaml"
