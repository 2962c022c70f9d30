#!/usr/bin/env bash
# Checks that our C++ sources follow .clang-format; prints what differs and fails if anything does.
# scripts/setup.sh installs clang-format; without it this check fails rather than pass unseen.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
if ! command -v clang-format >/dev/null; then
    echo "check_format: clang-format is missing (scripts/setup.sh installs it)" >&2
    exit 1
fi
mapfile -t files < <(find backend checker commands engine loader plugin realtime registry server_table units tests bench fuzz \
    -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
if [ ${#files[@]} -eq 0 ]; then
    echo "check_format: found no C++ sources below $here" >&2
    exit 1
fi
clang-format --dry-run -Werror "${files[@]}"
echo "check_format: ${#files[@]} files follow .clang-format"
