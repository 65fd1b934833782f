# What every end-to-end timing script starts with; sourced, never run.
#   BIN  (default build/release/bin) holds wayvane and geodat, built there
#        when missing;
#   DATA (default build/bench-data) the files of bench/make-data.sh, made
#        when missing (NEED names the file whose absence means missing).
# Leaves: $bin, $data (absolute, also the asset directory of the queries),
# $tmp (removed at exit), $tmp/floor (bench/floor.c) and $tmp/runs
# (bench/runs.c), and the working directory at the repository's root.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bin=${BIN:-build/release/bin}
data=${DATA:-build/bench-data}
if [[ ! -x $bin/wayvane || ! -x $bin/geodat ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release -j 4 --target wayvane geodat >/dev/null
  bin=build/release/bin
fi
if [[ ! -f $data/${NEED:-geosite.dat} ]]; then
  GEODAT=$bin/geodat bash bench/make-data.sh "$data" >/dev/null
fi
data=$(cd "$data" && pwd)
export VORN_LOCATION_ASSET=$data

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/floor" bench/floor.c
cc -O2 -o "$tmp/runs" bench/runs.c
