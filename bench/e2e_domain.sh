#!/usr/bin/env bash
# End-to-end cost of a domain condition over a site-list entry of the usual
# real shape: wall time of wayvane deciding a query whose first rule is
# geosite:mixed (entry MIXED of the benchmark site list: about 110,000
# records of all four kinds in list order, attributes on one in seven), for a
# destination that matches nothing and for one that matches a keyword of the
# entry, beside the floor: bench/floor.c, a C program that starts, finds the
# same entry by the store's lookup and reads its bytes. Each round times all
# three commands; the ratios printed are the medians over the rounds.
#
# Hostile lists, timed once each beside the friendly query: the same entry
# named 100,000 times in one rule (it must cost what one reference costs),
# and entry ALL (the sorted one) for comparison.
#
#   bash bench/e2e_domain.sh [runs]    (ROUNDS=5 rounds, runs per command)
# BIN (default build/release/bin) holds wayvane and geodat; DATA (default
# build/bench-data) the files of bench/make-data.sh, made when missing.
runs=${1:-30}
rounds=${ROUNDS:-5}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin wayvane geodat
need_data geosite.dat
need_c floor runs

# A keyword of the entry that is a plain label, taken from the data rather
# than fixed, and a name below it.
kw=$("$bin/geodat" dump site "$data/geosite.dat" MIXED |
  awk '!kw && match($1, /^keyword:[a-z0-9]+$/) && length($1) >= 12 {
         kw = substr($1, 9) } END { print kw }')
query() {  # name, domain list (JSON array body)
  printf '{"Address":"%s","Network":"tcp","Port":443,"Default":"vpn","Rules":[
{"Type":"field","Domain":[%s],"OutboundTag":"blocked"},
{"Type":"field","OutboundTag":"direct"}]}\n' "$1" "$2"
}
query "www.nothing-matches.invalid" '"geosite:mixed"' >"$tmp/none.json"
query "www.$kw.example" '"geosite:mixed"' >"$tmp/keyword.json"
# Beside them, a name under .com, the top-level domain that half the entry's
# records end in, as they do in real lists: those records share their last
# bytes with the name. (The entry lists domain:com, so the name matches.)
query "www.unlisted-name.com" '"geosite:mixed"' >"$tmp/com.json"
query "www.nothing-matches.invalid" '"geosite:all"' >"$tmp/all.json"
python3 - "$tmp/repeat.json" <<'PY'
import json, sys
rules = [{"Type": "field", "Domain": ["geosite:mixed"] * 100000,
          "OutboundTag": "blocked"}, {"Type": "field", "OutboundTag": "direct"}]
q = {"Address": "www.nothing-matches.invalid", "Network": "tcp", "Port": 443,
     "Default": "vpn", "Rules": rules}
json.dump(q, open(sys.argv[1], "w"))
PY

echo "entry MIXED: $("$bin/geodat" dump site "$data/geosite.dat" MIXED | grep -vc '^\[') records; keyword: $kw"
for q in none keyword com all repeat; do
  printf '%-8s verdict: %s\n' "$q" "$("$bin/wayvane" <"$tmp/$q.json")"
done

# The machine's speed drifts over seconds: bench/runs.c starts the commands
# without a shell, in turns run by run, and a few rounds of it keep the
# drift from falling on one side.
for ((r = 1; r <= rounds; r++)); do
  "$tmp/runs" 5 "$runs" "$tmp/e2e-$r.json" \
    none "$tmp/none.json" "$bin/wayvane" -- \
    floor /dev/null "$tmp/floor" "$data/geosite.dat" MIXED -- \
    keyword "$tmp/keyword.json" "$bin/wayvane" -- \
    com "$tmp/com.json" "$bin/wayvane"
done
"$tmp/runs" 1 5 "$tmp/hostile.json" \
  "ALL, sorted" "$tmp/all.json" "$bin/wayvane" -- \
  "MIXED x 100000" "$tmp/repeat.json" "$bin/wayvane" -- \
  floor /dev/null "$tmp/floor" "$data/geosite.dat" MIXED
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
ratios = {"none": [], "keyword": [], "com": []}
for r in range(1, rounds + 1):
    res = {x["command"]: x["median"] for x in json.load(open(f"{tmp}/e2e-{r}.json"))["results"]}
    f = res["floor"]
    line = f"round {r}: floor {f*1e3:6.2f} ms"
    for q in ratios:
        ratios[q].append(res[q] / f)
        line += f", {q} {res[q]*1e3:6.2f} ms ({res[q]/f:4.2f}x)"
    print(line)
for q, v in ratios.items():
    target = " (target <= 1.3)" if q != "com" else ""
    print(f"{q:8s} wayvane/floor, median of {rounds} rounds: {statistics.median(v):4.2f}{target}")
res = json.load(open(f"{tmp}/hostile.json"))["results"]
f = next(x["median"] for x in res if x["command"] == "floor")
for x in res:
    print(f'{x["command"]:15s} median {x["median"]*1e3:8.2f} ms ({x["median"]/f:5.2f}x floor)')
PY
