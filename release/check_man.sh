#!/usr/bin/env bash
# Lints the man pages with mandoc at its strictest level: any message, a
# style one included, fails. (The pages name one another as plain text
# rather than with .Xr, which mandoc checks against the manuals installed
# on the machine it runs on.)
#
# Usage: release/check_man.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v mandoc >/dev/null || { echo "man pages: no mandoc (Debian's mandoc)" >&2; exit 77; }
cd "$here/man"
out=$(mandoc -Tlint -W style ./*.[0-9] 2>&1) || true
if [[ -n $out ]]; then
  printf '%s\n' "$out" >&2
  exit 1
fi
echo "man pages: lint clean:" ./*.[0-9]
