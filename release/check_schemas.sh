#!/usr/bin/env bash
# Runs the speed-test engine's test runs with their events logged, then
# checks the JSON schemas against those events and the programs' own output
# (release/check_schemas.py).
#
# Usage: release/check_schemas.sh ENGINE_TEST WAYVANE TACHYPROBE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
engine_test=$1 wayvane=$2 tachyprobe=$3
python=""
for p in /usr/bin/python3 python3; do
  if "$p" -c 'import jsonschema' 2>/dev/null; then python=$p; break; fi
done
if [[ -z $python ]]; then
  echo "schemas: no python3 with the jsonschema module (Debian's python3-jsonschema)" >&2
  exit 77
fi
events=$(mktemp)
trap 'rm -f "$events"' EXIT
VORN_EVENT_LOG=$events "$engine_test" --gtest_filter='Run.*' >"$events.log" 2>&1 ||
  { cat "$events.log" >&2; rm -f "$events.log"; exit 1; }
rm -f "$events.log"
"$python" "$here/check_schemas.py" "$wayvane" "$tachyprobe" "$events"
