#!/usr/bin/env bash
# Falcon-1024 and hybrid verification against PQClean's native build, side by side in one run;
# prints operations per second and the ratios. Needs `npm ci` in interop/ (scripts/setup does it).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d interop/node_modules/pqclean ] || (cd interop && npm ci --no-audit --no-fund --loglevel=error)
cmake -S . -B build-full -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-full -j4 --target falcon1024_bench
build-full/bin/falcon1024_bench "$@"
