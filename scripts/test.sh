#!/usr/bin/env bash
# Installs what is missing, builds the normal and the two sanitizer configurations and runs every
# test in the first two; the ThreadSanitizer build runs the programs whose tests drive threads
# against each other: the simulated computer's kernel, USB and audio parts, the kernel platform
# and PortCls, USB transfers, the adapter engines and streams, the wave stream, the ASIO blocks
# and the stream service, user mappings, PnP, the user-mode platform, COM, registry notification,
# the device library, the ASIO driver, the ASIO host program, the panel and its windows, the tool,
# the ends to end of every road and the scenarios. Those left out parse tables and descriptors on
# one thread, or (the ASIO pace tests) time the switches of the smallest buffers, which a thread
# slowed down as much as ThreadSanitizer slows it cannot keep; the ASIO play tests run the same
# paths under it. It runs them at half the parallelism, and the AddressSanitizer tests at two thirds:
# their threads run several times slower, and the tests that stream at the device's pace need the
# time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
tsan_programs='^(sim_kernel_tests|sim_usb_tests|sim_audio_tests|platform_km_tests|portcls_tests|usb_tests|'\
'transfers_tests|adapter_tests|wave_tests|asio_buffers_tests|asio_properties_tests|asio_service_tests|'\
'usermap_tests|pnp_tests|um_tests|com_tests|registry_tests|devlib_tests|devlib_pnp_tests|asio_tests|'\
'asio_play_tests|panel_tests|ui_tests|tool_tests|e2e_tests|e2e_user_tests|e2e_devlib_tests|'\
'e2e_asio_kernel_tests|e2e_asio_private_replay|scenario_tests)$'
for config in normal asan tsan; do
  dir=build/$config
  extra=()
  select=()
  testjobs=$jobs
  [ "$config" = asan ] && extra=(-DTESSIVO_SANITIZE=ON) && testjobs=$(((jobs * 2 + 2) / 3))
  [ "$config" = tsan ] && extra=(-DTESSIVO_SANITIZE=thread) && select=(-L "$tsan_programs") &&
    testjobs=$(((jobs + 1) / 2))
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}"
  cmake --build "$dir" -j "$jobs"
  echo "== tests ($config)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$dir" --output-on-failure -j "$testjobs" "${select[@]}"
  if [ "$config" = normal ]; then
    # The main job exactly as a person starts it, so it cannot break while the tests pass.
    echo "== smoke: ./scripts/run.sh"
    log=$dir/smoke-run.log
    if ! ./scripts/run.sh >"$log" 2>&1; then
      cat "$log"
      echo "./scripts/run.sh failed" >&2
      exit 1
    fi
    # A bounded long run: ten minutes of machine time of random scenario steps through the whole
    # simulated computer (about a minute on the host). The seed is fixed so that a failure here
    # replays with the command the log ends with.
    echo "== soak: tessivo-sim soak --minutes 10 --speed 20 --seed 1"
    log=$dir/soak.log
    if ! "$dir/tools/tessivo-sim/tessivo-sim" soak --minutes 10 --speed 20 --seed 1 >"$log" 2>&1; then
      cat "$log"
      echo "the soak failed" >&2
      exit 1
    fi
  fi
done
[ -x scripts/fuzz.sh ] && bash scripts/fuzz.sh
echo "all tests passed"
