#!/usr/bin/env bash
# Pipeline benchmark (not part of scripts/test.sh): installs what is missing (the project's
# packages, and the peer's: Debian 12's rsyslog with rsyslog-kafka and rsyslog-elasticsearch,
# whose service is never started: the benchmark runs rsyslogd in the foreground as its child),
# builds the release varnix, its stand-in neighbours and the raw consumer in build/, and runs
# bench/pipeline/run.py, which prints events/s, % of a raw read, CPU µs/event, peak RSS and
# threads per subject (each varnix binary, and rsyslog), mix and store latency. Its docstring
# (python3 bench/pipeline/run.py --help) tells what each row runs and how it is measured.
#
#   scripts/bench.sh [--rows jobs@0,jobs@5,jobs@20,realistic@0,realistic@lat2,peer@0,...]
#                    [--varnix [LABEL=]PATH ...] [--events N] [--realistic-events N]
#                    [--profile FILE] [--profile-events N]
#
# Two builds side by side: build the other one elsewhere (a git worktree with its own release
# build) and give both, e.g. --varnix before=/work/wt-before/build/reporting/varnix/varnix
# --varnix after=build/reporting/varnix/varnix. Takes about 6 minutes with the default rows and
# one binary (each varnix row waits 30 s for the service's first watchdog tick).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash scripts/deps.sh
peer=(rsyslog rsyslog-kafka rsyslog-elasticsearch)
missing=()
for p in "${peer[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing the benchmark's peer: ${missing[*]}"
  # No service is started by the install where policy-rc.d forbids it (containers); elsewhere the
  # system's rsyslog may start, which the benchmark neither needs nor touches.
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The release build of scripts/test.sh, with the benchmarks' targets (bench/pipeline/raw-consume).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_TESTS=OFF -DVARNIX_BENCH=ON >/dev/null
ninja -C build -j2 varnix opensearch-standin kafka-mock-broker kafka-committed zk-settings raw-consume

exec python3 bench/pipeline/run.py --build "$top/build" "$@"
