#!/usr/bin/env bash
# The served machine's door measured from a shell: `tolvan-sim --serve` on a fresh root, forty
# programs started by this shell that each hold eight connections with a driver file open, a
# program that holds its connection and asks every 5 ms, and then fifty fresh programs that each
# connect, ask once and hold their connection. Prints what each side got.
#   tools/tolvan-sim/tests/serve/door_programs.sh build/release/tools/tolvan-sim/tolvan-sim
set -u
sim=${1:?usage: door_programs.sh TOLVAN_SIM}
here=$(cd "$(dirname "$0")" && pwd)
client="$here/door_programs.py"
root=$(mktemp -d /tmp/door-programs-XXXXXX)
export TOLVAN_ROOT=$root
socket=$root/gateway.sock

"$sim" --serve --out "$root/out" >"$root/sim.log" 2>&1 &
server=$!
for _ in $(seq 600); do
    grep -q "serving the machine's driver" "$root/sim.log" && break
    sleep 0.1
done

# Each program's input is a pipe this shell keeps open: closing it ends the program.
pids=()
mkdir -p "$root/holders" "$root/fresh"
# COUNT programs of the kind in FOLDER, each run with the words given after: they start, and this
# waits until each has said its line.
start_programs() {
    local folder=$1 count=$2
    shift 2
    for i in $(seq "$count"); do
        mkfifo "$root/$folder/$i.in"
        # Without the keeper's pipe: it ends when this shell closes it.
        python3 "$client" "$socket" "$@" <"$root/$folder/$i.in" >"$root/$folder/$i.out" \
            {keep}>&- &
        pids+=($!)
        exec {fd}>"$root/$folder/$i.in"
    done
    for _ in $(seq 600); do
        [ "$(cat "$root/$folder"/*.out 2>/dev/null | wc -l)" -ge "$count" ] && break
        sleep 0.1
    done
}

exec {keep}>/dev/null  # the keeper's pipe, once it is there
start_programs holders 40 hold 8
holding=$(awk "{ s += \$1 } END { print s }" "$root"/holders/*.out)

mkfifo "$root/keep.in"
exec {keep}>&-
python3 "$client" "$socket" keep <"$root/keep.in" >"$root/keep.out" &
keeper=$!
exec {keep}>"$root/keep.in"

start_programs fresh 50 fresh
served=$(grep -l '^served' "$root"/fresh/*.out | wc -l)

exec {keep}>&-
wait "$keeper"
echo "beside 40 shell-started programs holding $holding connections: $served of 50 fresh" \
     "programs served; the holding client (questions asked, failed): $(cat "$root/keep.out")"
grep -h refused "$root"/fresh/*.out | sort | uniq -c

kill "${pids[@]}" 2>/dev/null
wait "${pids[@]}" 2>/dev/null
kill -TERM "$server"
wait "$server"
echo "tolvan-sim ended with status $?"
rm -rf "$root"
