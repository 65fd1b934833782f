#!/usr/bin/env bash
# Hostile queries against the release wayvane: huge, duplicated and odd
# inputs that a careless rule-list author or an attacker could hand it. Each
# case runs once under a 1 GiB address-space cap (ulimit -v) and
# /usr/bin/time -v; the table gives wall time, peak RSS, exit status, the
# bytes on standard error and the start of standard output beside the answer
# the case expects ("status 1" where a refusal is the right answer).
#
#   bash bench/hostile.sh [case ...]     (all cases when none is named)
# Runs where the builds and tests run (GNU time and coreutils' stat).
# BIN (default build/release/bin) holds wayvane; CAP_KB (default 1048576)
# is the address-space cap in KiB; DATA (default build/bench-data) holds the
# rule data of bench/make-data.sh, made when missing, for the cases that
# repeat a reference. A case is one query file made by the generator below;
# add a case there and to `want`.
cap=${CAP_KB:-1048576}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin wayvane
need_data geosite.dat geoip.dat

python3 - "$tmp" <<'PY'
import json, sys
out = sys.argv[1]

def query(address, rules, default="direct"):
    return {"Address": address, "Network": "tcp", "Port": 443,
            "Default": default, "Rules": rules}

def rule(domains, tag="vpn"):
    return {"Type": "field", "Domain": domains, "OutboundTag": tag}

catch_all = {"Type": "field", "OutboundTag": "direct"}
cases = {
    # One pattern repeated in one rule: every copy carries its own rule
    # index, so the group's record for the key holds 300,000 values.
    "dup-full": query("example.com", [rule(["full:example.com"] * 300000)]),
    "dup-domain": query("www.example.com", [rule(["domain:example.com"] * 300000)]),
    "dup-keyword": query("www.example.com", [rule(["keyword:example"] * 300000)]),
    # A keyword far longer than any name; the name is decided by rule 2.
    "keyword-4mib": query("www.example.com",
                          [rule(["keyword:" + "ab" * (2 << 20)]), catch_all]),
    # Identical expressions, as many as fit in the input limit.
    "regex-identical": query("www.example.cn",
                             [rule(["regexp:\\.cn$"] * 419000)]),
    # As many distinct expressions: each one is compiled.
    "regex-distinct": query("349999.cn",
                            [rule([f"regexp:^{i}\\.cn$" for i in range(350000)])]),
    # One expression of 60,000 Unicode classes: small ones, which RE2
    # compiles, and large ones, which it refuses.
    "regex-classes": query("www.example.com",
                           [rule(["regexp:" + "\\p{Braille}" * 60000]), catch_all]),
    "regex-letters": query("www.example.com",
                           [rule(["regexp:" + "\\p{L}" * 60000]), catch_all]),
    # An action text with a line feed would print two lines.
    "control-tag": query("1.2.3.4", [{"Type": "field", "OutboundTag": "vpn\nX"}]),
    "control-default": query("1.2.3.4", [], default="direct\x7f"),
    # One entry of the benchmark data named again and again: each is read
    # once.
    "dup-geosite": query("www.example.com", [rule(["geosite:mixed"] * 100000)]),
    "dup-geoip": query("8.8.8.8", [{"Type": "field", "IP": ["geoip:us"] * 100000,
                                    "OutboundTag": "vpn"}]),
}
for name, q in cases.items():
    with open(f"{out}/{name}.json", "w") as f:
        json.dump(q, f, separators=(",", ":"))
# Texts of hostile shape, each just under the input limit: as deep as the
# limit allows and more, millions of tiny strings, one string of escapes.
raw = {
    "json-brackets": "[" * 8388607,
    "json-strings": '{"Rules":[{"Domain":[' + ",".join(['""'] * 2700000) + "]}]}",
    "json-escapes": '{"Address":"' + "\\u00e9" * 1390000 + '"}',
}
for name, text in raw.items():
    with open(f"{out}/{name}.json", "w") as f:
        f.write(text)
PY

declare -A want=(
  [dup-full]="Proxy · #1 (domain/geosite)"
  [dup-domain]="Proxy · #1 (domain/geosite)"
  [dup-keyword]="Proxy · #1 (domain/geosite)"
  [keyword-4mib]="Direct · #2 (fallback)"
  [regex-identical]="Proxy · #1 (domain/geosite)"
  [regex-distinct]="Proxy · #1 (domain/geosite) or status 1"
  [regex-classes]="Direct · #2 (fallback)"
  [regex-letters]="status 1"
  [control-tag]="status 1"
  [control-default]="status 1"
  [dup-geosite]="Proxy · #1 (domain/geosite)"
  [dup-geoip]="Proxy · #1 (IP/CIDR)"
  [json-brackets]="status 1"
  [json-strings]="status 1"
  [json-escapes]="status 1"
)
order=(dup-full dup-domain dup-keyword keyword-4mib regex-identical regex-distinct regex-classes
       regex-letters control-tag control-default dup-geosite dup-geoip
       json-brackets json-strings json-escapes)
if (($# > 0)); then order=("$@"); fi

printf '%-16s %8s %9s %6s %6s  %-30s %s\n' case "time(s)" "RSS(MB)" status stderr stdout want
for c in "${order[@]}"; do
  size=$(stat -c %s "$tmp/$c.json")
  set +e
  ( ulimit -v "$cap"
    exec /usr/bin/time -v -o "$tmp/$c.time" "$bin/wayvane" <"$tmp/$c.json" \
      >"$tmp/$c.out" 2>"$tmp/$c.err" )
  status=$?
  set -e
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                     for (i = 1; i <= n; i++) s = s * 60 + t[i]; print s }' "$tmp/$c.time")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$tmp/$c.time")
  out=$(head -c 60 "$tmp/$c.out" | tr '\n' '|')
  printf '%-16s %8s %9s %6s %6s  %-30s %s\n' "$c" "$wall" "$rss" "$status" \
    "$(stat -c %s "$tmp/$c.err")" "${out:-(none)}" "${want[$c]} [query $((size / 1024)) KiB]"
done
