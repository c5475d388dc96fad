#!/usr/bin/env bash
# Builds the normal configuration and runs the main job on the built-in simulated device.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target tessivo-sim
exec build/normal/tools/tessivo-sim/tessivo-sim "$@"
