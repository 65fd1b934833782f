#!/usr/bin/env bash
# Writes the seed corpora of the helper-side fuzz targets: the tunnel
# helper's control protocol and the speed test's outside text. Each seed is
# a valid input, so that fuzzing starts from the paths real clients take.
#
#   bash fuzz/make-corpus-helpers.sh [corpus directory]
#
# Sourced, it only defines corpus_burrowd_protocol and corpus_speedtest,
# each taking the directory to fill.
set -euo pipefail

# seed DIR NAME BYTES: BYTES as printf format text, written to DIR/NAME.
seed() {
  mkdir -p "$1"
  # shellcheck disable=SC2059  # the bytes are the format on purpose
  printf "$3" >"$1/$2"
}

# The first byte picks an operation to fail (its index in the harness's
# fault list) or none (any byte past the list); the rest is what the client
# sends: the route line, then "CORE" once the descriptor arrived.
corpus_burrowd_protocol() {
  local d=$1 none='\xff'
  local one='["10.0.0.0/8"]\n'
  local four='["0.0.0.0/1","128.0.0.0/1","::/1","8000::/1"]\n'
  local mixed='["10.0.0.0/8","192.168.0.0/16","::/1"]\n'
  local many='[' i
  for ((i = 0; i < 64; i++)); do
    ((i)) && many+=','
    many+="\"10.$i.0.0/16\""
  done
  many+=']\n'

  seed "$d" whole-exchange "$none$one"'CORE\n'
  seed "$d" whole-exchange-ipv6 "$none$four"'CORE\n'
  seed "$d" many-routes "$none$many"'CORE\n'
  seed "$d" byte-after-core "$none$mixed"'CORE\nx'
  seed "$d" core-without-line-feed "$none$one"'CORE'
  seed "$d" core-with-cr-lf "$none$one"'CORE\r\n'
  seed "$d" route-line-only "$none$mixed"
  seed "$d" empty-list "$none"'[]\n'
  seed "$d" host-bits "$none"'["10.0.0.1/8"]\n'
  seed "$d" lock-taken '\x00'"$one"'CORE\n'
  seed "$d" alias-fails '\x07'"$four"'CORE\n'
  seed "$d" descriptor-fails '\x08'"$one"'CORE\n'
  seed "$d" route-fails '\x09'"$mixed"'CORE\n'
  seed "$d" scutil-input-fails '\x0b'"$one"'CORE\n'
  seed "$d" ready-fails '\x0d'"$four"'CORE\n'
}

# The harness reads one input three ways: as a Content-Type value, as
# "proxy address LF host name", and (its first 8 bytes) as a double with
# the whole input as the event's host.
corpus_speedtest() {
  local d=$1
  seed "$d" media-type 'application/octet-stream'
  seed "$d" media-type-params 'Text/Plain; charset="utf-8"; q=1'
  seed "$d" config-fra '127.0.0.1:1080\nfra.speedtest.clouvider.net'
  seed "$d" config-nyc '127.0.0.1:65535\nnyc.speedtest.clouvider.net'
  seed "$d" config-other-proxy 'localhost:1080\nlon.speedtest.clouvider.net'
  # Little-endian doubles, then host text: 187.3, 1e21 (the switch to
  # exponent form), 1e-7 (below plain form), the smallest subnormal, 0.
  seed "$d" mbps-187.3 '\x9a\x99\x99\x99\x99\x69\x67\x40lon.speedtest.clouvider.net'
  seed "$d" mbps-1e21 '\x50\xef\xe2\xd6\xe4\x1a\x4b\x44fra'
  seed "$d" mbps-1e-7 '\x48\xaf\xbc\x9a\xf2\xd7\x7a\x3enyc'
  seed "$d" mbps-subnormal '\x01\x00\x00\x00\x00\x00\x00\x00host'
  seed "$d" mbps-zero-control-bytes '\x00\x00\x00\x00\x00\x00\x00\x00\x01"\\\x7f\xc3\xa9'
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  out=${1:-$(dirname "$0")/corpus}
  rm -rf "$out/burrowd_protocol_fuzz" "$out/speedtest_fuzz"
  corpus_burrowd_protocol "$out/burrowd_protocol_fuzz"
  corpus_speedtest "$out/speedtest_fuzz"
  echo "make-corpus-helpers: wrote $(ls "$out/burrowd_protocol_fuzz" | wc -l) +" \
    "$(ls "$out/speedtest_fuzz" | wc -l) seeds under $out" >&2
fi
