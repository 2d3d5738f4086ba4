#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
set -euo pipefail
PKGS=(
  build-essential g++ cmake ninja-build ccache lld pkg-config git
  libboost1.81-dev nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libssl-dev ca-certificates libzip-dev zlib1g-dev libicu-dev
  libxgboost-dev libcairo2-dev fonts-dejavu-core libespeak-ng-dev espeak-ng-data
  qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
