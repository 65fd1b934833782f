#!/usr/bin/env bash
# Builds the benchmark rule-data files from Debian's packaged data:
#   DIR/geosite.dat  ADS (easylist), PRIVACY (easyprivacy), SUFFIX (public
#                    suffixes) and ALL (all three; over 100,000 patterns)
#   DIR/geoip.dat    one entry per country from tor-geoipdb, ranges turned
#                    into prefixes
# Usage: bench/make-data.sh [DIR]   (default build/bench-data)
# The geodat tool is taken from $GEODAT, else from the first build tree that
# has it (build/bench, build/release, then any build/*).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/bench-data}
mkdir -p "$out"

geodat=${GEODAT:-}
if [[ -z $geodat ]]; then
  for c in "$root"/build/bench/bin/geodat "$root"/build/release/bin/geodat \
           "$root"/build/*/bin/geodat; do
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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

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

{
  echo "[ADS]";     sed 's/^/domain:/' "$tmp/ads"
  echo "[PRIVACY]"; sed 's/^/domain:/' "$tmp/privacy"
  echo "[SUFFIX]";  sed 's/^/domain:/' "$tmp/suffix"
  echo "[ALL]"
  sed 's/^/domain:/; s/$/ @ads/' "$tmp/ads"
  sed 's/^/domain:/; s/$/ @privacy/' "$tmp/privacy"
  sed 's/^/domain:/; s/$/ @suffix/' "$tmp/suffix"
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
