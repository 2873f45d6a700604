#!/bin/bash
# The two searches side by side with the standard tools, on this machine, warm cache:
#   1. host directory search on a generated tree (default a million entries in 125k directories),
#      one hit in a thousand: wall and CPU of the walk against find(1) and bfs(1), hit sets compared;
#   2. the same tree with every entry matching (a million hits through the report file);
#   3. the opened-file search against lsof -n -P: (pid, path) pairs of regular files held open
#      by a descriptor.
# Peak RSS of the process that ran the search is printed with each run.
#
#   bench/search/search_side_by_side.sh [BUILD_DIR]
#
# BUILD_DIR: a build of the project (default build-release; configured when missing). bfs and lsof
# are Debian packages; when missing they are installed with apt-get if run as root, otherwise the
# script names them and stops. Environment: PELMORA_BENCH_DIRS (default 125000),
# PELMORA_BENCH_FILES (files per directory, default 7). The tree lives in a temporary directory
# that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build-release}
DIRS=${PELMORA_BENCH_DIRS:-125000}
FILES=${PELMORA_BENCH_FILES:-7}

for tool in bfs lsof; do
    if ! command -v "$tool" >/dev/null; then
        if [ "$(id -u)" = 0 ]; then
            echo "side-by-side: installing $tool (apt-get install $tool)" >&2
            apt-get install -y "$tool" >/dev/null
        else
            echo "side-by-side: $tool is missing; install it with: apt-get install $tool" >&2
            exit 2
        fi
    fi
done

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
fi
cmake --build "$BUILD_DIR" --parallel 4 --target search_bench >/dev/null
BENCH="$BUILD_DIR/bench/search/search_bench"

WORK=$(mktemp -d /tmp/pelmora-search-sbs-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"
echo "generating $DIRS directories with $FILES files each in $TREE ..."
python3 "$ROOT/bench/search/make_tree.py" "$TREE" "$DIRS" "$FILES"
find "$TREE" >/dev/null  # warm the cache
echo "entries: $(find "$TREE" -mindepth 1 | wc -l)"

timed() {  # label, command...: prints wall user sys
    local label=$1
    shift
    /usr/bin/time -o "$WORK/$label.time" -f '%e %U %S' "$@" >"$WORK/$label.out" 2>/dev/null || true
    read -r wall user sys <"$WORK/$label.time"
    printf '  %-8s wall %6.2f s  cpu %6.2f s (user %.2f, sys %.2f)\n' "$label" "$wall" \
        "$(echo "$user + $sys" | bc)" "$user" "$sys"
}

compare() {  # two files of paths
    if cmp -s <(sort "$1") <(sort "$2"); then
        echo "  hit sets identical ($(wc -l <"$1") hits)"
    else
        echo "  HIT SETS DIFFER: $(comm -3 <(sort "$1") <(sort "$2") | wc -l) paths"
    fi
}

for case in one-in-a-thousand every-entry; do
    if [ $case = one-in-a-thousand ]; then word=kw7q; pattern='*kw7q*'; else word='*'; pattern='*'; fi
    echo "== host directory search, $case (key word '$word') =="
    timed find find "$TREE" -mindepth 1 -name "$pattern"
    timed bfs bfs "$TREE" -mindepth 1 -name "$pattern"
    /usr/bin/time -o "$WORK/pelmora.time" -f '%e %U %S %M' "$BENCH" disk "$TREE" "$word" "$WORK/pelmora.hits" |
        sed 's/^/  pelmora  /'
    read -r wall user sys rss <"$WORK/pelmora.time"
    printf '  pelmora  (whole process with start-up and report flush: wall %s s, user %s s, sys %s s, max rss %s KiB)\n' \
        "$wall" "$user" "$sys" "$rss"
    compare "$WORK/find.out" "$WORK/pelmora.hits"
    compare "$WORK/bfs.out" "$WORK/pelmora.hits"
done

echo "== opened-file search against lsof -n -P (regular files held by a descriptor) =="
"$BENCH" proc '*' "$WORK/proc.hits" | sed 's/^/  pelmora  /'
lsof -n -P -F ptfn 2>/dev/null >"$WORK/lsof.raw" || true
# lsof -F: p<pid>, then per file f<fd> t<type> n<name>; keep numeric fds of type REG.
awk '/^p/{pid=substr($0,2)} /^f/{fd=substr($0,2)} /^t/{t=substr($0,2)}
     /^n/{ if (fd ~ /^[0-9]+$/ && t == "REG") print pid " " substr($0,2) }' "$WORK/lsof.raw" | sort -u >"$WORK/lsof.pairs"
awk '$2 == "-" { print $1 " " substr($0, length($1) + 4) }' "$WORK/proc.hits" | sort -u >"$WORK/proc.pairs"
# Processes that came or went between the two runs are left out of the comparison.
cut -d' ' -f1 "$WORK/lsof.pairs" | sort -u >"$WORK/lsof.pids"
cut -d' ' -f1 "$WORK/proc.pairs" | sort -u >"$WORK/proc.pids"
comm -12 "$WORK/lsof.pids" "$WORK/proc.pids" >"$WORK/both.pids"
awk 'NR==FNR{p[$1]=1;next} p[$1]' "$WORK/both.pids" "$WORK/lsof.pairs" >"$WORK/lsof.common"
awk 'NR==FNR{p[$1]=1;next} p[$1]' "$WORK/both.pids" "$WORK/proc.pairs" >"$WORK/proc.common"
echo "  processes in both: $(wc -l <"$WORK/both.pids"); pairs lsof $(wc -l <"$WORK/lsof.common"), pelmora $(wc -l <"$WORK/proc.common"), only lsof $(comm -23 "$WORK/lsof.common" "$WORK/proc.common" | wc -l), only pelmora $(comm -13 "$WORK/lsof.common" "$WORK/proc.common" | wc -l)"
timed lsof lsof -n -P
