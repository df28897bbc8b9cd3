#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the local run need, when missing.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkg-config git openssl ca-certificates procps iproute2
  libssl-dev libcurl4-openssl-dev libsimdjson-dev libcpp-httplib-dev librdkafka-dev
  libutf8proc-dev libgoogle-perftools-dev google-perftools
  libgtest-dev libgmock-dev libbenchmark-dev clang
  zookeeper default-jre-headless kcat curl python3
  prometheus-cpp-dev python3-prometheus-client
  dpkg-dev binutils lintian systemd libseccomp-dev
  prometheus python3-yaml
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
  # Only its promtool is wanted (the alert-rule test): the server the package enables and
  # starts where systemd runs is stopped and disabled again when this script installed it.
  if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    systemctl disable --now prometheus.service || true
  fi
fi
