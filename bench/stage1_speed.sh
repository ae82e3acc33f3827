#!/usr/bin/env bash
# Stage-1 speed per implementation, by default on the corpus's twitter.json:
#   bench/stage1_speed.sh [FILE...]
# The program is CMake's target stage1_speed, linked with the parser as the extension's
# release build compiles it, in build/bench/.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${MARLUNE_IN_ROOT:-}" ] && [ "${MARLUNE_DEV:-root}" = root ]; then
    exec "$top/tools/devroot" run "$top/bench/stage1_speed.sh" "$@"
fi
out=$top/build/bench
mkdir -p "$out"
# quiet unless the build fails: the output is the figures alone
if ! (
    flock 8
    if [ ! -f "$out/build.ninja" ]; then
        cmake -S "$top" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLUNE_WERROR=ON
    fi
    cmake --build "$out" --target stage1_speed
) 8>"$out.lock" >"$out.log" 2>&1; then
    cat "$out.log" >&2
    exit 1
fi
[ $# -gt 0 ] || set -- "$top/../shared/corpus/twitter.json"
exec "$out/stage1_speed" "$@"
