#!/usr/bin/env bash
# End-to-end cost of a domain condition over a large site-list entry: wall
# time of wayvane deciding a query whose only rule is geosite:all (entry ALL
# of the benchmark site list, over 100,000 domain patterns), beside the floor
# of a process that starts, finds the same entry and reads all its bytes
# (geodat raw ... > /dev/null). Prints the medians and their ratio.
#
#   bash bench/e2e_domain.sh [runs]      (ROUNDS=3 rounds of both commands)
# BIN (default build/release/bin) holds wayvane and geodat; DATA (default
# build/bench-data) the files of bench/make-data.sh, made when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-40}
bin=${BIN:-build/release/bin}
data=${DATA:-build/bench-data}
if [[ ! -x $bin/wayvane || ! -x $bin/geodat ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target wayvane geodat >/dev/null
  bin=build/release/bin
fi
if [[ ! -f $data/geosite.dat ]]; then
  GEODAT=$bin/geodat bash bench/make-data.sh "$data"
fi
data=$(cd "$data" && pwd)
export VORN_LOCATION_ASSET=$data

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/query.json" <<'JSON'
{"Address":"www.example.com","Network":"tcp","Port":443,"Default":"vpn",
 "Rules":[{"Type":"field","Domain":["geosite:all"],"OutboundTag":"blocked"}]}
JSON
echo "entry ALL: $("$bin/geodat" dump site "$data/geosite.dat" ALL | grep -vc '^\[') patterns"
echo "verdict: $("$bin/wayvane" <"$tmp/query.json")"

# The machine's speed drifts over seconds, and hyperfine times all runs of
# one command before the next: a few rounds, each timing both, keep the
# drift from falling on one side. The ratio is the median of the rounds'.
rounds=${ROUNDS:-3}
for ((r = 1; r <= rounds; r++)); do
  hyperfine --warmup 5 --runs "$runs" --export-json "$tmp/e2e-$r.json" \
    -n wayvane "$bin/wayvane < $tmp/query.json" \
    -n floor "$bin/geodat raw $data/geosite.dat ALL > /dev/null" >/dev/null
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
ratios = []
for r in range(1, rounds + 1):
    res = {x["command"]: x for x in json.load(open(f"{tmp}/e2e-{r}.json"))["results"]}
    w, f = res["wayvane"]["median"], res["floor"]["median"]
    ratios.append(w / f)
    print(f"round {r}: wayvane median {w*1e3:6.2f} ms, floor median {f*1e3:6.2f} ms, ratio {w/f:4.2f}")
print(f"ratio wayvane/floor, median of {rounds} rounds: {statistics.median(ratios):4.2f} (target <= 3)")
PY
