#!/usr/bin/env bash
# Wall time of a trivial wayvane query beside /bin/true, for the two ways of
# linking the rule engine's libraries: static archives (the Release default)
# and shared libraries. Prints the medians of hyperfine runs.
#
#   bash bench/startup.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target wayvane >/dev/null
cmake -S . -B build/release-shared -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVORN_STATIC_DEPS=OFF >/dev/null
cmake --build build/release-shared --target wayvane >/dev/null

query=$(mktemp)
trap 'rm -f "$query" "$query.json"' EXIT
echo '{"Address":"1.2.3.4","Network":"tcp","Port":443,"Default":"direct"}' >"$query"
hyperfine --warmup 30 --runs "$runs" --export-json "$query.json" \
  -n static "build/release/bin/wayvane < $query" \
  -n shared "build/release-shared/bin/wayvane < $query" \
  -n /bin/true "/bin/true < $query" >/dev/null
python3 - "$query.json" <<'PY'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
true = next(r for r in res if r["command"] == "/bin/true")["median"]
for r in res:
    print(f'{r["command"]:10s} median {r["median"]*1e3:7.3f} ms  '
          f'({r["median"]/true:5.2f} x /bin/true)')
PY
