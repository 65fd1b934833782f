#!/usr/bin/env bash
# Writes the seed corpus of ip_build_fuzz: a handful of entry programs in
# the layout the harness describes (an operation byte and an argument byte,
# then the operation's own bytes), each a real shape of IP-list entry with
# the addresses a query would ask.
#
#   bash fuzz/make-corpus-ip.sh [corpus directory]
#
# Sourced, it only defines corpus_ip_build_fuzz, taking the directory to
# fill.
set -euo pipefail

corpus_ip_build_fuzz() {
  local d=$1
  mkdir -p "$d"
  # seed NAME BYTES: BYTES as printf format text.
  seed() {
    # shellcheck disable=SC2059  # the bytes are the format on purpose
    printf "$2" >"$d/$1"
  }
  # 10.0.0.0/8 and 192.168.0.0/16, a probe inside the second, one outside.
  seed ipv4 '\x00\x08\x0a\x00\x00\x00\x00\x10\xc0\xa8\x00\x00\x0a\x01\x05\x07\x0b\x00\x08\x08\x08\x08'
  # fc00::/7 and 2001:db8::/32, a probe inside, an IPv4 probe of no
  # network of its family.
  seed ipv6 '\x02\x07\xfc\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x20\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x0a\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x0b\x00\x01\x02\x03\x04'
  # A mapped network, a probe in mapped form inside it.
  seed mapped '\x04\x08\x0a\x00\x00\x00\x0a\x03\x01\x02\x03\x04'
  # A reverse flag, a second code, an address of 5 bytes, then a network.
  seed odd-records '\x07\x01\x06\x02CN\x05\x05\x01\x02\x03\x04\x05\x00\x18\x01\x02\x03\x00\x0a\x01\x09'
  # An unknown field between networks and one inside a network.
  seed unknown-fields '\x00\x10\x0a\x01\x00\x00\x08\x03\x08\x04\x0a\x00\x00\x00\x00\x18\xc6\x33\x64\x00\x0a\x01\x07'
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  cd "$(dirname "$0")/.."
  corpus_ip_build_fuzz "${1:-fuzz/corpus/ip_build_fuzz}"
fi
