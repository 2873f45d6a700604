#!/bin/bash
# Runs every libFuzzer target of a PELMORA_FUZZ build for a bounded time, all at once, each on its
# own copy of its seed corpus (fuzz/corpus/<target>/ stays as it is). Nonzero when any target
# crashes, leaks, times out or fails to start; the crashing inputs are kept in
# BUILD_DIR/fuzz-artifacts/.
#
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]    (default 60)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]}
SECONDS_PER_TARGET=${2:-60}
BUILD=$(cd "$BUILD" && pwd)
WORK="$BUILD/fuzz-work"
ARTIFACTS="$BUILD/fuzz-artifacts"
rm -rf "$WORK"
mkdir -p "$WORK" "$ARTIFACTS"

targets=()
for seeds in "$ROOT"/fuzz/corpus/*/; do
    targets+=("$(basename "$seeds")")
done

pids=()
for target in "${targets[@]}"; do
    binary="$BUILD/fuzz/$target"
    if [ ! -x "$binary" ]; then
        echo "fuzz: $binary is missing (configure with -DPELMORA_FUZZ=ON and build)" >&2
        exit 1
    fi
    mkdir -p "$WORK/$target"
    cp "$ROOT/fuzz/corpus/$target/"* "$WORK/$target/"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$binary" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
        -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$target-" "$WORK/$target" \
        > "$WORK/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/$target.log" | tail -n 1)
        echo "fuzz: $target: ${runs:-?} executions in ${SECONDS_PER_TARGET} s, no crash"
    else
        failed=1
        echo "fuzz: $target FAILED; its log:" >&2
        tail -n 60 "$WORK/$target.log" >&2
    fi
done
exit "$failed"
