#!/bin/bash
# Installs the Debian packages that pelmora needs to build and test. As root it installs what is
# missing with apt-get (one "apt-get update" first); otherwise it lists what to install and fails.
set -euo pipefail

# clang and its runtimes (libFuzzer, the sanitizers) for the fuzz targets.
PACKAGES=(build-essential cmake ninja-build libpoco-dev libjsoncpp-dev libgtest-dev libgmock-dev
          libbenchmark-dev libboost-dev libssl-dev clang libclang-rt-dev)

missing=()
for package in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing packages: ${missing[*]}" >&2
    echo "deps: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
