#!/bin/bash
# corvanite-service.sh start|stop|restart|status
#
# Drives the agent of the installation that this script's bin/ directory belongs to: the daemon
# pellidrom (run/pellidrom.pid, written by the daemon itself) and the worker corvanite
# (run/corvanite.pid, written here). Works from any directory. "restart" called by the running
# worker itself (its repair of a worker holding too many descriptors) goes on in the background,
# so that the worker, which waits for this script, can stop cleanly.
#
# status exits 0 when both processes run, 3 when either does not.
set -u

# The script's own directory, not the target of a link to it: an installation may link its
# programs from elsewhere. Directories on the way are resolved (pwd -P): the programs compare the
# installation's paths with what the kernel resolves, so a linked directory must not reach them.
BIN_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P) || exit 1
INSTALL_DIR=$(cd "$BIN_DIR/.." && pwd -P) || exit 1
RUN_DIR="$INSTALL_DIR/run"
LOG_DIR="$INSTALL_DIR/log"
DAEMON_PID_FILE="$RUN_DIR/pellidrom.pid"
WORKER_PID_FILE="$RUN_DIR/corvanite.pid"
STOP_TIMEOUT_S=30
KILL_TIMEOUT_S=5

say() { echo "corvanite-service: $*"; }
fail() { echo "corvanite-service: $*" >&2; }

# The pid in a pid file: its first line, digits only; empty otherwise. Only a regular file is
# read: a FIFO in its place would block the script for good.
read_pid() {
    local line=""
    [ -f "$1" ] && [ -r "$1" ] || return 0
    IFS= read -r line <"$1" || true
    case "$line" in
        '' | *[!0-9]*) ;;
        *) echo "$line" ;;
    esac
}

# Whether `pid` is a live (not zombie) process. Told by its /proc entry, which every user may read,
# not by kill -0: that fails with EPERM for another user's process, and a status check run by an
# unprivileged monitoring user would call a running agent stopped.
is_alive() {
    local pid=$1 stat
    [ -n "$pid" ] || return 1
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != "Z" ]
}

# Whether `pid` is a live process running the program `name`: the pid in a stale pid file may
# belong to some other process by now.
runs_program() {
    local pid=$1 name=$2 exe
    is_alive "$pid" || return 1
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || exe=""
    exe=${exe% (deleted)}
    if [ -n "$exe" ]; then
        [ "${exe##*/}" = "$name" ]
        return
    fi
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ]
}

running_pid() {
    local pid
    pid=$(read_pid "$2")
    if runs_program "$pid" "$1"; then
        echo "$pid"
    fi
}

# The log folder and the script's own log file in it are the owner's only from the first byte
# (the worker's output quotes command texts and file names); what an earlier version left wider
# is narrowed. The pid files stay readable: the agent's other processes read them.
prepare_log() {
    (umask 077 && mkdir -p "$LOG_DIR" && : >>"$LOG_DIR/$1") || return 1
    chmod go-rwx "$LOG_DIR" "$LOG_DIR/$1"
}

# The pid file and the lock are readable to the agent's peers and writable by the owner alone,
# whatever the caller's umask: a pid someone else wrote there would be signalled by "stop".
write_pid_file() {
    local tmp="$RUN_DIR/.corvanite.pid.$$.tmp"
    (umask 022 && echo "$2" >"$tmp") && chmod go-w "$tmp" && mv -f "$tmp" "$1"
}

# Waits up to `seconds` for `pid` to stop running `name`; 0 when it stopped.
wait_gone() {
    local pid=$1 name=$2 seconds=$3 tries
    tries=$((seconds * 10))
    while [ "$tries" -gt 0 ]; do
        runs_program "$pid" "$name" || return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    ! runs_program "$pid" "$name"
}

start_daemon() {
    local pid
    pid=$(running_pid pellidrom "$DAEMON_PID_FILE")
    if [ -n "$pid" ]; then
        say "pellidrom already running (pid $pid)"
        return 0
    fi
    # pellidrom --daemon returns once its pid file is in place.
    if ! "$BIN_DIR/pellidrom" --daemon --install-dir "$INSTALL_DIR" 9>&-; then
        fail "pellidrom failed to start"
        return 1
    fi
    say "pellidrom started (pid $(read_pid "$DAEMON_PID_FILE"))"
}

start_worker() {
    local pid tries
    pid=$(running_pid corvanite "$WORKER_PID_FILE")
    if [ -n "$pid" ]; then
        say "corvanite already running (pid $pid)"
        return 0
    fi
    prepare_log corvanite.out || return 1
    # This script's own log from a restart by an earlier version may have been left wider.
    [ ! -f "$LOG_DIR/corvanite-service.log" ] || chmod go-rwx "$LOG_DIR/corvanite-service.log"
    # Not a process-group leader (no job control here), so setsid starts corvanite itself and
    # $! is the worker's pid.
    setsid nohup "$BIN_DIR/corvanite" --install-dir "$INSTALL_DIR" \
        </dev/null >>"$LOG_DIR/corvanite.out" 2>&1 9>&- &
    pid=$!
    write_pid_file "$WORKER_PID_FILE" "$pid" || {
        fail "cannot write $WORKER_PID_FILE"
        return 1
    }
    # A worker that cannot load its module ends at once; say so here rather than at the next status.
    # Until setsid, nohup and corvanite have been executed in turn the pid runs one of those (or
    # this shell), which on a busy host can outlast the first looks: only a process that is gone
    # is a failed start, and one that never comes to run corvanite is killed, not left untracked.
    for tries in 1 2 3 4 5 6 7 8 9 10; do
        is_alive "$pid" || break
        sleep 0.1
    done
    tries=0
    while is_alive "$pid" && ! runs_program "$pid" corvanite && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
    done
    if ! runs_program "$pid" corvanite; then
        if is_alive "$pid"; then
            { kill -KILL "$pid" && wait "$pid"; } 2>/dev/null
        fi
        rm -f "$WORKER_PID_FILE"
        fail "corvanite failed to start; see $LOG_DIR/corvanite.out:"
        tail -n 5 "$LOG_DIR/corvanite.out" >&2 2>/dev/null
        return 1
    fi
    say "corvanite started (pid $pid)"
}

# SIGTERM, then a bounded wait, then SIGKILL.
stop_one() {
    local name=$1 pid_file=$2 pid
    pid=$(running_pid "$name" "$pid_file")
    if [ -z "$pid" ]; then
        rm -f "$pid_file"
        say "$name not running"
        return 0
    fi
    kill -TERM "$pid" 2>/dev/null
    if ! wait_gone "$pid" "$name" "$STOP_TIMEOUT_S"; then
        fail "$name (pid $pid) did not stop within ${STOP_TIMEOUT_S}s; killing it"
        kill -KILL "$pid" 2>/dev/null
        if ! wait_gone "$pid" "$name" "$KILL_TIMEOUT_S"; then
            fail "$name (pid $pid) is still running"
            return 1
        fi
    fi
    rm -f "$pid_file"
    say "$name stopped (pid $pid)"
}

do_start() {
    start_daemon || return 1
    start_worker
}

# The worker first: a running worker would start a missing daemon again.
do_stop() {
    local rc=0
    stop_one corvanite "$WORKER_PID_FILE" || rc=1
    stop_one pellidrom "$DAEMON_PID_FILE" || rc=1
    return $rc
}

do_status() {
    local daemon worker
    daemon=$(running_pid pellidrom "$DAEMON_PID_FILE")
    worker=$(running_pid corvanite "$WORKER_PID_FILE")
    if [ -n "$daemon" ]; then say "pellidrom running (pid $daemon)"; else say "pellidrom not running"; fi
    if [ -n "$worker" ]; then say "corvanite running (pid $worker)"; else say "corvanite not running"; fi
    [ -n "$daemon" ] && [ -n "$worker" ] && return 0
    return 3
}

# True when the running worker is this script's parent or an ancestor of it.
called_by_worker() {
    local worker pid=$PPID stat depth=0
    worker=$(running_pid corvanite "$WORKER_PID_FILE")
    [ -n "$worker" ] || return 1
    while [ -n "$pid" ] && [ "$pid" -gt 1 ] && [ "$depth" -lt 8 ]; do
        [ "$pid" = "$worker" ] && return 0
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
        stat=${stat##*) }
        stat=${stat#* }
        pid=${stat%% *}
        depth=$((depth + 1))
    done
    return 1
}

# One start, stop or restart at a time.
lock_service() {
    mkdir -p "$RUN_DIR" || return 1
    (umask 022 && : >>"$RUN_DIR/service.lock") || return 1
    chmod go-w "$RUN_DIR/service.lock" 2>/dev/null
    exec 9>>"$RUN_DIR/service.lock" || return 1
    if ! flock -w 120 9; then
        fail "another corvanite-service.sh is still running"
        return 1
    fi
}

case "${1:-}" in
    start)
        lock_service || exit 1
        do_start
        ;;
    stop)
        lock_service || exit 1
        do_stop
        ;;
    restart)
        if [ -z "${CORVANITE_SERVICE_DETACHED:-}" ] && called_by_worker; then
            prepare_log corvanite-service.log
            CORVANITE_SERVICE_DETACHED=1 setsid nohup bash "$BIN_DIR/$(basename "${BASH_SOURCE[0]}")" restart \
                </dev/null >>"$LOG_DIR/corvanite-service.log" 2>&1 &
            say "restart goes on in the background (log: $LOG_DIR/corvanite-service.log)"
            exit 0
        fi
        lock_service || exit 1
        do_stop || exit 1
        do_start
        ;;
    status)
        do_status
        ;;
    *)
        echo "usage: $(basename "$0") start|stop|restart|status" >&2
        exit 2
        ;;
esac
