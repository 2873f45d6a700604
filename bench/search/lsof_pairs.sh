# Sourced by the side-by-side scripts: compares the opened-file search's hits with lsof's view.
#   lsof_compare WORK HITS
# WORK: a scratch folder; HITS: search_bench's hit list ("<pid> <type> <path>" per line, <type> the
# type letter of the file's mode, "-" for a regular file). Prints one line: the processes present in
# both runs and the (pid, path) pairs of regular files each saw among them (processes that came or
# went between the two runs are left out).
lsof_compare() {
    local work=$1 hits=$2
    lsof -n -P -F ptfn 2>/dev/null >"$work/lsof.raw" || true
    # lsof -F: p<pid>, then per file f<fd> t<type> n<name>; keep numeric fds of type REG.
    awk '/^p/{pid=substr($0,2)} /^f/{fd=substr($0,2)} /^t/{t=substr($0,2)}
         /^n/{ if (fd ~ /^[0-9]+$/ && t == "REG") print pid " " substr($0,2) }' "$work/lsof.raw" | sort -u >"$work/lsof.pairs"
    awk '$2 == "-" { print $1 " " substr($0, length($1) + 4) }' "$hits" | sort -u >"$work/pelmora.pairs"
    cut -d' ' -f1 "$work/lsof.pairs" | sort -u >"$work/lsof.pids"
    cut -d' ' -f1 "$work/pelmora.pairs" | sort -u >"$work/pelmora.pids"
    comm -12 "$work/lsof.pids" "$work/pelmora.pids" >"$work/both.pids"
    awk 'NR==FNR{p[$1]=1;next} p[$1]' "$work/both.pids" "$work/lsof.pairs" >"$work/lsof.common"
    awk 'NR==FNR{p[$1]=1;next} p[$1]' "$work/both.pids" "$work/pelmora.pairs" >"$work/pelmora.common"
    echo "  regular files held: processes in both $(wc -l <"$work/both.pids"); pairs lsof $(wc -l <"$work/lsof.common"), pelmora $(wc -l <"$work/pelmora.common"), only lsof $(comm -23 "$work/lsof.common" "$work/pelmora.common" | wc -l), only pelmora $(comm -13 "$work/lsof.common" "$work/pelmora.common" | wc -l)"
}
