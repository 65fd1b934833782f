#!/usr/bin/env bash
# Builds the shipped programs once more, as a second machine would: from a
# fresh clone of this commit at another path, with caches of its own that
# start empty (the Zig toolchain, the dependency build, the compile cache),
# and compares the SHA-256 sums of its four programs with those of
# build/macos/bin/. Any difference fails, naming the program.
#
# Usage: scripts/check-reproducible.sh [JOBS]
#   VORN_REPRO_DIR: where the clone and its caches go (default
#   build/reproducible); kept after a failure for a look, removed after a
#   pass.
#
# A cold build: minutes, where make macos takes seconds. Uncommitted changes
# are not in the clone, so it checks HEAD.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-2}
programs="wayvane tachyprobe burrowd geodat"
work=${VORN_REPRO_DIR:-$PWD/build/reproducible}
mkdir -p "$(dirname "$work")"
work=$(cd "$(dirname "$work")" && pwd)/$(basename "$work")

for p in $programs; do
  [[ -f build/macos/bin/$p ]] ||
    { echo "reproducible: no build/macos/bin/$p: run make macos first" >&2; exit 1; }
done
if [[ -n $(git status --porcelain --untracked-files=no) ]]; then
  echo "reproducible: uncommitted changes are not checked; the clone is of HEAD" >&2
fi

rm -rf "$work"
mkdir -p "$work"
git clone --quiet --no-hardlinks "$PWD" "$work/clone"
git -C "$work/clone" checkout --quiet --detach "$(git rev-parse HEAD)"
echo "reproducible: building $(git rev-parse --short HEAD) in $work/clone" >&2
(
  cd "$work/clone"
  export VORN_CACHE=$work/cache
  unset CCACHE_DIR
  bash scripts/setup.sh macos
  bash scripts/macos-build.sh "$jobs"
) >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; echo "reproducible: the second build failed" >&2; exit 1; }

sum() { sha256sum "$1" | cut -d' ' -f1; }
differ=0
for p in $programs; do
  a=$(sum "build/macos/bin/$p")
  b=$(sum "$work/clone/build/macos/bin/$p")
  if [[ $a == "$b" ]]; then
    echo "reproducible: $p: $a in both"
  else
    echo "reproducible: $p differs: $a here, $b in $work/clone" >&2
    differ=1
  fi
done
if ((differ)); then
  echo "reproducible: FAILED; the second tree is kept in $work" >&2
  exit 1
fi
rm -rf "$work"
echo "reproducible: the four programs are the same bytes"
