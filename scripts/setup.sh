#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (only what is missing, so a second run
# is quick), then configures and builds into build/ (or $TENZ_BUILD_DIR).
# Extra CMake arguments may be given, for example -DTorch_DIR=/opt/libtorch/share/cmake/Torch;
# with -DTENZ_RTSAN=ON it also installs clang 22, its sanitizer runtimes and its llvm-symbolizer,
# which that build needs (the runtime names a report's functions with llvm-symbolizer-22; without
# it no suppression matches, and every call the audio thread makes by design is reported).
#   TENZ_BUILD_TARGETS="a b"   builds only these targets (and what they need)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(cmake g++ make googletest libgtest-dev libtorch-dev python3 python3-torch python3-numpy
    supercollider-dev supercollider-server supercollider-supernova supercollider-language
    jackd2 sox libsox-fmt-all clang clang-format libclang-rt-14-dev git libopenblas0-serial)
for arg in "$@"; do
    [ "$arg" = -DTENZ_RTSAN=ON ] && packages+=(clang-22 libclang-rt-22-dev llvm-22)
done

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# LibTorch computes with whatever libblas.so.3 the alternatives point at; the single-threaded
# OpenBLAS runs the bench models 3-6x faster than the reference one and starts no threads.
# A choice made by hand (manual mode) is the machine owner's and is left alone.
triplet=$(gcc -dumpmachine)
lib=/usr/lib/$triplet
if [ "$(readlink -f "$lib/libblas.so.3")" != "$(readlink -f "$lib/openblas-serial/libblas.so.3")" ]; then
    if [ "$(update-alternatives --query "libblas.so.3-$triplet" | sed -n 's/^Status: //p')" = auto ]; then
        for so in libblas.so.3 liblapack.so.3; do
            $([ "$(id -u)" -eq 0 ] || echo sudo) update-alternatives --set "$so-$triplet" "$lib/openblas-serial/$so"
        done
    else
        echo "setup: libblas.so.3 was chosen by hand ($(readlink -f "$lib/libblas.so.3")), left as is" >&2
    fi
fi

build_dir=${TENZ_BUILD_DIR:-$here/build}
# GNU nproc gives OMP_NUM_THREADS instead of the CPU count when that is set (scripts/test.sh sets
# it); without it, nproc counts the CPUs this process may run on (a taskset mask included).
jobs=${TENZ_JOBS:-$(env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc)}
cmake -S "$here" -B "$build_dir" -DCMAKE_BUILD_TYPE=${TENZ_BUILD_TYPE:-Release} "$@" >/dev/null
targets=()
for target in ${TENZ_BUILD_TARGETS:-}; do
    targets+=(--target "$target")
done
cmake --build "$build_dir" -j "$jobs" "${targets[@]}"
