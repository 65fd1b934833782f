#!/usr/bin/env bash
# The layer check against a small tree: it must pass includes that only run
# down, fail a direct pair and a loop of three, naming every include line
# that closes them.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/lib" "$tree/other"
src() { printf '#include "%s"\n' "${@:2}" >"$tree/$1"; }

# Down only: one unit over its three files, a unit below it, and an include
# of another directory that includes back (directories are not followed).
src lib/top.h lib/base.h
src lib/top_internal.h lib/top.h
src lib/top.cc lib/top_internal.h other/peer.h
src lib/base.h "cstdint"
src lib/base.cc lib/base.h
src other/peer.h lib/top.h
if ! out=$(bash "$check" "$tree" 2>&1); then
  echo "FAIL: the check refused includes that only run down:"
  echo "$out"
  exit 1
fi

# A pair through a private header, and a loop of three through sources.
src lib/base.cc lib/base.h lib/top_internal.h
src lib/a.h lib/b.h
src lib/b.cc lib/c.h
src lib/c.cc lib/a.h
: >"$tree/lib/b.h"
: >"$tree/lib/c.h"
if out=$(bash "$check" "$tree" 2>&1); then
  echo "FAIL: the check passed a tree with loops"
  exit 1
fi
want=("lib: units include each other round a loop: base top"
  "lib/base.cc:2: includes lib/top_internal.h"
  "lib/top.h:1: includes lib/base.h"
  "lib: units include each other round a loop: a b c"
  "lib/a.h:1: includes lib/b.h" "lib/b.cc:1: includes lib/c.h"
  "lib/c.cc:1: includes lib/a.h")
for w in "${want[@]}"; do
  if ! grep -qF -- "$w" <<<"$out"; then
    echo "FAIL: the report lacks \"$w\":"
    echo "$out"
    exit 1
  fi
done
if grep -q "other/" <<<"$out"; then
  echo "FAIL: the report names a file of another directory:"
  echo "$out"
  exit 1
fi

echo "check-layers: ok"
