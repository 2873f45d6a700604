#!/bin/bash
# Builds everything and runs every test. Exits nonzero on any failure.
#   scripts/test.sh [BUILD_DIR] [extra cmake arguments...]
# Environment: PELMORA_JOBS (parallel jobs, default: the number of cores).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${1:-"$ROOT/build"}
shift || true
JOBS=${PELMORA_JOBS:-$(nproc)}

"$ROOT/scripts/deps.sh"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$BUILD_DIR" --parallel "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error --parallel "$JOBS"
