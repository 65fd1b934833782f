#!/usr/bin/env bash
# Hostile rule-data files against the release wayvane: lengths that a
# damaged or hand-made file can claim and that sparse files make free to
# store. Each case runs once under a 1 GiB address-space cap (ulimit -v)
# and /usr/bin/time -v; the table gives wall time, peak RSS, exit status,
# the bytes on standard error and standard output beside the answer the
# case expects.
#
#   bash bench/hostile_data.sh [case ...]    (all cases when none is named)
# BIN (default build/release/bin) holds wayvane; CAP_KB (default 1048576)
# is the address-space cap in KiB. The files are made at run time in a
# temporary directory and are sparse: they take almost no disk space.
cap=${CAP_KB:-1048576}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin wayvane

python3 - "$tmp" <<'PY'
import json, os, sys
out = sys.argv[1]

sys.path.insert(0, "bench")
from wire import field, sparse, varint, vfield

def case(name, files, query):
    d = os.path.join(out, name)
    os.makedirs(d)
    for fname, make in files.items():
        make(os.path.join(d, fname))
    with open(os.path.join(d, "query.json"), "w") as f:
        json.dump(query, f, separators=(",", ":"))

def query(address, rule):
    return {"Address": address, "Network": "tcp", "Port": 443,
            "Default": "direct", "Rules": [dict(rule, Type="field", OutboundTag="vpn")]}

GiB = 1 << 30
code = field(1, b"CN")

# An entry that claims 100 GiB, all of it one domain record's value.
def site_100g(path):
    L = 100 * GiB
    value_len = L - len(code) - 2 * 10
    rec_head = vfield(1, 2) + varint(2 << 3 | 2) + varint(value_len)
    dom_len = len(rec_head) + value_len
    body_head = code + varint(2 << 3 | 2) + varint(dom_len) + rec_head
    L = len(body_head) + value_len
    sparse(path, b"\x0a" + varint(L) + body_head, value_len)

# An IP entry that claims 100 GiB.
def ip_100g(path):
    L = 100 * GiB
    sparse(path, b"\x0a" + varint(L) + code, L - len(code))

# A network whose address is n bytes of zeros, then 1.2.3.0/24.
def ip_record(n):
    def make(path):
        good = field(2, field(1, bytes([1, 2, 3, 0])) + vfield(2, 24))
        ip_head = varint(1 << 3 | 2) + varint(n)
        after_ip = vfield(2, 8)
        net = len(ip_head) + n + len(after_ip)
        body_len = len(code) + len(varint(2 << 3 | 2)) + len(varint(net)) + net + len(good)
        head = b"\x0a" + varint(body_len) + code + varint(2 << 3 | 2) + varint(net) + ip_head
        sparse(path, head, n, after_ip + good)
    return make

case("site-entry-100gib", {"geosite.dat": site_100g},
     query("www.example.com", {"Domain": ["geosite:cn"]}))
case("ip-entry-100gib", {"geoip.dat": ip_100g},
     query("1.2.3.4", {"IP": ["geoip:cn"]}))
case("ip-record-64mib", {"geoip.dat": ip_record(64 << 20)},
     query("1.2.3.4", {"IP": ["geoip:cn"]}))
case("ip-record-1gib", {"geoip.dat": ip_record(GiB)},
     query("1.2.3.4", {"IP": ["geoip:cn"]}))
PY

declare -A want=(
  [site-entry-100gib]="status 1"
  [ip-entry-100gib]="status 1"
  [ip-record-64mib]="Proxy · #1 (IP/CIDR)"
  [ip-record-1gib]="Proxy · #1 (IP/CIDR) or status 1"
)
cases=("$@")
if ((${#cases[@]} == 0)); then
  cases=(site-entry-100gib ip-entry-100gib ip-record-64mib ip-record-1gib)
fi

printf '%-20s %8s %10s %6s %7s  %-24s %s\n' case wall_s peak_kb status stderr stdout expected
for c in "${cases[@]}"; do
  d=$tmp/$c
  set +e
  (ulimit -v "$cap"; VORN_LOCATION_ASSET=$d /usr/bin/time -v -o "$d/time" \
     "$bin/wayvane" <"$d/query.json" >"$d/out" 2>"$d/err")
  status=$?
  set -e
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$d/time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$d/time")
  # time -v reports the child's status; a signal shows as 128 + signal.
  st=$(awk -F': ' '/Exit status/ {print $2}' "$d/time")
  if grep -q 'Command terminated by signal' "$d/time"; then
    st=$((128 + $(sed -n 's/.*Command terminated by signal \([0-9]*\).*/\1/p' "$d/time")))
  fi
  printf '%-20s %8s %10s %6s %7s  %-24s %s\n' "$c" "$wall" "$rss" "${st:-$status}" \
    "$(wc -c <"$d/err")" "$(head -c 24 "$d/out" | tr '\n' ' ')" "${want[$c]}"
done
