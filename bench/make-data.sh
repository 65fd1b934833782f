#!/usr/bin/env bash
# Builds the benchmark rule-data files from Debian's packaged data:
#   DIR/geosite.dat  ADS (easylist), PRIVACY (easyprivacy), SUFFIX (public
#                    suffixes), ALL (all three; over 100,000 patterns, in
#                    three sorted runs) and MIXED (about 110,000 records of
#                    every kind in list order, with attributes)
#   DIR/geoip.dat    one entry per country from tor-geoipdb, ranges turned
#                    into prefixes
# Usage: bench/make-data.sh [DIR]   (default build/bench-data)
# The geodat tool is taken from $GEODAT, else from the first build tree that
# has it (build/bench, build/release, then any build/*).
# DIR and GEODAT are taken from where they were named.
out=$(realpath -m -- "${1:-$(dirname "$0")/../build/bench-data}")
geodat=${GEODAT:+$(realpath -m -- "$GEODAT")}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
mkdir -p "$out"

if [[ -z $geodat ]]; then
  for c in build/bench/bin/geodat build/release/bin/geodat build/*/bin/geodat; do
    if [[ -x $c ]]; then geodat=$c; break; fi
  done
fi
if [[ -z $geodat || ! -x $geodat ]]; then
  echo "make-data: no geodat tool; run 'make build' or set GEODAT" >&2
  exit 1
fi

find_one() {
  local name=$1; shift
  local f
  for f in "$@"; do
    if [[ -f $f ]]; then echo "$f"; return; fi
  done
  f=$(find /usr/share -name "$name" -type f 2>/dev/null | head -n 1)
  if [[ -z $f ]]; then echo "make-data: $name not found" >&2; exit 1; fi
  echo "$f"
}
ub=/usr/share/chromium/extensions/ublock-origin/assets/thirdparties/easylist
easylist=$(find_one easylist.txt "$ub/easylist.txt" \
  /usr/share/webext/ublock-origin/assets/thirdparties/easylist/easylist.txt)
easyprivacy=$(find_one easyprivacy.txt "$ub/easyprivacy.txt" \
  /usr/share/webext/ublock-origin/assets/thirdparties/easylist/easyprivacy.txt)
psl=$(find_one public_suffix_list.dat /usr/share/publicsuffix/public_suffix_list.dat)
geoip4=$(find_one geoip /usr/share/tor/geoip)
geoip6=$(find_one geoip6 /usr/share/tor/geoip6)

# Plain domain names of "||domain^" style rules (options and paths dropped).
domains() {
  grep -oE '^\|\|[a-z0-9]([a-z0-9.-]*[a-z0-9])?(\^|/|$)' "$1" |
    sed -E 's/^\|\|//; s/[\^\/]$//' | sort -u
}
domains "$easylist" >"$tmp/ads"
domains "$easyprivacy" >"$tmp/privacy"
# Public suffixes: rules without wildcards or exceptions, UTF-8 as listed.
grep -vE '^(//|!|$)' "$psl" | grep -v '\*' | sed -E 's/[[:space:]].*$//' |
  sort -u >"$tmp/suffix"

# MIXED: the shape rule lists are usually written in. Names in the order the
# filter lists give them (not sorted), mostly domain records, some full
# records, about 2,000 keywords and 300 regular expressions placed among
# them, one record in seven with an attribute. Seeded, so every run writes
# the same entry.
unsorted() {
  grep -oE '^\|\|[a-z0-9]([a-z0-9.-]*[a-z0-9])?(\^|/|$)' "$1" |
    sed -E 's/^\|\|//; s/[\^\/]$//'
}
{ unsorted "$easylist"; unsorted "$easyprivacy"; cat "$tmp/suffix"; } >"$tmp/names"
python3 - "$tmp/names" >"$tmp/mixed" <<'PY'
import random, sys
rng = random.Random(20261231)
seen, names = set(), []
for line in open(sys.argv[1], encoding="utf-8"):
    n = line.strip()
    if n and n not in seen:
        seen.add(n)
        names.append(n)
labels = sorted({l for n in names for l in n.split(".")[:-1]
                 if len(l) >= 5 and l.isascii() and l.isalnum()})
rng.shuffle(labels)
keywords = labels[:2000]
stems = labels[2000:2300]
templates = [
    r"^(.+\.)?{s}[0-9]*\.(com|net|org)$",
    r"^ad[sv]?[0-9]*\.{s}\.",
    r"{s}-[a-z]+\.",
    r"^[a-z0-9-]+\.{s}\.[a-z]{{2,3}}$",
    r"(^|\.){s}(cdn|img|static)[0-9]?\.",
    r"^track(ing)?[0-9]*\.{s}",
]
regexps = [templates[i % len(templates)].format(s=s) for i, s in enumerate(stems)]
attrs = ["@ads", "@privacy", "@cn", "@!cn", "@tracker", "@rank=3"]
records = []
for n in names:
    kind = "full" if rng.random() < 0.105 else "domain"
    records.append(f"{kind}:{n}")
for kind, values in (("keyword", keywords), ("regexp", regexps)):
    for v in values:
        records.insert(rng.randrange(len(records) + 1), f"{kind}:{v}")
for r in records:
    if rng.random() < 1 / 7:
        r += " " + rng.choice(attrs)
    print(r)
PY

{
  echo "[ADS]";     sed 's/^/domain:/' "$tmp/ads"
  echo "[PRIVACY]"; sed 's/^/domain:/' "$tmp/privacy"
  echo "[SUFFIX]";  sed 's/^/domain:/' "$tmp/suffix"
  echo "[ALL]"
  sed 's/^/domain:/; s/$/ @ads/' "$tmp/ads"
  sed 's/^/domain:/; s/$/ @privacy/' "$tmp/privacy"
  sed 's/^/domain:/; s/$/ @suffix/' "$tmp/suffix"
  echo "[MIXED]";   cat "$tmp/mixed"
} >"$tmp/geosite.txt"
"$geodat" site "$tmp/geosite.txt" "$out/geosite.dat"

# tor-geoipdb: "low,high,CC" with integer IPv4 bounds, and IPv6 text bounds.
# Rows are grouped by country; "??" (unknown) is left out.
{
  grep -v '^#' "$geoip4" | awk -F, '
    function quad(n) {
      return int(n / 16777216) "." int(n / 65536) % 256 "." \
             int(n / 256) % 256 "." n % 256
    }
    $3 != "??" && NF == 3 { print $3 "\t" quad($1) "-" quad($2) }'
  grep -v '^#' "$geoip6" | awk -F, '$3 != "??" && NF == 3 {
      print $3 "\t" $1 "-" $2 }'
} | sort -s -t "$(printf '\t')" -k1,1 |
  awk -F'\t' '$1 != last { print "[" $1 "]"; last = $1 } { print $2 }' \
    >"$tmp/geoip.txt"
"$geodat" ip "$tmp/geoip.txt" "$out/geoip.dat"

echo "make-data: wrote $out/geosite.dat and $out/geoip.dat" >&2
"$geodat" list "$out/geosite.dat" | sort -t "$(printf '\t')" -k2,2n | tail -n 4 >&2
echo "largest IP entries:" >&2
"$geodat" list "$out/geoip.dat" | sort -t "$(printf '\t')" -k2,2n | tail -n 3 >&2
