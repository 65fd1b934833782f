#!/usr/bin/env bash
# Validates every workflow file under .github/workflows against the schema
# of workflow files, with the validator pinned by
# scripts/workflow-validator/package-lock.json (every package's integrity
# included), so that a broken workflow fails here before it is pushed.
#
#   bash scripts/check-workflows.sh            install if needed, validate
#   bash scripts/check-workflows.sh --install  install only (scripts/setup.sh)
#
# The validator lives in the cache beside the cross toolchain, under a name
# taken from the lock file, so that a new pin installs anew.
set -euo pipefail
cd "$(dirname "$0")/.."
. deps/env.sh
pins=scripts/workflow-validator
sum=$( (sha256sum 2>/dev/null || shasum -a 256) <"$pins/package-lock.json" | cut -c1-16)
dir=$vorn_cache/workflow-validator-$sum
tool=$dir/node_modules/.bin/action-validator

if [[ ! -x $tool ]]; then
  if ! command -v npm >/dev/null; then
    # Homebrew's setup has no npm; the Linux build validates the same files.
    if [[ $(uname -s) == Darwin ]]; then
      echo "check-workflows: no npm here; skipped (make test on Linux validates)" >&2
      exit 0
    fi
    echo "check-workflows: npm is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
  mkdir -p "$vorn_cache"
  tmp=$(mktemp -d "$vorn_cache/.workflow-validator.XXXXXX")
  cp "$pins/package.json" "$pins/package-lock.json" "$tmp/"
  # npm ci installs exactly the lock file's packages and checks each one's
  # integrity; no package script runs.
  if ! (cd "$tmp" && npm ci --ignore-scripts --no-audit --no-fund --silent >npm.log 2>&1); then
    cat "$tmp/npm.log" >&2
    echo "check-workflows: cannot install the pinned validator from the npm registry" >&2
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$dir"
  mv "$tmp" "$dir"
fi
[[ ${1:-} == --install ]] && exit 0

status=0
for f in .github/workflows/*.yml .github/workflows/*.yaml; do
  [[ -e $f ]] || continue
  if out=$("$tool" "$f" 2>&1); then
    echo "check-workflows: $f is valid"
  else
    echo "$out" >&2
    echo "check-workflows: $f is not a valid workflow" >&2
    status=1
  fi
done
exit $status
