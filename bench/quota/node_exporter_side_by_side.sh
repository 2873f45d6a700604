#!/bin/bash
# CPU that the agent's worker spends per quota cycle against the CPU that Debian's
# prometheus-node-exporter spends per scrape of the collectors that read the same kernel figures
# (cpu, meminfo, diskstats, filefd, filesystem, netdev, netstat, conntrack, loadavg, processes),
# measured on this machine in the same run.
#
#   bench/quota/node_exporter_side_by_side.sh [BUILD_DIR]
#
# BUILD_DIR: a build of the project (default build-release; configured when missing, brought up
# to date in any case).
# Environment: PELMORA_SBS_SECONDS (length of each window, default 60), PELMORA_SBS_PORT (the
# exporter's loopback port, default 29100).
#
# Two windows of the same length, both programs running side by side:
#   idle  the worker with a quota policy that switches every area off; the exporter not scraped;
#   work  the worker with every area on at a 1 s interval (one cycle a second; the quota report and
#         the repair handlers run once a minute, as they do at any interval); the exporter scraped
#         once a second.
# Per cycle and per scrape: the work window's CPU divided by its seconds; "net" subtracts the idle
# window. CPU comes from utime + stime of /proc/<pid>/stat (clock ticks), so a longer window
# gives a finer figure.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${1:-$ROOT/build-release}
WINDOW=${PELMORA_SBS_SECONDS:-60}
PORT=${PELMORA_SBS_PORT:-29100}
EXPORTER=/usr/bin/prometheus-node-exporter
HZ=$(getconf CLK_TCK)

if [ ! -x "$EXPORTER" ]; then
    echo "side-by-side: $EXPORTER is missing; install it with: apt-get install prometheus-node-exporter" >&2
    exit 2
fi
command -v curl >/dev/null || { echo "side-by-side: curl is missing" >&2; exit 2; }

if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF
fi
cmake --build "$BUILD_DIR" >/dev/null

INSTALL=$(mktemp -d /tmp/pelmora-sbs-XXXXXX)
worker=""
exporter=""
cleanup() {
    [ -n "$worker" ] && kill -TERM "$worker" 2>/dev/null || true
    [ -n "$exporter" ] && kill -TERM "$exporter" 2>/dev/null || true
    local daemon
    daemon=$(cat "$INSTALL/run/pellidrom.pid" 2>/dev/null || true)
    [ -n "$daemon" ] && kill -TERM "$daemon" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$INSTALL"
}
trap cleanup EXIT

cmake --install "$BUILD_DIR" --prefix "$INSTALL" >/dev/null
# The worker must neither start a daemon of its own, trim nor restart while it is measured.
printf 'worker_mem_threshold=0\ndaemon_restart_enabled=false\n' >"$INSTALL/conf/framework.conf"

# A quota policy with every area `on` (true/false) at a 1 s interval, dropped in whole.
write_policy() {
    local on=$1 areas="" area
    for area in cpu mem network_status network_stats disk_status disk_stats file_status file_stats proc_status proc_stats; do
        areas+=",\"$area\":$on"
    done
    cat >"$INSTALL/conf/policy/.quota.tmp" <<POLICY
{"policy_id":"side-by-side-$on","feature_name":"quota_collect_feature","enabled":true,"content":{
 "quota_collect_repeat_task":{"task_condition":{"type":"fixed_interval","interval":1},
  "switch":[{"type":"system"$areas},{"type":"daemon"$areas},{"type":"worker"$areas}]},
 "quota_collect_one_shot_task":{"brisquel":false,"metadata":false,"org":false}}}
POLICY
    mv "$INSTALL/conf/policy/.quota.tmp" "$INSTALL/conf/policy/quota_collect_feature.json"
}

# utime + stime of a process, in clock ticks (all its threads, live and ended).
cpu_ticks() {
    local stat
    stat=$(cat "/proc/$1/stat")
    stat=${stat##*) }
    # After the command name: state is field 1, utime field 12, stime field 13.
    awk '{ print $12 + $13 }' <<<"$stat"
}

ms() { awk -v t="$1" -v hz="$HZ" 'BEGIN { printf "%.2f", t * 1000 / hz }'; }
per() { awk -v t="$1" -v hz="$HZ" -v n="$2" 'BEGIN { printf "%.3f", t * 1000 / hz / n }'; }

write_policy false
rm -f "$INSTALL"/conf/policy/key_os_conf_feature.json
"$INSTALL/bin/pellidrom" --daemon
"$INSTALL/bin/corvanite" --install-dir "$INSTALL" >/dev/null 2>&1 &
worker=$!

"$EXPORTER" --web.listen-address="127.0.0.1:$PORT" --collector.disable-defaults \
    --collector.cpu --collector.meminfo --collector.diskstats --collector.filefd --collector.filesystem \
    --collector.netdev --collector.netstat --collector.conntrack --collector.loadavg --collector.processes \
    >"$INSTALL/log/node-exporter.log" 2>&1 &
exporter=$!

scrape() { curl -fsS -o /dev/null "http://127.0.0.1:$PORT/metrics"; }
for _ in $(seq 1 100); do
    scrape 2>/dev/null && break
    sleep 0.1
done
scrape || { echo "side-by-side: the exporter does not answer on port $PORT" >&2; exit 1; }
scrape
sleep 2

echo "== idle window: ${WINDOW}s (no quota area on, exporter not scraped)"
w0=$(cpu_ticks "$worker")
e0=$(cpu_ticks "$exporter")
sleep "$WINDOW"
w1=$(cpu_ticks "$worker")
e1=$(cpu_ticks "$exporter")

write_policy true
sleep 2
echo "== work window: ${WINDOW}s (every quota area on, one cycle and one scrape a second)"
w2=$(cpu_ticks "$worker")
e2=$(cpu_ticks "$exporter")
for _ in $(seq 1 "$WINDOW"); do
    scrape &
    sleep 1
done
wait "$!" 2>/dev/null || true
w3=$(cpu_ticks "$worker")
e3=$(cpu_ticks "$exporter")

reports=$(grep -c '"pelmora_quota_3"' "$INSTALL/run/report/cmd_comm_report_task.jsonl" 2>/dev/null || echo 0)
idle_w=$((w1 - w0))
idle_e=$((e1 - e0))
work_w=$((w3 - w2))
work_e=$((e3 - e2))
echo
printf '%-44s %12s %12s\n' "" "worker" "exporter"
printf '%-44s %12s %12s\n' "idle window CPU (ms)" "$(ms "$idle_w")" "$(ms "$idle_e")"
printf '%-44s %12s %12s\n' "work window CPU (ms)" "$(ms "$work_w")" "$(ms "$work_e")"
printf '%-44s %12s %12s\n' "CPU per cycle / per scrape (ms)" "$(per "$work_w" "$WINDOW")" "$(per "$work_e" "$WINDOW")"
printf '%-44s %12s %12s\n' "net of idle, per cycle / per scrape (ms)" \
    "$(per $((work_w - idle_w)) "$WINDOW")" "$(per $((work_e - idle_e)) "$WINDOW")"
echo "(clock tick $(ms 1) ms; quota reports sent: $reports)"
