#!/usr/bin/env bash
# Writes the seed corpora of the fuzz targets: fuzz/corpus/<target>/ holds a
# handful of valid inputs for <target>, each in the input layout its
# harness describes at the top of fuzz/<target>.cc. Every seed is made here
# (rule-data files by the rule-data tool), so that the corpora can be
# regenerated, and the same bytes come out each time.
#
#   bash fuzz/make-corpus.sh [target ...]     (every target when none named)
# GEODAT (default build/release/bin/geodat, built when missing) is the
# rule-data tool.
#
# A target's seeds come from the function corpus_<target>, which writes
# into the directory given as its argument; add one to seed another target
# (here or in a script sourced below).
set -euo pipefail
cd "$(dirname "$0")/.."
root=fuzz/corpus

geodat=${GEODAT:-build/release/bin/geodat}
need_geodat() {
  if [[ ! -x $geodat ]]; then
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release -j 4 --target geodat >/dev/null
    geodat=build/release/bin/geodat
  fi
}

# Full, domain and keyword patterns with rule values, then names, in the
# order FuzzedDataProvider takes them: every integer is one byte read from
# the end of the input.
corpus_domain_matcher_fuzz() {
  python3 - "$1" <<'PY'
import os, sys
out = sys.argv[1]
# takeString's pieces, by index.
pieces = ["a", "b", "c", ".", "-", "A", "_", "\xff", "0", "\xc3\x89", "\xc3\xa9"]
def encode(text):
    """The piece indices that spell `text`, longest pieces first."""
    idx, i = [], 0
    while i < len(text):
        for k in sorted(range(len(pieces)), key=lambda k: -len(pieces[k])):
            p = pieces[k]
            if text.startswith(p, i):
                idx.append(k)
                i += len(p)
                break
        else:
            raise ValueError(text)
    return idx
def seed(patterns, names):
    ints = [len(patterns)]  # count, 0 to 48
    for kind, text, value in patterns:  # kind 0 full, 1 domain, 2 keyword
        ints += [kind, len(encode(text))] + encode(text) + [value]
    for name in names:
        ints += [len(encode(name))] + encode(name)
    return bytes(reversed(ints))
seeds = {
    "full-and-domain": seed(
        [(0, "a.b", 0), (1, "b.c", 1), (1, ".c", 2), (0, "A.b", 3)],
        ["a.b", "a.b.c", "b.c", "c", "a.c", "aa.b"]),
    "keywords": seed(
        [(2, "ab", 0), (2, "b-c", 1), (2, "a_b", 2)],
        ["cab", "ab", "a-b", "a\xffb", "bb-cc", "ba"]),
    "mixed-values": seed(
        [(1, "a", 0), (2, "bc", 1), (0, "c.a", 2), (1, "a", 3), (2, "\xc3\x89", 0)],
        ["b.a", "abc", "c.a", "\xc3\xa9", "a.", ""]),
    "non-ascii": seed(
        [(0, "\xc3\x89.a", 0), (1, "\xc3\xa9", 1)],
        ["\xc3\xa9.a", "b.\xc3\xa9", "\xc3\x89.a", "\xff\xff.a"]),
    "repeats": seed([(0, "a.b", v) for v in range(4)] * 3 + [(1, "a.b", 2)],
                    ["a.b", "c.a.b", "b"]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
}

# The harness draws everything (entries, rule lists, names) from
# FuzzedDataProvider, so any bytes are an input; a few fixed pseudo-random
# ones of growing length give the fuzzer lists of every size to start from.
corpus_domain_build_fuzz() {
  python3 - "$1" <<'PY'
import os, random, sys
out = sys.argv[1]
for n, size in enumerate([64, 256, 1024, 4096, 16384]):
    rng = random.Random(1000 + n)
    with open(os.path.join(out, f"random-{size}"), "wb") as f:
        f.write(bytes(rng.randrange(256) for _ in range(size)))
PY
}

# Site lists written by the rule-data tool, each behind the harness's two
# header bytes (buffer size and cut; code length, bit 3 for the filter
# "ads@cn") and the code.
corpus_geodat_loader_fuzz() {
  need_geodat
  local dir=$1 tmp
  tmp=$(mktemp -d)
  # A function's trap would outlive it; the directory goes before return.
  cat >"$tmp/small.txt" <<'EOF'
[CN]
domain:cn
full:www.example.com.cn @cn
keyword:baidu @ads @rank=3
regexp:^[a-z]+\.cn$ @cn @ads
EOF
  cat >"$tmp/many.txt" <<'EOF'
[ADS]
domain:ads.example @ads
full:tracker.example @ads @cn
keyword:banner
[CN]
domain:qq.com @cn
domain:cn
regexp:\.cn$
[GOOGLE]
full:google.com
domain:googleapis.com @cn=false
7:unknown-kind.example
EOF
  cat >"$tmp/long.txt" <<'EOF'
[X]
EOF
  for i in $(seq 1 300); do echo "domain:host$i.example @ads"; done >>"$tmp/long.txt"
  "$geodat" site "$tmp/small.txt" "$tmp/small.dat" >/dev/null
  "$geodat" site "$tmp/many.txt" "$tmp/many.dat" >/dev/null
  "$geodat" site "$tmp/long.txt" "$tmp/long.dat" >/dev/null
  python3 - "$dir" "$tmp" <<'PY'
import os, sys
out, tmp = sys.argv[1], sys.argv[2]
def seed(name, file, code, buffer, filtered):
    data = open(os.path.join(tmp, file), "rb").read()
    head = bytes([buffer, len(code) | (8 if filtered else 0)]) + code.encode()
    with open(os.path.join(out, name), "wb") as f:
        f.write(head + data)
seed("cn", "small.dat", "CN", 0, False)
seed("cn-filtered", "small.dat", "CN", 40, True)
seed("ads-first-of-three", "many.dat", "ADS", 7, False)
seed("google-last", "many.dat", "GOOGLE", 255, False)
seed("missing-code", "many.dat", "NONE", 3, False)
seed("long-entry-small-buffer", "long.dat", "X", 1, True)
PY
  rm -rf "$tmp"
}

# Prefix lists of each family: byte 0 the family (even IPv4), byte 1 the
# number of prefixes, then address bytes and a length byte per prefix, then
# probe addresses.
corpus_prefix_set_fuzz() {
  python3 - "$1" <<'PY'
import ipaddress, os, sys
out = sys.argv[1]
def seed(family, prefixes, probes):
    width = 4 if family == 4 else 16
    data = bytes([0 if family == 4 else 1, len(prefixes)])
    for text in prefixes:
        addr, _, bits = text.partition("/")
        data += ipaddress.ip_address(addr).packed + bytes([int(bits)])
    for p in probes:
        data += ipaddress.ip_address(p).packed
    return data
seeds = {
    "v4-private": seed(4, ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"],
                       ["10.1.2.3", "11.0.0.0", "192.168.255.255"]),
    "v4-neighbours": seed(4, ["1.0.0.0/24", "1.0.1.0/24", "1.0.2.0/23", "1.0.0.128/25"],
                          ["1.0.3.255", "1.0.4.0", "0.255.255.255"]),
    "v4-whole-and-hosts": seed(4, ["0.0.0.0/0", "8.8.8.8/32"], ["255.255.255.255"]),
    "v4-bad-length": seed(4, ["1.2.3.0/24", "5.6.7.8/33"], []),
    "v6-mixed": seed(6, ["2001:db8::/32", "fc00::/7", "::1/128", "2001:db9::/32"],
                     ["2001:db8::1", "fe80::1", "2001:dba::"]),
    "v6-whole": seed(6, ["::/0", "::/1", "8000::/1"], ["ffff::"]),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
}

# Expressions of real rule lists, used raw (odd first byte), and inputs for
# the harness's grammar (even first byte: the shape bits, then choices).
corpus_regex_prefilter_fuzz() {
  python3 - "$1" <<'PY'
import os, sys
out = sys.argv[1]
raw = {
    "raw-cn-suffix": r"\.cn$",
    "raw-label-class": r"^[a-z0-9-]+$",
    "raw-anchored": r"^abc$",
    "raw-fold-kelvin": r"(?i)k$",
    "raw-literals": r"ab+c",
    "raw-alternation": r"(foo|bar)baz",
    "raw-counted": r"a{0,3}b",
    "raw-unicode-class": r"^\p{Greek}+\.example$",
    "raw-dotless": r"^[^.]*ads[^.]*$",
    "raw-site-style": r"(^|\.)google(apis)?\.(com|cn)$",
    "raw-class-run": r"^ab\p{L}[a-z]+\d{3}(?i:k)",
}
for name, expr in raw.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(b"\x01" + expr.encode())
grammar = {
    "grammar-both-anchors": bytes([0x06, 3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5]),
    "grammar-end-anchor": bytes([0x14, 7, 7, 2, 0, 1, 8, 2, 8, 1, 8]),
    "grammar-open": bytes([0x00, 2, 7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9]),
}
for name, data in grammar.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
}

# Whole JSON documents: the demo query and a route list as they come, then
# the grammar's corners (every escape, surrogate pairs, numbers at the edges
# of int64, the deepest nesting allowed) and a few texts just outside it.
corpus_json_reader_fuzz() {
  cp examples/query.json "$1/query"
  python3 - "$1" <<'PY'
import os, sys
out = sys.argv[1]
deep = b"".join(b"[" if i % 2 else b'{"k":' for i in range(1024)) + b"0" + \
       b"".join(b"]" if i % 2 else b"}" for i in reversed(range(1024)))
seeds = {
    "routes": b'["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"]\n',
    "query-cased-keys": b'{"MODE":"diagnostic","address":"1.2.3.4","Port":443,'
                        b'"Networ\xe2\x84\xaa":"tcp","Rules":[null,{"ip":["geoip:us"]}]}',
    "escapes": rb'{"\u0041\"\\\/":"\b\f\n\r\t\u00e9\u00E9\ud83d\ude00\udbff\udfff\u0000"}',
    "utf8": b'["\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\xe2\x80\xa8", "\x7f"]',
    "numbers": b"[0,-0,443,9223372036854775807,-9223372036854775808,"
               b"9223372036854775808,-9223372036854775809,1.5,-0.0e-0,1E400,"
               b"123456789012345678901234567890,2.2250738585072014e-308]",
    "scalars": b' \t\r\n[true,false,null,"",{},[],[[]],{"":{}}] \n',
    "nesting-1024": deep,
    "trailing-comma": b"[1,2,]",
    "lone-surrogate": rb'"\ud800"',
    "overlong": b'"\xc0\xaf"',
    "two-values": b"{} {}",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
PY
}

# The helper programs' targets, whose seeds fuzz/make-corpus-helpers.sh
# defines.
# shellcheck source=fuzz/make-corpus-helpers.sh
source fuzz/make-corpus-helpers.sh
corpus_burrowd_protocol_fuzz() { corpus_burrowd_protocol "$1"; }
corpus_speedtest_fuzz() { corpus_speedtest "$1"; }

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=()
  for f in $(declare -F | awk '{print $3}' | grep '^corpus_'); do
    if [[ -f fuzz/${f#corpus_}.cc ]]; then targets+=("${f#corpus_}"); fi
  done
fi
for t in "${targets[@]}"; do
  if ! declare -F "corpus_$t" >/dev/null; then
    echo "make-corpus: no seeds for $t" >&2
    exit 2
  fi
  rm -rf "${root:?}/$t"
  mkdir -p "$root/$t"
  "corpus_$t" "$root/$t"
  echo "make-corpus: $t: $(find "$root/$t" -type f | wc -l) seeds"
done
