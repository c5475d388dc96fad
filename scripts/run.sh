#!/usr/bin/env bash
# Builds the normal configuration and runs the main job on the built-in simulated device: with
# arguments, tessivo-sim with them; without, a play through each of the two roads.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/normal -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/normal -j "$(nproc)" --target tessivo-sim
if [ "$#" -gt 0 ]; then
  exec build/normal/tools/tessivo-sim/tessivo-sim "$@"
fi
# No arguments: the test signal through both roads on the default device, a second each: the
# Windows audio engine, then the ASIO driver from the ASIO host program.
build/normal/tools/tessivo-sim/tessivo-sim play --seconds 1
echo
exec build/normal/tools/tessivo-sim/tessivo-sim play --asio --seconds 1
