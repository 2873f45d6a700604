#!/bin/bash
# The two searches side by side with the tools an operator would run instead, on this machine:
#   1. host directory search on a generated tree (make_tree.py: about a million entries in 125k
#      directories, shaped like a real disk's), one hit in a thousand, warm cache: against find(1),
#      bfs(1) and fd (fdfind, its default threads);
#   2. the same with a cold cache: the page, dentry and inode caches dropped before every run
#      (/proc/sys/vm/drop_caches; the script says so and skips the case where the host does not
#      allow it);
#   3. every entry matching, warm, against the tools printing what a hit carries:
#      bfs/find DIR -name '*' -printf '%s %m %T@ %C@ %U %G %p\n' (fd, which cannot print those,
#      listing the names only, as a floor);
#   4. the opened-file search against lsof -n -P: (pid, path) pairs of regular files held open.
# Each tool runs PELMORA_BENCH_RUNS times (cold: PELMORA_BENCH_COLD_RUNS), the tools interleaved
# run by run; the figures are medians: wall, CPU (user + system) and peak RSS of the whole process
# (for the agent's searches, both kinds: wall and process CPU from the command to the last report
# written, as search_bench measures them, and the peak RSS of its process). Hit sets are compared.
# A run of search_bench that fails or prints no figures stops the script with an error.
#
#   bench/search/search_side_by_side.sh [BUILD_DIR]
#
# BUILD_DIR: a build of the project (default build-release; configured when missing). bfs, fd-find
# and lsof are Debian packages (not build dependencies); when missing they are installed with
# apt-get if run as root, otherwise the script names them and stops. Environment:
# PELMORA_BENCH_TREE (an existing tree to use and keep; default a new one in a temporary directory,
# removed at the end), PELMORA_BENCH_DIRS (default 125000), PELMORA_BENCH_FILES (mean files per
# directory, default 7), PELMORA_BENCH_RUNS (default 5), PELMORA_BENCH_COLD_RUNS (default 3),
# PELMORA_BENCH_READ_THREADS (the agent's search_read_threads, the readers of both searches; default
# the agent's own default), PELMORA_BENCH_CASES
# (any of "few cold all proc", default all four), PELMORA_BENCH_PREBUILT=yes (BUILD_DIR holds a
# search_bench already built, which is run as it is: nothing there is configured or built, so a
# baseline build that must stay untouched can be measured).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
. "$ROOT/bench/search/lsof_pairs.sh"
BUILD_DIR=${1:-$ROOT/build-release}
DIRS=${PELMORA_BENCH_DIRS:-125000}
FILES=${PELMORA_BENCH_FILES:-7}
RUNS=${PELMORA_BENCH_RUNS:-5}
COLD_RUNS=${PELMORA_BENCH_COLD_RUNS:-3}
CASES=${PELMORA_BENCH_CASES:-few cold all proc}

for tool in bfs:bfs fdfind:fd-find lsof:lsof; do
    binary=${tool%%:*}
    package=${tool#*:}
    if ! command -v "$binary" >/dev/null; then
        if [ "$(id -u)" = 0 ]; then
            echo "side-by-side: installing $package (apt-get install $package)" >&2
            apt-get install -y "$package" >/dev/null
        else
            echo "side-by-side: $binary is missing; install it with: apt-get install $package" >&2
            exit 2
        fi
    fi
done

BENCH="$BUILD_DIR/bench/search/search_bench"
if [ "${PELMORA_BENCH_PREBUILT:-no}" = yes ]; then
    [ -x "$BENCH" ] || { echo "side-by-side: no $BENCH to run" >&2; exit 2; }
else
    if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
    fi
    cmake --build "$BUILD_DIR" --parallel 4 --target search_bench >/dev/null
fi

WORK=$(mktemp -d /tmp/pelmora-search-sbs-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
if [ -n "${PELMORA_BENCH_TREE:-}" ]; then
    TREE=$PELMORA_BENCH_TREE
    [ -d "$TREE" ] || python3 "$ROOT/bench/search/make_tree.py" "$TREE" "$DIRS" "$FILES"
else
    TREE="$WORK/tree"
    echo "generating $DIRS directories with $FILES files each on average in $TREE ..."
    python3 "$ROOT/bench/search/make_tree.py" "$TREE" "$DIRS" "$FILES"
fi
TREE=$(cd "$TREE" && pwd -P)
# Whether this host lets us drop its caches: tried only when a cold case is asked for, and before
# the tree is warmed, so that the warm cases find it in the cache.
can_drop=no
case " $CASES " in
*" cold "*)
    if [ -w /proc/sys/vm/drop_caches ] && sync && echo 3 2>/dev/null >/proc/sys/vm/drop_caches; then can_drop=yes; fi ;;
esac
find "$TREE" >/dev/null  # warm the cache
echo "tree $TREE: $(find "$TREE" -mindepth 1 | wc -l) entries; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"


# run LABEL COLD COMMAND...: one timed run; appends "wall cpu rss" to $WORK/LABEL.runs and leaves
# the command's exit status in RUN_STATUS.
run() {
    local label=$1 cold=$2
    shift 2
    if [ "$cold" = yes ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi
    RUN_STATUS=0
    /usr/bin/time -o "$WORK/$label.time" -f '%e %U %S %M' "$@" >"$WORK/$label.out" 2>"$WORK/$label.err" ||
        RUN_STATUS=$?
    # The figures are the last line: time(1) writes "Command exited with non-zero status N" before.
    read -r wall user sys rss < <(tail -n 1 "$WORK/$label.time")
    echo "$wall $(echo "$user + $sys" | bc) $rss" >>"$WORK/$label.runs"
}

# report LABEL [REFERENCE]: medians, and ratios against REFERENCE's medians.
median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
report() {
    local label=$1 ref=${2:-}
    local wall cpu rss
    wall=$(cut -d' ' -f1 "$WORK/$label.runs" | median)
    cpu=$(cut -d' ' -f2 "$WORK/$label.runs" | median)
    rss=$(cut -d' ' -f3 "$WORK/$label.runs" | median)
    printf '  %-14s wall %6.2f s  cpu %6.2f s  peak rss %7.1f MiB  (%d runs' "$label" "$wall" "$cpu" \
        "$(echo "$rss / 1024" | bc -l)" "$(wc -l <"$WORK/$label.runs")"
    if [ -n "$ref" ]; then
        local rwall rcpu
        rwall=$(cut -d' ' -f1 "$WORK/$ref.runs" | median)
        rcpu=$(cut -d' ' -f2 "$WORK/$ref.runs" | median)
        printf '; pelmora/%s: wall %.2fx, cpu %.2fx' "$label" "$(echo "$PWALL / $rwall" | bc -l)" \
            "$(echo "$PCPU / $rcpu" | bc -l)"
    fi
    echo ")"
}

compare() {  # label, two files of paths
    if cmp -s <(sort "$2") <(sort "$3"); then
        echo "  hit sets of pelmora and $1 identical ($(wc -l <"$2") hits)"
    else
        echo "  HIT SETS OF PELMORA AND $1 DIFFER: $(comm -3 <(sort "$2") <(sort "$3") | wc -l) paths"
    fi
}

pelmora() {  # kind (disk or proc), cold, search_bench's arguments after the kind
    local kind=$1 cold=$2
    shift 2
    run pelmora "$cold" "$BENCH" "$kind" "$@"
    # The search's own figures, from its acknowledgement until every report is written: the
    # process also starts and stops an engine and reads every report line back for the comparison,
    # which no search pays. The peak RSS stays that of the whole process.
    local figures rss
    figures=$(sed -n "s/^$kind walk wall [0-9.]* s, walk cpu [0-9.]* s, process cpu \([0-9.]*\) s, until written \([0-9.]*\) s, .*/\2 \1/p" \
        "$WORK/pelmora.out")
    if [ "$RUN_STATUS" != 0 ] || [ "$(echo "$figures" | wc -w)" != 2 ]; then
        echo "side-by-side: search_bench $kind failed (exit status $RUN_STATUS) or printed no figures; stopping" >&2
        tail -q -n 5 "$WORK/pelmora.err" "$WORK/pelmora.out" >&2
        exit 1
    fi
    rss=$(tail -1 "$WORK/pelmora.runs" | cut -d' ' -f3)
    sed -i '$d' "$WORK/pelmora.runs"
    echo "$figures $rss" >>"$WORK/pelmora.runs"
}

host_case() {  # name, cold (yes/no), runs, printf (yes/no), key word, find pattern
    local name=$1 cold=$2 runs=$3 printf=$4 word=$5 pattern=$6
    echo "== host directory search, $name (key word '$word') =="
    rm -f "$WORK"/*.runs
    [ "$cold" = yes ] || find "$TREE" >/dev/null  # warm again after a cold case
    for _ in $(seq 1 "$runs"); do
        if [ "$printf" = yes ]; then
            run find "$cold" find "$TREE" -mindepth 1 -name "$pattern" -printf '%s %m %T@ %C@ %U %G %p\n'
            run bfs "$cold" bfs "$TREE" -mindepth 1 -name "$pattern" -printf '%s %m %T@ %C@ %U %G %p\n'
        else
            run find "$cold" find "$TREE" -mindepth 1 -name "$pattern"
            run bfs "$cold" bfs "$TREE" -mindepth 1 -name "$pattern"
        fi
        run fd "$cold" fdfind --unrestricted --case-sensitive --glob "$pattern" "$TREE"
        pelmora disk "$cold" "$TREE" "$word" "$WORK/pelmora.hits"
    done
    PWALL=$(cut -d' ' -f1 "$WORK/pelmora.runs" | median)
    PCPU=$(cut -d' ' -f2 "$WORK/pelmora.runs" | median)
    report pelmora
    echo "  $(tail -1 "$WORK/pelmora.out")"
    report find find
    report bfs bfs
    report fd fd
    if [ "$printf" = yes ]; then
        awk '{ sub(/^[^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+ /, ""); print }' "$WORK/bfs.out" >"$WORK/bfs.paths"
    else
        cp "$WORK/bfs.out" "$WORK/bfs.paths"
    fi
    compare bfs "$WORK/bfs.paths" "$WORK/pelmora.hits"
    sed 's:/$::' "$WORK/fd.out" >"$WORK/fd.paths"  # fd ends directories with a separator
    compare fd "$WORK/fd.paths" "$WORK/pelmora.hits"
}

for c in $CASES; do
    case $c in
    few) host_case "one in a thousand, warm cache" no "$RUNS" no kw7q '*kw7q*' ;;
    cold)
        if [ "$can_drop" = yes ]; then
            host_case "one in a thousand, cold cache (caches dropped before every run)" yes "$COLD_RUNS" no kw7q '*kw7q*'
        else
            echo "== cold cache: not measured: this host does not let us drop its caches (/proc/sys/vm/drop_caches needs root outside a container) =="
        fi
        ;;
    all) host_case "every entry matching, warm cache, peers printing size, mode, times, owner and path" no "$RUNS" yes '*' '*' ;;
    proc)
        echo "== opened-file search against lsof -n -P (regular files held by a descriptor) =="
        rm -f "$WORK"/*.runs
        for _ in $(seq 1 "$RUNS"); do
            pelmora proc no '*' "$WORK/proc.hits"
            run lsof no lsof -n -P
        done
        PWALL=$(cut -d' ' -f1 "$WORK/pelmora.runs" | median)
        PCPU=$(cut -d' ' -f2 "$WORK/pelmora.runs" | median)
        report pelmora
        report lsof lsof
        lsof_compare "$WORK" "$WORK/proc.hits"
        ;;
    esac
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
