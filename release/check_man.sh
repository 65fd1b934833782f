#!/usr/bin/env bash
# Lints the man pages with mandoc at its strictest level: any message fails.
# The pages are staged as a manual tree with its own database first, so that
# their cross-references resolve to one another and to nothing else.
#
# Usage: release/check_man.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# A Mac keeps makewhatis out of the path.
PATH=$PATH:/usr/libexec
for tool in mandoc makewhatis; do
  command -v $tool >/dev/null ||
    { echo "man pages: no $tool (Debian's mandoc)" >&2; exit 77; }
done
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
for page in "$here"/man/*.[0-9]; do
  section=${page##*.}
  mkdir -p "$tree/man$section"
  cp "$page" "$tree/man$section/"
done
makewhatis "$tree"
cd "$tree"
out=$(MANPATH=$tree mandoc -Tlint -W style man*/* 2>&1) || true
if [[ -n $out ]]; then
  printf '%s\n' "$out" >&2
  exit 1
fi
echo "man pages: lint clean:" man*/*
