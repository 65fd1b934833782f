#!/usr/bin/env bash
# Start-up of wayvane: wall time of a trivial query (an IP destination, no
# rules) beside /bin/true, and what the other way of linking would change:
#   static     the Release build (on Linux fully static, position independent)
#   shared     every library linked as a shared object
# and, as small C++ programs of their own beside an empty one (all three
# linked against libstdc++), what
# protobuf's descriptor start-up costs with the full runtime against the lite
# runtime. Each round times every command; the ratios are medians over the
# rounds.
#
#   bash bench/startup.sh [runs]      (ROUNDS=5 rounds)
runs=${1:-200}
rounds=${ROUNDS:-5}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
release_build build/release wayvane
release_build build/release-shared wayvane -- -DVORN_STATIC_DEPS=OFF
need_c runs

echo '{"Address":"1.2.3.4","Network":"tcp","Port":443,"Default":"direct"}' >"$tmp/query"

# The descriptor start-up alone: a program that makes one message of the
# schema, linked with the full runtime (descriptors registered before main)
# and with the lite one (none), beside an empty C++ program.
protoA=$(sed -n 's/^PROTOBUF_A:FILEPATH=//p' build/release/CMakeCache.txt)
libdir=$(dirname "$protoA")
cat >"$tmp/pb.cc" <<'CC'
#include "common/geodata/geodat.pb.h"
int main(int argc, char**) {
  vorn::common::geodata::GeoSite s;
  return argc > 5 ? static_cast<int>(s.ByteSizeLong()) : 0;
}
CC
echo 'int main() { return 0; }' >"$tmp/empty.cc"
# Linked against libstdc++ as the others are, though it needs nothing of it.
c++ -O2 -Wl,--no-as-needed -o "$tmp/empty" "$tmp/empty.cc"
for runtime in SPEED LITE_RUNTIME; do
  dir=$tmp/$runtime
  mkdir -p "$dir/common/geodata"
  sed "s/^option optimize_for = .*;/option optimize_for = $runtime;/" \
    common/geodata/geodat.proto >"$dir/common/geodata/geodat.proto"
  (cd "$dir" && protoc --cpp_out=. common/geodata/geodat.proto)
done
c++ -O2 -std=c++17 -I"$tmp/SPEED" -o "$tmp/full" "$tmp/pb.cc" \
  "$tmp/SPEED/common/geodata/geodat.pb.cc" "$protoA" -pthread
c++ -O2 -std=c++17 -I"$tmp/LITE_RUNTIME" -o "$tmp/lite" "$tmp/pb.cc" \
  "$tmp/LITE_RUNTIME/common/geodata/geodat.pb.cc" "$libdir/libprotobuf-lite.a" \
  -pthread

# bench/runs.c starts each command without a shell, in turns run by run.
for ((r = 1; r <= rounds; r++)); do
  "$tmp/runs" 30 "$runs" "$tmp/pb-$r.json" \
    "C++ empty" /dev/null "$tmp/empty" -- \
    "protobuf full" /dev/null "$tmp/full" -- \
    "protobuf lite" /dev/null "$tmp/lite"
  "$tmp/runs" 30 "$runs" "$tmp/start-$r.json" \
    static "$tmp/query" build/release/bin/wayvane -- \
    shared "$tmp/query" build/release-shared/bin/wayvane -- \
    /bin/true "$tmp/query" /bin/true
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
def table(prefix, base):
    med = {}
    for r in range(1, rounds + 1):
        for x in json.load(open(f"{tmp}/{prefix}-{r}.json"))["results"]:
            med.setdefault(x["command"], []).append(x["median"])
    b = med[base]
    for cmd, v in med.items():
        ratio = statistics.median(t / bt for t, bt in zip(v, b))
        print(f"{cmd:14s} median {statistics.median(v)*1e3:7.3f} ms  ({ratio:5.2f} x {base})")
table("start", "/bin/true")
print("target: static <= 2.5 x /bin/true")
table("pb", "C++ empty")
PY
