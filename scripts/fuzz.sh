#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build/fuzz and runs each for a bounded time, TESSIVO_FUZZ_SECONDS (default 60): the descriptor
# target over the seeds in fuzz/corpus, the private-property target over fuzz/asio_private/corpus.
# New inputs they find stay in build/fuzz/corpus and build/fuzz/asio_corpus; a crash leaves its
# input in build/fuzz and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
seconds=${TESSIVO_FUZZ_SECONDS:-60}
# The target's own limit: the 18-byte device descriptor and the largest configuration block.
max_len=$((18 + 65535))
dir=build/fuzz
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build "$dir" --target descriptor_fuzz asio_private_fuzz -j "$(nproc)"
mkdir -p "$dir/corpus"
echo "== fuzz (${seconds} s)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/descriptor_fuzz" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=4096 \
  -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" fuzz/corpus
mkdir -p "$dir/asio_corpus"
echo "== fuzz private property requests (${seconds} s)"
# One machine serves every input (its threads and caches live across inputs), so leaks are
# judged at exit, after the device was unplugged, and not per input.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/asio_private/asio_private_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=4096 \
  -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$dir/asio-" "$dir/asio_corpus" fuzz/asio_private/corpus
