#!/usr/bin/env bash
# Runs every test: installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, starts the servers the tests need and runs ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh

build=${VARNIX_TEST_BUILD:-build-asan}
# Line tables are enough for sanitizer reports and keep the build fast.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DVARNIX_SANITIZE=ON
ninja -C "$build" -j2

# The shipped binary (tcmalloc, no sanitizers): the end-to-end tests read its heap profile.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_TESTS=OFF -DVARNIX_BENCH=OFF
ninja -C build -j2 varnix
export VARNIX_SHIPPED_BINARY="$top/build/reporting/varnix/varnix"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Servers the tests talk to, stopped again on exit.
cleanup=()
trap 'for c in "${cleanup[@]}"; do eval "$c" || true; done' EXIT
if [ -x scripts/zk-start.sh ]; then
  eval "$(bash scripts/zk-start.sh --env "$top/$build/zk")"
  cleanup+=("bash '$top/scripts/zk-stop.sh' '$top/$build/zk'")
fi

cd "$build"
ctest -j2 --output-on-failure "$@"
