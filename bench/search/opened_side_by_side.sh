#!/bin/bash
# The opened-file search side by side with what an operator would run instead, in one run: extra
# processes holding files open (default 500 holding 40 files each), then, interleaved and repeated,
#   - loop:    a plain readlink-and-stat loop over /proc/*/fd (opened_file_loop), the floor;
#   - pelmora: the opened-file search for '*' in-process, as the agent runs it (search_bench proc);
#   - lsof:    lsof -n -P.
# Prints each run, then the medians: wall and CPU, wall per hit (per path for the loop), the ratios
# pelmora/loop per hit (in wall time, and in CPU time: the search's readers run beside its walk)
# and pelmora/lsof in wall time, and pelmora's peak RSS; finally pelmora's (pid, path) pairs of
# regular files against lsof's. pelmora's wall and CPU are search_bench's, from the command to the
# last report written (its CPU that of all the process's threads), without the engine's start and
# stop. A run of search_bench or of the loop that fails or prints no figures stops the script.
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

# timed NAME COMMAND...: appends "wall cpu rss" to $WORK/NAME.runs; the exit status in TIMED_STATUS.
timed() {
    local name=$1
    shift
    TIMED_STATUS=0
    /usr/bin/time -o "$WORK/$name.time" -f '%e %U %S %M' "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" ||
        TIMED_STATUS=$?
    # The figures are the last line: time(1) writes "Command exited with non-zero status N" before.
    read -r wall user sys rss < <(tail -n 1 "$WORK/$name.time")
    echo "$wall $(echo "$user + $sys" | bc) $rss" >>"$WORK/$name.runs"
}

# figures NAME STATUS SED_SCRIPT FILE: appends to FILE the one line SED_SCRIPT prints from NAME's
# output; stops the script when the run failed (STATUS not 0) or that line is not there.
figures() {
    local name=$1 status=$2 script=$3 file=$4 line
    line=$(sed -n "$script" "$WORK/$name.out")
    if [ "$status" != 0 ] || [ -z "$line" ] || [ "$(echo "$line" | wc -l)" != 1 ]; then
        echo "opened-side-by-side: $name failed (exit status $status) or printed no figures; stopping" >&2
        tail -q -n 5 "$WORK/$name.err" "$WORK/$name.out" >&2
        exit 1
    fi
    echo "$line" >>"$file"
}

for run in $(seq "$RUNS"); do
    timed loop "$BENCH/opened_file_loop"
    figures loop "$TIMED_STATUS" 's/^loop wall \([0-9.]*\) s, cpu \([0-9.]*\) s, paths \([0-9]*\).*/\1 \2 \3/p' \
        "$WORK/floor.runs"
    timed pelmora "$BENCH/search_bench" proc '*' "$WORK/pelmora.hits"
    # The search's own figures, from the command to the last report written (wall, and the CPU of
    # all the process's threads), without the engine's start and stop or the reading back of hits.
    figures pelmora "$TIMED_STATUS" \
        's/^proc walk wall [0-9.]* s, walk cpu [0-9.]* s, process cpu \([0-9.]*\) s, until written \([0-9.]*\) s, .*hits \([0-9]*\)$/\2 \1 \3/p' \
        "$WORK/search.runs"
    timed lsof lsof -n -P
    printf '  run %d: loop %s s (%s paths), pelmora until written %s s (%s hits), lsof %s s\n' "$run" \
        "$(tail -1 "$WORK/floor.runs" | cut -d' ' -f1)" "$(tail -1 "$WORK/floor.runs" | cut -d' ' -f3)" \
        "$(tail -1 "$WORK/search.runs" | cut -d' ' -f1)" "$(tail -1 "$WORK/search.runs" | cut -d' ' -f3)" \
        "$(tail -1 "$WORK/lsof.runs" | cut -d' ' -f1)"
done

median() {  # file, column
    cut -d' ' -f"$2" "$1" | sort -g | awk '{v[NR]=$1} END{print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'
}
loopWall=$(median "$WORK/floor.runs" 1)
loopCpu=$(median "$WORK/floor.runs" 2)
loopPaths=$(median "$WORK/floor.runs" 3)
searchWall=$(median "$WORK/search.runs" 1)
searchCpu=$(median "$WORK/search.runs" 2)
hits=$(median "$WORK/search.runs" 3)
lsofWall=$(median "$WORK/lsof.runs" 1)
lsofCpu=$(median "$WORK/lsof.runs" 2)
rss=$(median "$WORK/pelmora.runs" 3)
echo "medians of $(wc -l <"$WORK/search.runs") interleaved runs:"
awk -v lw="$loopWall" -v lc="$loopCpu" -v lp="$loopPaths" -v ww="$searchWall" -v wc="$searchCpu" -v h="$hits" \
    -v sw="$lsofWall" -v sc="$lsofCpu" -v rss="$rss" 'BEGIN {
    printf "  loop     wall %.3f s, cpu %.3f s, %d paths, %.2f us per path\n", lw, lc, lp, lw * 1e6 / lp
    printf "  pelmora  wall %.3f s, cpu %.3f s (all threads, command to last report written), %d hits, %.2f us per hit, peak rss %d MiB\n", ww, wc, h, ww * 1e6 / h, rss / 1024
    printf "  lsof     wall %.3f s, cpu %.3f s\n", sw, sc
    printf "  pelmora/loop per hit %.2fx (goal at most 2x), in CPU %.2fx; pelmora/lsof wall %.2fx (goal at most 0.25x)\n", (ww / h) / (lw / lp), (wc / h) / (lc / lp), ww / sw
}'

lsof_compare "$WORK" "$WORK/pelmora.hits"
