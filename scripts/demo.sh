#!/bin/bash
# Builds pelmora (Release), installs it into ./demo and runs the agent there for a short while:
# the daemon stand-in, then the worker with the module, fed with sample policies. Prints the
# report lines at the end and where the logs are.
#   scripts/demo.sh
# Environment: PELMORA_DEMO_SECONDS (how long the worker runs, default 20), PELMORA_JOBS.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR="$ROOT/build-release"
DEMO="$ROOT/demo"
SECONDS_TO_RUN=${PELMORA_DEMO_SECONDS:-20}
JOBS=${PELMORA_JOBS:-$(nproc)}

"$ROOT/scripts/deps.sh"

echo "== building (Release) in $BUILD_DIR"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_TESTS=OFF -DPELMORA_BENCH=OFF
cmake --build "$BUILD_DIR" --parallel "$JOBS"

# A fresh installation; an agent left running by an earlier demo is stopped first.
if [ -x "$DEMO/bin/corvanite-service.sh" ]; then
    bash "$DEMO/bin/corvanite-service.sh" stop >/dev/null || true
fi
rm -rf "$DEMO"
echo "== installing into $DEMO"
cmake --install "$BUILD_DIR" --prefix "$DEMO" >/dev/null

stop_daemon() {
    local pid
    pid=$(cat "$DEMO/run/pellidrom.pid" 2>/dev/null || true)
    if [ -n "$pid" ]; then
        kill -TERM "$pid" 2>/dev/null || true
    fi
}
trap stop_daemon EXIT

echo "== starting the daemon: $DEMO/bin/pellidrom --daemon"
"$DEMO/bin/pellidrom" --daemon
echo "   pid $(cat "$DEMO/run/pellidrom.pid")"

echo "== running the worker for ${SECONDS_TO_RUN}s: $DEMO/bin/corvanite --install-dir $DEMO --duration $SECONDS_TO_RUN"
"$DEMO/bin/corvanite" --install-dir "$DEMO" --duration "$SECONDS_TO_RUN" &
worker=$!

# The installed quota policy is in force from the start (the quota report is sent at the first
# cycle and then once a minute). Dropped into the running agent: the key OS configuration check for
# this host's own OS name with a cgroup whitelist that this host does not match, so that the check
# raises its cgroup alarm every 5 seconds (action 0: report only, the run mode stays "normal").
sleep 2
os_name=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}" || true)
os_name=${os_name//\\/\\\\}
os_name=${os_name//\"/\\\"}
cat >"$DEMO/conf/policy/.key_os_conf_feature.json.tmp" <<POLICY
{
    "policy_id": "key_os_conf_demo",
    "feature_name": "key_os_conf_feature",
    "enabled": true,
    "content": {
        "key_os_conf_repeat_task": {
            "task_condition": {"type": "fixed_interval", "interval": 5},
            "check_os": [{"osname": "$os_name", "kernel_white": [], "osconf_black": []}],
            "cgroup": {"enabled": true, "action": 0, "white_list": ["memory:/pelmora-demo-elsewhere"]}
        }
    }
}
POLICY
mv "$DEMO/conf/policy/.key_os_conf_feature.json.tmp" "$DEMO/conf/policy/key_os_conf_feature.json"
echo "== policy dropped: $DEMO/conf/policy/key_os_conf_feature.json"

# Two search commands: the demo installation's own tree for names matching *.conf, and the files
# that running processes hold open for corvanite.log (the worker's own log). Each answers with an
# acknowledgement, one data message per hit and an end message in run/report/data_comm_report_task.jsonl.
drop_command() {
    local id=$1 name=$2 text=$3
    printf '%s\n' "$text" >"$DEMO/run/command/.$id.$name.tmp"
    mv "$DEMO/run/command/.$id.$name.tmp" "$DEMO/run/command/$id.$name.json"
    echo "== command dropped: $DEMO/run/command/$id.$name.json"
}
dir_json=${DEMO//\\/\\\\}
dir_json=${dir_json//\"/\\\"}
drop_command file_search_disk_10001 demo "{\"cmd_id\": \"demo-disk\", \"dir_path\": \"$dir_json\", \"file_name\": \"*.conf\"}"
drop_command file_search_proc_10001 demo '{"cmd_id": "demo-proc", "file_name": "corvanite.log"}'

status=0
wait "$worker" || status=$?
echo "== the worker ended with exit code $status"

for report in "$DEMO"/run/report/*.jsonl; do
    [ -e "$report" ] || continue
    echo
    echo "== $report ($(wc -l <"$report") lines)"
    cat "$report"
done
if ! ls "$DEMO"/run/report/*.jsonl >/dev/null 2>&1; then
    echo "== no report lines were written"
fi
echo
echo "== logs: $DEMO/log/"
ls -l "$DEMO/log/"
exit "$status"
