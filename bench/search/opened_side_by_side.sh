#!/bin/bash
# The opened-file search side by side with what an operator would run instead, in one run: extra
# processes holding files open (default 500 holding 40 files each), then, interleaved and repeated,
#   - loop:    a plain readlink-and-stat loop over /proc/*/fd (opened_file_loop), the floor;
#   - pelmora: the opened-file search for '*' in-process, as the agent runs it (search_bench proc);
#   - lsof:    lsof -n -P.
# Prints each run, then the medians: wall and CPU, wall per hit (per path for the loop), the ratios
# pelmora/loop per hit (in wall time, and in CPU time: the search's readers run beside its walk)
# and pelmora/lsof in wall time, and pelmora's peak RSS; finally pelmora's (pid, path) pairs of
# regular files against lsof's.
#
#   bench/search/opened_side_by_side.sh [BUILD_DIR]
#
# BUILD_DIR: a build of the project (default build-release; configured when missing). lsof is a
# Debian package; when missing it is installed with apt-get if run as root, otherwise the script
# names it and stops. Environment: PELMORA_BENCH_PROCS (default 500), PELMORA_BENCH_HELD (files per
# process, default 40), PELMORA_BENCH_RUNS (default 5), PELMORA_BENCH_LOG_LEVEL (the agent's log
# level for the search, default the agent's own default), PELMORA_BENCH_READ_THREADS (the agent's
# search_read_threads, default its own default; 0: the walk reads alone).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/bench/search/lsof_pairs.sh"
BUILD_DIR=${1:-$ROOT/build-release}
PROCS=${PELMORA_BENCH_PROCS:-500}
HELD=${PELMORA_BENCH_HELD:-40}
RUNS=${PELMORA_BENCH_RUNS:-5}

if ! command -v lsof >/dev/null; then
    if [ "$(id -u)" = 0 ]; then
        echo "opened-side-by-side: installing lsof (apt-get install lsof)" >&2
        apt-get install -y lsof >/dev/null
    else
        echo "opened-side-by-side: lsof is missing; install it with: apt-get install lsof" >&2
        exit 2
    fi
fi

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
fi
cmake --build "$BUILD_DIR" --parallel 4 --target search_bench opened_file_holders opened_file_loop >/dev/null
BENCH="$BUILD_DIR/bench/search"

WORK=$(mktemp -d /tmp/pelmora-opened-sbs-XXXXXX)
HOLDERS=
cleanup() {
    if [ -n "$HOLDERS" ]; then
        kill "$HOLDERS" 2>/dev/null || true
        wait "$HOLDERS" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
mkdir "$WORK/held"
"$BENCH/opened_file_holders" "$PROCS" "$HELD" "$WORK/held" "$WORK/ready" &
HOLDERS=$!
for _ in $(seq 600); do
    [ -s "$WORK/ready" ] && break
    kill -0 "$HOLDERS" 2>/dev/null || { echo "opened-side-by-side: the holders failed" >&2; exit 1; }
    sleep 0.1
done
[ -s "$WORK/ready" ] || { echo "opened-side-by-side: the holders never got ready" >&2; exit 1; }
echo "$PROCS processes hold $HELD files each; $(ls /proc | grep -c '^[0-9]') processes in all"

timed() {  # name, command...: appends "wall cpu rss" to $WORK/<name>.runs
    local name=$1
    shift
    /usr/bin/time -o "$WORK/$name.time" -f '%e %U %S %M' "$@" >"$WORK/$name.out" 2>/dev/null || true
    read -r wall user sys rss <"$WORK/$name.time"
    echo "$wall $(echo "$user + $sys" | bc) $rss" >>"$WORK/$name.runs"
}

for run in $(seq "$RUNS"); do
    timed loop "$BENCH/opened_file_loop"
    timed pelmora "$BENCH/search_bench" proc '*' "$WORK/pelmora.hits"
    timed lsof lsof -n -P
    # The walk's own figures (without the start of the engine and the flush of the report file).
    sed -n 's/^proc walk wall \([0-9.]*\) s, walk cpu \([0-9.]*\) s, process cpu \([0-9.]*\) s.*hits \([0-9]*\)$/\1 \3 \4/p' \
        "$WORK/pelmora.out" >>"$WORK/walk.runs"
    sed -n 's/^loop wall \([0-9.]*\) s, cpu \([0-9.]*\) s, paths \([0-9]*\).*/\1 \2 \3/p' "$WORK/loop.out" >>"$WORK/floor.runs"
    printf '  run %d: loop %s s (%s paths), pelmora walk %s s (%s hits), lsof %s s\n' "$run" \
        "$(tail -1 "$WORK/floor.runs" | cut -d' ' -f1)" "$(tail -1 "$WORK/floor.runs" | cut -d' ' -f3)" \
        "$(tail -1 "$WORK/walk.runs" | cut -d' ' -f1)" "$(tail -1 "$WORK/walk.runs" | cut -d' ' -f3)" \
        "$(tail -1 "$WORK/lsof.runs" | cut -d' ' -f1)"
done

median() {  # file, column
    cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
loopWall=$(median "$WORK/floor.runs" 1)
loopCpu=$(median "$WORK/floor.runs" 2)
loopPaths=$(median "$WORK/floor.runs" 3)
walkWall=$(median "$WORK/walk.runs" 1)
walkCpu=$(median "$WORK/walk.runs" 2)
hits=$(median "$WORK/walk.runs" 3)
lsofWall=$(median "$WORK/lsof.runs" 1)
lsofCpu=$(median "$WORK/lsof.runs" 2)
rss=$(median "$WORK/pelmora.runs" 3)
echo "medians of $RUNS interleaved runs:"
awk -v lw="$loopWall" -v lc="$loopCpu" -v lp="$loopPaths" -v ww="$walkWall" -v wc="$walkCpu" -v h="$hits" \
    -v sw="$lsofWall" -v sc="$lsofCpu" -v rss="$rss" 'BEGIN {
    printf "  loop     wall %.3f s, cpu %.3f s, %d paths, %.2f us per path\n", lw, lc, lp, lw * 1e6 / lp
    printf "  pelmora  wall %.3f s, cpu %.3f s (whole process), %d hits, %.2f us per hit, peak rss %d MiB\n", ww, wc, h, ww * 1e6 / h, rss / 1024
    printf "  lsof     wall %.3f s, cpu %.3f s\n", sw, sc
    printf "  pelmora/loop per hit %.2fx (goal at most 2x), in CPU %.2fx; pelmora/lsof wall %.2fx (goal at most 0.25x)\n", (ww / h) / (lw / lp), (wc / h) / (lc / lp), ww / sw
}'

lsof_compare "$WORK" "$WORK/pelmora.hits"
