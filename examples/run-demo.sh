#!/usr/bin/env bash
# Runs wayvane on the bundled example query and shows the verdict.
set -euo pipefail
bin=${1:-build/release/bin}
here=$(cd "$(dirname "$0")" && pwd)
echo "query (examples/query.json):"
cat "$here/query.json"
echo
echo "verdict:"
"$bin/wayvane" < "$here/query.json"
