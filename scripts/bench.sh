#!/usr/bin/env bash
# Pipeline benchmark (not part of scripts/test.sh): installs what is missing, builds the release
# varnix, its stand-in neighbours and the raw consumer in build/, and runs
# bench/pipeline/run.py, which prints events/s, % of a raw read, CPU µs/event and peak RSS per
# mix and store latency.
#
#   scripts/bench.sh [--events N] [--realistic-events N] [--latencies 0,5] [--mixes jobs,realistic]
#                    [--profile FILE] [--profile-events N]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh
# The release build of scripts/test.sh, with the benchmarks' targets (bench/pipeline/raw-consume).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_TESTS=OFF -DVARNIX_BENCH=ON >/dev/null
ninja -C build -j2 varnix opensearch-standin kafka-mock-broker kafka-committed zk-settings raw-consume

exec python3 bench/pipeline/run.py --build "$top/build" "$@"
