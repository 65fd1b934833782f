#!/usr/bin/env bash
# Checks the shell scripts of the release and of the cross build that have
# no Mac to run on here (the development install script, the dependency
# build's Mac paths): each parses, and shellcheck finds no warning in it.
#
# Usage: release/check_scripts.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts=(
  release/macos/dev-install.sh release/check_man.sh release/check_schemas.sh
  release/check_scripts.sh release/check_version.sh scripts/dist.sh scripts/check-reproducible.sh
  scripts/setup.sh scripts/macos-build.sh
  deps/lock.sh deps/toolchain.sh deps/lock-test.sh
)
for s in "${scripts[@]}" deps/build.sh; do bash -n "$s"; done
if ! command -v shellcheck >/dev/null; then
  echo "scripts: parse; shellcheck is missing (Debian's shellcheck)" >&2
  exit 77
fi
shellcheck -S warning -x -P deps:scripts "${scripts[@]}"
# The dependency build splits its source lists into words on purpose.
shellcheck -S warning -e SC2046 -x -P deps deps/build.sh
echo "scripts: $((${#scripts[@]} + 1)) parse and pass shellcheck"
