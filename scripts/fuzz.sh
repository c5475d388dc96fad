#!/usr/bin/env bash
# Builds the descriptor fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehavior-
# Sanitizer) in build/fuzz and runs it for a bounded time, TESSIVO_FUZZ_SECONDS (default 60),
# over the seeds in fuzz/corpus. New inputs it finds stay in build/fuzz/corpus; a crash leaves
# its input in build/fuzz and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${TESSIVO_FUZZ_SECONDS:-60}
# The target's own limit: the 18-byte device descriptor and the largest configuration block.
max_len=$((18 + 65535))
dir=build/fuzz
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$dir" --target descriptor_fuzz -j "$(nproc)"
mkdir -p "$dir/corpus"
echo "== fuzz (${seconds} s)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/descriptor_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" fuzz/corpus
