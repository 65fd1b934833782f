#!/usr/bin/env bash
# Checks that each program carries the build's version as its what(1)
# string and that geodat --version prints it.
#
# Usage: release/check_version.sh VERSION PROGRAM... (geodat among them)
set -euo pipefail
version=$1
shift
failed=0
for p in "$@"; do
  if ! LC_ALL=C grep -aq "@(#)vorn-tools $version" "$p"; then
    echo "version: $p does not carry \"@(#)vorn-tools $version\"" >&2
    failed=1
  fi
  if [[ $(basename "$p") == geodat ]]; then
    out=$("$p" --version) || { echo "version: geodat --version failed" >&2; failed=1; }
    [[ $out == "geodat $version" ]] ||
      { echo "version: geodat --version printed \"$out\"" >&2; failed=1; }
  fi
done
exit "$failed"
