#!/bin/bash
# Kill trials of the host directory search: the agent's worker walks a generated tree on a command,
# is killed (SIGKILL, or SIGTERM with --term) at a random moment of the walk, and is started
# again; the search resumption carries the walk on. Each trial checks that the checkpoint loads
# and that the hits of both runs together are exactly what find(1) lists, and counts duplicates.
# The command file is removed before the restart (see below), so the second run's hits come from
# the resumption alone.
#
#   bench/search/resume_trials.sh [BUILD_DIR] [TRIALS] [--term]
#
# BUILD_DIR: a build of the project (default build-release; configured when missing); TRIALS
# (default 20). Environment: PELMORA_TRIAL_DIRS (default 20000 directories of make_tree.py, 5 files each on average),
# PELMORA_TRIAL_MAX_MS (the kill falls uniformly in 0..this many ms after the first hit; default
# 400). Everything lives in one temporary directory that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build-release}
TRIALS=${2:-20}
SIGNAL=KILL
[ "${3:-}" = "--term" ] && SIGNAL=TERM
DIRS=${PELMORA_TRIAL_DIRS:-20000}
MAX_MS=${PELMORA_TRIAL_MAX_MS:-400}

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF
fi
cmake --build "$BUILD_DIR" --parallel 4 >/dev/null

WORK=$(mktemp -d /tmp/pelmora-trials-XXXXXX)
worker=""
cleanup() {
    [ -n "$worker" ] && kill -KILL "$worker" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
INSTALL="$WORK/install"
cmake --install "$BUILD_DIR" --prefix "$INSTALL" >/dev/null
rm -f "$INSTALL"/conf/policy/*.json
printf 'worker_mem_threshold=0\ndaemon_restart_enabled=false\n' >"$INSTALL/conf/framework.conf"
python3 "$ROOT/bench/search/make_tree.py" "$WORK/tree" "$DIRS" 5
find "$WORK/tree" -mindepth 1 -name '*f1*' | sort >"$WORK/find.out"
echo "tree: $(find "$WORK/tree" -mindepth 1 | wc -l) entries, $(wc -l <"$WORK/find.out") matching 'f1'; signal $SIGNAL"

REPORT="$INSTALL/run/report/data_comm_report_task.jsonl"
# Hits and statuses of the report file; a torn line (a kill in the middle of a write) is read from
# the start of the line the next run appended to it.
summary() {
    python3 - "$REPORT" "$1" <<'PY'
import json, sys
hits, statuses = [], []
for raw in open(sys.argv[1], encoding="utf-8", errors="surrogateescape"):
    for text in (raw, raw[raw.rfind('{"time_ms":'):]):
        try:
            line = json.loads(text)
            break
        except ValueError:
            line = None
    if not line or line.get("id") != "file_search_disk_1":
        continue
    body = json.loads(line["body"])
    (hits.append(body["file_path"]) if "file_path" in body else statuses.append(body["status"]))
with open(sys.argv[2], "w") as out:
    out.write("\n".join(sorted(set(hits))) + ("\n" if hits else ""))
print(len(hits), len(hits) - len(set(hits)), ",".join(statuses))
PY
}

start_worker() {
    "$INSTALL/bin/corvanite" --install-dir "$INSTALL" >/dev/null 2>&1 &
    worker=$!
}

pass=0
for trial in $(seq 1 "$TRIALS"); do
    rm -rf "$INSTALL/run" "$INSTALL/log"
    mkdir -p "$INSTALL/run/command"
    start_worker
    echo '{"cmd_id":"trial","dir_path":"'"$WORK/tree"'","file_name":"f1"}' >"$INSTALL/run/command/file_search_disk_10001.t.json"
    until [ -s "$REPORT" ] && grep -q file_path "$REPORT"; do sleep 0.01; done
    delay=$((RANDOM % (MAX_MS + 1)))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -"$SIGNAL" "$worker"
    wait "$worker" 2>/dev/null || true
    worker=""
    read -r before _ _ < <(summary "$WORK/before.out")
    status=$(sed -n 's/^status=//p' "$INSTALL/run/search_host_file.conf" 2>/dev/null || true)
    [ -n "$status" ] || { echo "trial $trial: checkpoint does not load"; continue; }
    if [ "$status" != finished ]; then
        # The command folder only lets go of a command once its callback returned, so a killed
        # worker would be handed it again; the agent's service does not redeliver, so neither here:
        # the resumption carries the walk on.
        rm -f "$INSTALL"/run/command/*
        start_worker
        until grep -q '\\"status\\":\\"finished\\"' "$REPORT"; do sleep 0.05; done
        kill -TERM "$worker"
        wait "$worker" 2>/dev/null || true
        worker=""
    fi
    read -r total dups statuses < <(summary "$WORK/after.out")
    missing=$(comm -23 "$WORK/find.out" "$WORK/after.out" | wc -l)
    extra=$(comm -13 "$WORK/find.out" "$WORK/after.out" | wc -l)
    printf 'trial %2d: cut %3d ms after the first hit, checkpoint %-8s hits before %6d, all %6d, duplicates %5d, missing %d, extra %d, statuses %s\n' \
        "$trial" "$delay" "$status" "$before" "$total" "$dups" "$missing" "$extra" "$statuses"
    [ "$missing" = 0 ] && [ "$extra" = 0 ] && pass=$((pass + 1))
done
echo "$pass of $TRIALS trials: no hit missing, none extra"
[ "$pass" = "$TRIALS" ]
