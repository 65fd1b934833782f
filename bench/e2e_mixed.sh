#!/usr/bin/env bash
# End-to-end cost of the usual query of a real configuration: twelve rules,
# eleven of them naming entries of one site list and the last a catch-all,
# for a destination that only the catch-all matches, over a site-list file of the real
# shape (about 1,400 entries of a few to a few thousand records each, the
# entries the rules name spread through it). Beside it the floor: bench/
# floor.c walking the file once and reading each named entry's body where
# it meets it, which any exact answer must at least do.
#
# It also counts what wayvane reads of the site list for the query (read
# calls and bytes on its descriptor, under strace): a query reads each
# record head of the file once, so the bytes stay near the floor's however
# many rules name the file.
#
#   bash bench/e2e_mixed.sh [runs]     (ROUNDS=5 rounds, runs per command)
runs=${1:-30}
rounds=${ROUNDS:-5}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin wayvane geodat
need_data geosite.dat
need_c floor runs

# The site list: the records of entry MIXED of the benchmark data dealt
# into entries of the sizes real lists have (seeded).
"$bin/geodat" dump site "$data/geosite.dat" MIXED | grep -v '^\[' >"$tmp/records"
python3 - "$tmp/records" "$tmp/sites.txt" "$tmp/codes" <<'PY'
import random, sys
rng = random.Random(20270103)
records = [l.rstrip("\n") for l in open(sys.argv[1])]
out, codes = open(sys.argv[2], "w"), []
at = 0
for i in range(1400):
    size = int(rng.lognormvariate(3.5, 1.3)) + 1
    code = "SITE-%04d" % i
    codes.append(code)
    print(f"[{code}]", file=out)
    for _ in range(size):
        print(records[at % len(records)], file=out)
        at += 1
named = [codes[int(i * len(codes) / 11) + rng.randrange(len(codes) // 11)]
         for i in range(11)]
open(sys.argv[3], "w").write(" ".join(named) + "\n")
PY
"$bin/geodat" site "$tmp/sites.txt" "$tmp/geosite.dat"
read -r -a codes <"$tmp/codes"
python3 - "$tmp/mixed.json" "${codes[@]}" <<'PY'
import json, sys
rules = [{"Type": "field", "Domain": ["geosite:" + c.lower()],
          "OutboundTag": ("blocked", "direct")[i % 2]}
         for i, c in enumerate(sys.argv[2:])]
rules.append({"Type": "field", "OutboundTag": "direct"})
q = {"Address": "www.nothing-matches.invalid", "Network": "tcp", "Port": 443,
     "Default": "vpn", "Rules": rules}
json.dump(q, open(sys.argv[1], "w"))
PY
export VORN_LOCATION_ASSET=$tmp
echo "site list: $(stat -c %s "$tmp/geosite.dat") bytes, $("$bin/geodat" list "$tmp/geosite.dat" | wc -l) entries; named: ${codes[*]}"
echo "verdict: $("$bin/wayvane" <"$tmp/mixed.json")"

# What the query reads of the site list.
if command -v strace >/dev/null; then
  strace -o "$tmp/trace" -e trace=openat,read,pread64 "$bin/wayvane" \
    <"$tmp/mixed.json" >/dev/null
  python3 - "$tmp/trace" "$tmp/geosite.dat" <<'PY'
import re, sys
fds, calls, bytes_ = set(), 0, 0
for line in open(sys.argv[1]):
    m = re.match(r'openat\(.*"([^"]+)".*= (\d+)$', line)
    if m and m.group(1).endswith("/geosite.dat"):
        fds.add(m.group(2))
        continue
    m = re.match(r'(read|pread64)\((\d+),.*= (\d+)$', line)
    if m and m.group(2) in fds:
        calls += 1
        bytes_ += int(m.group(3))
print(f"wayvane reads of geosite.dat: {calls} calls, {bytes_} bytes")
PY
fi

for ((r = 1; r <= rounds; r++)); do
  "$tmp/runs" 5 "$runs" "$tmp/e2e-$r.json" \
    mixed "$tmp/mixed.json" "$bin/wayvane" -- \
    floor /dev/null "$tmp/floor" "$tmp/geosite.dat" "${codes[@]}"
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
ratios = []
for r in range(1, rounds + 1):
    res = {x["command"]: x["median"] for x in json.load(open(f"{tmp}/e2e-{r}.json"))["results"]}
    ratios.append(res["mixed"] / res["floor"])
    print(f'round {r}: floor {res["floor"]*1e3:6.3f} ms, mixed {res["mixed"]*1e3:6.3f} ms ({ratios[-1]:4.2f}x)')
print(f"mixed    wayvane/floor, median of {rounds} rounds: {statistics.median(ratios):4.2f}")
PY
