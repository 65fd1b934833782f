#!/usr/bin/env bash
# End-to-end cost of an IP condition over the largest entry of the benchmark
# IP list: the wall time of one wayvane query whose only rule is "geoip:" and
# that entry's code, beside the minimal floor of bench/floor.c (a C program
# that starts, finds the same entry by the store's lookup and reads all its
# bytes). Two addresses: one outside the entry's networks (192.0.2.1, a
# documentation address) and one inside. Each round also times a query with
# no rules at all, which shows what of the figure is the program's start.
#
#   bash bench/e2e_ip.sh [runs]      (ROUNDS=5 rounds, runs per command each)
#
# BIN (default build/release/bin) holds wayvane and geodat; DATA (default
# build/bench-data) the files of bench/make-data.sh, made when missing.
#
# The machine's speed drifts over seconds; so bench/runs.c starts the
# commands without a shell, in turns run by run, the rounds alternate which
# one goes first, and the ratio reported is the median of the rounds' ratios
# of medians.
runs=${1:-40}
rounds=${ROUNDS:-5}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin wayvane geodat
need_data geoip.dat
need_c floor runs

# The entry with the most body bytes, and one address inside it.
code=$("$bin/geodat" list "$data/geoip.dat" | sort -t$'\t' -k2,2n | tail -n 1 | cut -f1)
lower=$(tr '[:upper:]' '[:lower:]' <<<"$code")
inside=$("$bin/geodat" dump ip "$data/geoip.dat" "$code" |
         awk -F/ '!f && /^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\// {print $1; f = 1}')
query() {
  cat <<JSON
{"Address":"$1","Network":"tcp","Port":443,"Default":"direct",
 "Rules":[{"Type":"field","IP":["geoip:$lower"],"OutboundTag":"vpn"}]}
JSON
}
query 192.0.2.1 >"$tmp/outside.json"
query "$inside" >"$tmp/inside.json"
echo '{"Address":"192.0.2.1","Network":"tcp","Port":443,"Default":"direct","Rules":[]}' \
  >"$tmp/norules.json"
echo "entry $code of $data/geoip.dat: $("$bin/geodat" dump ip "$data/geoip.dat" "$code" | grep -vc '^\[') networks"
echo "verdict for 192.0.2.1: $("$bin/wayvane" <"$tmp/outside.json")"
echo "verdict for $inside: $("$bin/wayvane" <"$tmp/inside.json")"

for q in outside inside; do
  for ((r = 1; r <= rounds; r++)); do
    way=(wayvane "$tmp/$q.json" "$bin/wayvane")
    flo=(floor /dev/null "$tmp/floor" "$data/geoip.dat" "$code")
    nor=(norules "$tmp/norules.json" "$bin/wayvane")
    if ((r % 2)); then
      order=("${way[@]}" -- "${flo[@]}" -- "${nor[@]}")
    else
      order=("${nor[@]}" -- "${flo[@]}" -- "${way[@]}")
    fi
    "$tmp/runs" 5 "$runs" "$tmp/$q-$r.json" "${order[@]}"
  done
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
for q in ("outside", "inside"):
    ratios = []
    for r in range(1, rounds + 1):
        res = {x["command"]: x for x in json.load(open(f"{tmp}/{q}-{r}.json"))["results"]}
        w, f = res["wayvane"]["median"], res["floor"]["median"]
        n = res["norules"]["median"]
        ratios.append(w / f)
        print(f"{q} round {r}: wayvane median {w*1e3:6.2f} ms, floor median {f*1e3:6.2f} ms, "
              f"ratio {w/f:4.2f} (no rules: {n*1e3:6.2f} ms, {n/f:4.2f} of the floor)")
    if ratios:
        print(f"{q}: ratio wayvane/floor, median of {len(ratios)} rounds: "
              f"{statistics.median(ratios):4.2f} (target <= 1.0)")
PY
