# shellcheck shell=bash
# Sourced by the scripts that replace directories of the cache (deps/env.sh):
# one lock per directory, so that two clones, or two builds of one clone,
# never remove or fill the same directory at once.
#
# A lock is a directory made with mkdir, which is atomic on every local file
# system and needs no flock(1), which a Mac does not have. It holds the pid
# of its holder (a subshell's own where bash knows it, ${BASHPID}; bash 3.2
# does not, and there a subshell holds locks as its parent); a lock whose holder has died is broken, so a killed build
# never wedges the next one. Breaking happens under a second lock, so that
# of two waiters that both saw the dead holder only one removes it, and the
# other cannot remove the lock the first has taken since.
#
# Written for bash 3.2 as well, which is what a Mac has.

# cache_lock LOCK: waits until this process holds LOCK (a path that names
# no existing file), then returns. Release it with cache_unlock; a script's
# EXIT trap calls cache_unlock_all. A lock left by a process that exited
# without either is stale as soon as that process is gone.
cache_locks_held=""
cache_lock() {
  local lock=$1 holder said=0
  mkdir -p "$(dirname "$lock")"
  while ! mkdir "$lock" 2>/dev/null; do
    holder=$(cat "$lock/pid" 2>/dev/null || true)
    if cache_lock_stale "$lock" "$holder"; then
      cache_lock_break "$lock" "$holder"
      continue
    fi
    if ((said == 0)); then
      echo "lock: waiting for $lock (held by process ${holder:-being started})" >&2
      said=1
    fi
    sleep 1
  done
  # Written whole and then renamed: a reader sees no pid or the full one.
  echo "${BASHPID:-$$}" >"$lock/pid.$$"
  mv "$lock/pid.$$" "$lock/pid"
  cache_locks_held="$cache_locks_held $lock"
}

# cache_unlock LOCK: releases LOCK if this process holds it.
cache_unlock() {
  local lock=$1 kept="" l
  if [[ $(cat "$lock/pid" 2>/dev/null || true) == "${BASHPID:-$$}" ]]; then
    rm -rf "$lock"
  fi
  for l in $cache_locks_held; do
    [[ $l == "$lock" ]] || kept="$kept $l"
  done
  cache_locks_held=$kept
}

cache_unlock_all() {
  local l
  for l in $cache_locks_held; do cache_unlock "$l"; done
}

# cache_lock_stale LOCK HOLDER: whether LOCK, read as held by HOLDER, is
# held by no live process: its holder is dead, or it has stood without a
# pid for a minute (its maker died between mkdir and writing it).
cache_lock_stale() {
  local lock=$1 holder=$2
  if [[ -n $holder ]]; then
    ! kill -0 "$holder" 2>/dev/null
  else
    [[ -n $(find "$lock" -maxdepth 0 -mmin +1 2>/dev/null) ]]
  fi
}

# cache_lock_break LOCK HOLDER: removes LOCK if it is still the one HOLDER
# left behind.
cache_lock_break() {
  local lock=$1 holder=$2
  if mkdir "$lock.break" 2>/dev/null; then
    if [[ $(cat "$lock/pid" 2>/dev/null || true) == "$holder" ]] &&
       cache_lock_stale "$lock" "$holder"; then
      echo "lock: breaking $lock, left by process ${holder:-unknown}" >&2
      rm -rf "$lock"
    fi
    rmdir "$lock.break"
  else
    # A breaker that died between its two steps leaves its own lock.
    if [[ -n $(find "$lock.break" -maxdepth 0 -mmin +1 2>/dev/null) ]]; then
      rmdir "$lock.break" 2>/dev/null || true
    fi
    sleep 1
  fi
}
