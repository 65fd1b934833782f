# shellcheck shell=bash
# What every bench script starts with; sourced, never run. It stops the
# script at the first failing command or unset variable, moves to the
# repository's root (relative BIN, DATA and paths below are taken from
# there) and makes $tmp, an empty directory removed at exit, after the
# background processes whose ids the script added to $pids are stopped.
# Then, as a script needs them:
#   need_bin NAME...   $bin, absolute: BIN (default build/release/bin) when it
#                      holds every program named, else build/release with
#                      them built there;
#   need_data FILE...  $data, absolute: DATA (default build/bench-data), made
#                      by bench/make-data.sh when a file named is missing;
#                      also the asset directory of the queries;
#   need_c NAME...     $tmp/NAME, built from bench/NAME.c (floor, runs);
#   release_build DIR TARGET... [-- CMAKE_ARG...]
#                      a Release configuration in DIR, the targets built.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tmp=$(mktemp -d)
pids=()
stop_and_clean() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if ((${#pids[@]})); then wait "${pids[@]}" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap stop_and_clean EXIT

release_build() {
  local dir=$1 targets=()
  shift
  while (($#)) && [[ $1 != -- ]]; do targets+=("$1"); shift; done
  if (($#)); then shift; fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j 4 --target "${targets[@]}" >/dev/null
}

need_bin() {
  bin=${BIN:-build/release/bin}
  local name
  for name in "$@"; do
    if [[ ! -x $bin/$name ]]; then
      release_build build/release "$@"
      bin=build/release/bin
      break
    fi
  done
  bin=$(cd "$bin" && pwd)
}

# The data are made with $bin's geodat, or with build/release's, built for it.
need_data() {
  data=${DATA:-build/bench-data}
  local file geodat
  for file in "$@"; do
    if [[ ! -f $data/$file ]]; then
      geodat=${bin:-build/release/bin}/geodat
      if [[ ! -x $geodat ]]; then
        release_build build/release geodat
        geodat=build/release/bin/geodat
      fi
      GEODAT=$geodat bash bench/make-data.sh "$data" >/dev/null
      break
    fi
  done
  data=$(cd "$data" && pwd)
  export VORN_LOCATION_ASSET=$data
}

need_c() {
  local name
  for name in "$@"; do cc -O2 -o "$tmp/$name" "bench/$name.c"; done
}
