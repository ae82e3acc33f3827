#!/usr/bin/env bash
# Stage-1 speed per implementation, by default on the corpus's twitter.json:
#   bench/stage1_speed.sh [FILE...]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ -z "${MARLUNE_IN_ROOT:-}" ] && [ "${MARLUNE_DEV:-root}" = root ]; then
    exec "$top/tools/devroot" run "$top/bench/stage1_speed.sh" "$@"
fi
out=$top/build/bench
mkdir -p "$out"
flags=(-std=c++20 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -Wshadow -Werror -I"$top/src")
p=$top/src/parser
g++ "${flags[@]}" -c "$p/stage1.cpp" -o "$out/stage1.o"
g++ "${flags[@]}" -c "$p/stage1_scalar.cpp" -o "$out/stage1_scalar.o"
g++ "${flags[@]}" -msse4.2 -mpclmul -mpopcnt -c "$p/stage1_sse42.cpp" -o "$out/stage1_sse42.o"
g++ "${flags[@]}" -mavx2 -mbmi -mbmi2 -mpclmul -mpopcnt -c "$p/stage1_avx2.cpp" -o "$out/stage1_avx2.o"
g++ "${flags[@]}" -mavx512f -mavx512bw -mavx512vbmi2 -mbmi -mbmi2 -mpclmul -mpopcnt -c "$p/stage1_avx512.cpp" -o "$out/stage1_avx512.o"
g++ "${flags[@]}" "$top/bench/stage1_speed.cpp" "$out"/stage1*.o -o "$out/stage1_speed"
[ $# -gt 0 ] || set -- "$top/../shared/corpus/twitter.json"
exec "$out/stage1_speed" "$@"
