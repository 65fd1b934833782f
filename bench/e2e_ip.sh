#!/usr/bin/env bash
# End-to-end cost of an IP condition that references the largest entry of the
# benchmark IP list: the wall time of one wayvane query with a "geoip:" rule,
# beside the floor process, the geodat tool writing the raw bytes of the same
# entry to /dev/null (start, find the entry, read it). Prints the hyperfine
# medians and their ratio.
#
#   bash bench/e2e_ip.sh [runs]
#
# BUILD selects the build tree (default build/release); the data comes from
# bench/make-data.sh into build/bench-data unless VORN_BENCH_GEOIP names an
# IP-list file.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
build=${BUILD:-build/release}
bash scripts/setup.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target wayvane geodat >/dev/null

geoip=${VORN_BENCH_GEOIP:-build/bench-data/geoip.dat}
if [[ ! -f $geoip ]]; then
  GEODAT=$build/bin/geodat bash bench/make-data.sh "$(dirname "$geoip")" >/dev/null
fi
assets=$(cd "$(dirname "$geoip")" && pwd)
if [[ $(basename "$geoip") != geoip.dat ]]; then
  echo "e2e_ip: the IP list must be named geoip.dat" >&2
  exit 1
fi

# The entry with the most body bytes.
code=$("$build/bin/geodat" list "$geoip" | sort -t$'\t' -k2,2n | tail -n 1 | cut -f1)
lower=$(tr '[:upper:]' '[:lower:]' <<<"$code")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# 8.8.8.8 is not in the entry's networks for most codes; either answer costs
# the same: the whole entry is loaded and built before the lookup.
cat >"$tmp/query.json" <<JSON
{"Address":"8.8.8.8","Network":"tcp","Port":443,"Default":"direct",
 "Rules":[{"Type":"field","IP":["geoip:$lower"],"OutboundTag":"vpn"}]}
JSON
verdict=$(VORN_LOCATION_ASSET=$assets "$build/bin/wayvane" <"$tmp/query.json")
echo "entry $code of $geoip; verdict: $verdict"

export VORN_LOCATION_ASSET=$assets
# Both through the shell (hyperfine subtracts its start-up); hyperfine sends
# standard output to /dev/null.
hyperfine --warmup 20 --runs "$runs" --export-json "$tmp/r.json" \
  -n wayvane "$build/bin/wayvane < $tmp/query.json" \
  -n floor "$build/bin/geodat raw $geoip $code" >/dev/null
python3 - "$tmp/r.json" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
w, f = res["wayvane"]["median"], res["floor"]["median"]
print(f"wayvane median {w*1e3:7.3f} ms")
print(f"floor   median {f*1e3:7.3f} ms")
print(f"ratio wayvane/floor {w/f:5.2f} (target < 3)")
PY
