#!/usr/bin/env bash
# Runs varnix locally on its stand-in neighbours: installs what is missing, builds, starts
# ZooKeeper over mutual TLS, the Kafka mock broker and the OpenSearch stand-in in its TLS mode,
# writes the settings into ZooKeeper, starts varnix, produces a generated stream of events and
# prints a report of what landed. Everything keeps running until Ctrl-C; with --once it stops
# right after the report.
#
#   scripts/run-local.sh [--once] [--events N] [--seed S] [--loglevel LEVEL]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_TESTS=OFF -DVARNIX_BENCH=OFF >/dev/null
ninja -C build -j2 varnix opensearch-standin kafka-mock-broker kafka-committed zk-settings

exec python3 scripts/world.py run-local --build "$top/build" "$@"
