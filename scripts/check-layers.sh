#!/usr/bin/env bash
# Fails when the files of one library directory include each other round a
# loop, and names the include lines that close it. Inside a directory, the
# files of one stem (x.h, x.cc, x_internal.h) are one unit; a unit may include
# only units below it, so an include of a unit that reaches back to the
# includer, directly or through others, is a fault. Includes of other
# directories are not followed: each directory is a library of its own.
#
# Usage: scripts/check-layers.sh [ROOT]   (ROOT: the source tree, default the
# one this script is in).
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h')
else
  files=$(find . -path ./build -prune -o -type f \( -name '*.cc' -o -name '*.h' \) -print |
    sed 's|^\./||')
fi
# shellcheck disable=SC2086
python3 - $files <<'PY'
import os, re, sys
include = re.compile(r"^\s*#\s*include\s+\"([^\"]+)\"")
def unit(path):
    stem = os.path.basename(path).rsplit(".", 1)[0]
    return stem[:-len("_internal")] if stem.endswith("_internal") else stem
edges = {}  # dir -> unit -> unit -> [(file, line number)]
for f in sys.argv[1:]:
    if f.startswith("build/") or not os.path.isfile(f):
        continue
    d = os.path.dirname(f)
    for n, line in enumerate(open(f, errors="replace"), 1):
        m = include.match(line)
        if not m:
            continue
        target = m.group(1)
        if os.path.dirname(target) != d or not os.path.isfile(target):
            continue
        a, b = unit(f), unit(target)
        if a != b:
            edges.setdefault(d, {}).setdefault(a, {}).setdefault(b, []).append(
                (f, n, target))
bad = 0
for d in sorted(edges):
    g = edges[d]
    # Strongly connected components (Tarjan), iteratively.
    index, low, onstack, stack, comps, counter = {}, {}, set(), [], [], [0]
    nodes = sorted(set(g) | {b for a in g for b in g[a]})
    for start in nodes:
        if start in index:
            continue
        work = [(start, iter(sorted(g.get(start, {}))))]
        index[start] = low[start] = counter[0]; counter[0] += 1
        stack.append(start); onstack.add(start)
        while work:
            v, it = work[-1]
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]; counter[0] += 1
                    stack.append(w); onstack.add(w)
                    work.append((w, iter(sorted(g.get(w, {})))))
                    break
                if w in onstack:
                    low[v] = min(low[v], index[w])
            else:
                work.pop()
                if work:
                    low[work[-1][0]] = min(low[work[-1][0]], low[v])
                if low[v] == index[v]:
                    comp = []
                    while True:
                        w = stack.pop(); onstack.discard(w); comp.append(w)
                        if w == v:
                            break
                    if len(comp) > 1:
                        comps.append(sorted(comp))
    for comp in comps:
        print(f"{d}: units include each other round a loop: {' '.join(comp)}",
              file=sys.stderr)
        for a in comp:
            for b in sorted(g.get(a, {})):
                if b in comp:
                    for f, n, t in g[a][b]:
                        print(f"  {f}:{n}: includes {t}", file=sys.stderr)
        bad = 1
sys.exit(1 if bad else 0)
PY
