#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer configuration and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for config in normal asan; do
  dir=build/$config
  extra=()
  [ "$config" = asan ] && extra=(-DTESSIVO_SANITIZE=ON)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($config)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  if [ "$config" = normal ]; then
    # The main job exactly as a person starts it, so it cannot break while the tests pass.
    echo "== smoke: ./scripts/run.sh"
    log=$dir/smoke-run.log
    if ! ./scripts/run.sh >"$log" 2>&1; then
      cat "$log"
      echo "./scripts/run.sh failed" >&2
      exit 1
    fi
  fi
done
[ -x scripts/fuzz.sh ] && bash scripts/fuzz.sh
echo "all tests passed"
