#!/usr/bin/env bash
# Drives deps/lock.sh: holders exclude one another, a live holder is waited
# for, and locks left by dead processes (with or without their pid) are
# broken instead of wedging the next build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lock.sh
. "$here/lock.sh"
dir=$(mktemp -d)
trap 'kill "${holder:-}" 2>/dev/null || true; rm -rf "$dir"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# ended PID SECONDS: whether PID ends within SECONDS; killed if not.
ended() {
  local i
  for ((i = 0; i < $2 * 4; i++)); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
    sleep 0.25
  done
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  return 1
}

# A pid no process has: that of a child that has ended.
dead_pid() { sh -c 'exit 0' & local p=$!; wait "$p"; echo "$p"; }

# Three takers at once: each one's start and end stand together in the log.
takers=()
for id in a b c; do
  (
    . "$here/lock.sh"
    cache_lock "$dir/l1"
    echo "start $id" >>"$dir/log"
    sleep 0.3
    echo "end $id" >>"$dir/log"
    cache_unlock "$dir/l1"
  ) 2>/dev/null &
  takers+=($!)
done
for t in "${takers[@]}"; do ended "$t" 10 || fail "takers wedged"; done
pairs=$(paste -d' ' - - <"$dir/log" | awk '$2 != $4 || $1 != "start" || $3 != "end"' | wc -l)
[[ $(wc -l <"$dir/log") -eq 6 && $pairs -eq 0 ]] || fail "takers overlapped: $(tr '\n' ',' <"$dir/log")"
[[ ! -e $dir/l1 ]] || fail "the last holder left the lock behind"

# A live holder is waited for; once it is gone, the lock is taken.
mkdir "$dir/l2"
sleep 30 &
holder=$!
echo "$holder" >"$dir/l2/pid"
( . "$here/lock.sh"; cache_lock "$dir/l2"; touch "$dir/l2-taken" ) 2>/dev/null &
taker=$!
sleep 2
[[ ! -e $dir/l2-taken ]] || fail "took a lock whose holder is alive"
kill "$holder"
wait "$holder" 2>/dev/null || true
ended "$taker" 5 && [[ -e $dir/l2-taken ]] || fail "did not take the lock after its holder died"

# Stale locks: a dead holder's pid; no pid for over a minute.
mkdir "$dir/l3"
dead_pid >"$dir/l3/pid"
mkdir "$dir/l4"
touch -t "$(date -d '-3 minutes' +%Y%m%d%H%M.%S 2>/dev/null || date -v-3M +%Y%m%d%H%M.%S)" "$dir/l4"
for name in l3 l4; do
  ( . "$here/lock.sh"; cache_lock "$dir/$name" ) 2>/dev/null &
  ended $! 5 || fail "$name: a stale lock wedged the taker"
done

# A fresh lock without a pid is being made: it is waited for, not broken.
mkdir "$dir/l5"
( . "$here/lock.sh"; cache_lock "$dir/l5"; touch "$dir/l5-taken" ) 2>/dev/null &
taker=$!
! ended "$taker" 2 || fail "broke a lock that is being made"

# Only the holder releases.
mkdir "$dir/l6"
echo 1 >"$dir/l6/pid"
cache_unlock "$dir/l6"
[[ -d $dir/l6 ]] || fail "released a lock another process holds"

exit "$failed"
