#!/usr/bin/env bash
# The rule-data tool's inspecting commands on the benchmark data, each beside
# its baseline in the same run:
#   - geodat match over 1,000,000 generated names (bench/gen-names.py) against
#     entry MIXED: wall time with the names less wall time with none (the
#     build), as names per second; then bench/geodat_match_bench (when built
#     by `make bench`) for the index against asking every record's string
#     matcher in a loop;
#   - geodat lint of the whole site list and of the whole IP list against
#     geodat dump of every entry of the same file, and the same for a hostile
#     list: 20,000 records of one value that differ in their attributes and
#     100,000 copies of one record.
#
#   bash bench/geodat_tool.sh [runs]      (ROUNDS=3 rounds of each pair)
# BIN (default build/release/bin) holds geodat; DATA (default
# build/bench-data) the files of bench/make-data.sh, made when missing;
# NAMES the number of names (default 1000000).
runs=${1:-5}
count=${NAMES:-1000000}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin geodat
need_data geosite.dat geoip.dat
site=$data/geosite.dat
ip=$data/geoip.dat
names=$data/names-$count.txt
if [[ ! -f $names ]]; then
  "$bin/geodat" dump site "$site" MIXED >"$data/mixed.txt"
  python3 bench/gen-names.py "$data/mixed.txt" "$count" >"$names"
fi

"$bin/geodat" match "$site" MIXED <"$names" >"$tmp/out.txt"
echo "entry MIXED: $("$bin/geodat" dump site "$site" MIXED | grep -vc '^\[') records;" \
  "$(wc -l <"$names") names, $(grep -vc $'\t-$' "$tmp/out.txt") of them matching"
python3 - >"$tmp/hostile.txt" <<'PY'
print("[ONE]")
for i in range(20000):
    print(f"domain:x.example.com @a{i}")
print("[SAME]")
for i in range(100000):
    print("domain:y.example.com")
PY
hostile=$tmp/hostile.dat
"$bin/geodat" site "$tmp/hostile.txt" "$hostile"
for f in "$site" "$ip" "$hostile"; do
  "$bin/geodat" list "$f" | cut -f1 >"$tmp/$(basename "$f").codes"
done
kind() { [[ $1 == "$ip" ]] && echo ip || echo site; }
label() {
  case $1 in "$ip") echo ip ;; "$hostile") echo hostile ;; *) echo site ;; esac
}

# Rounds, each timing both commands of a pair, keep the machine's drift from
# falling on one side; the figures are the medians of the rounds'.
rounds=${ROUNDS:-3}
for ((r = 1; r <= rounds; r++)); do
  hyperfine --warmup 1 --runs "$runs" --export-json "$tmp/match-$r.json" \
    -n names "$bin/geodat match $site MIXED < $names > /dev/null" \
    -n build "$bin/geodat match $site MIXED < /dev/null" >/dev/null
  for f in "$site" "$ip" "$hostile"; do
    k=$(kind "$f")
    hyperfine --warmup 1 --runs "$runs" --export-json "$tmp/lint-$(label "$f")-$r.json" \
      -n lint "$bin/geodat lint $f > /dev/null || true" \
      -n dump "while read -r c; do $bin/geodat dump $k $f \"\$c\"; done < $tmp/$(basename "$f").codes > /dev/null" \
      >/dev/null
  done
done
python3 - "$tmp" "$rounds" "$(wc -l <"$names")" <<'PY'
import json, statistics, sys
tmp, rounds, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def medians(name, r):
    res = json.load(open(f"{tmp}/{name}-{r}.json"))["results"]
    return {x["command"]: x["median"] for x in res}
rates = []
for r in range(1, rounds + 1):
    m = medians("match", r)
    rate = n / (m["names"] - m["build"])
    rates.append(rate)
    print(f"round {r}: match {m['names']:6.3f} s with names, {m['build']:6.3f} s build only: {rate:,.0f} names/s")
print(f"geodat match after the build, median of {rounds} rounds: {statistics.median(rates):,.0f} names/s (target >= 1,000,000)")
for k in ("site", "ip", "hostile"):
    ratios = []
    for r in range(1, rounds + 1):
        m = medians(f"lint-{k}", r)
        ratios.append(m["lint"] / m["dump"])
        print(f"round {r}: {k} list: lint {m['lint']*1e3:7.1f} ms, dump of every entry {m['dump']*1e3:7.1f} ms, ratio {m['lint']/m['dump']:4.2f}")
    target = "" if k == "hostile" else " (target <= 3)"
    print(f"lint/dump, {k} list, median of {rounds} rounds: {statistics.median(ratios):4.2f}{target}")
PY

bench=${BENCH_BIN:-build/bench/bin}/geodat_match_bench
if [[ -x $bench ]]; then
  VORN_BENCH_GEOSITE=$site VORN_BENCH_NAMES=$names "$bench"
else
  echo "(make bench, then run again for the index against every record asked in a loop)"
fi
