#!/usr/bin/env bash
# Compiles every source of the macOS build syntax-only with clang and LLVM's
# libc++ (macOS's C++ library), so that code only libstdc++ accepts fails
# here, before a macOS build sees it. The source set is the one CMake picks
# for macOS (burrowd's Darwin platform, no Linux-only tests, the benchmarks);
# code for __APPLE__ only stays out, as on any Linux compile. Nothing links.
#
# Usage: scripts/check-libcxx.sh [JOBS]
# Skips the work when no source, header or CMake file changed since the last
# pass that succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
# On macOS the build itself compiles every source against libc++.
[[ $(uname -s) == Darwin ]] && exit 0
jobs=${1:-4}
dir=build/libcxx
stamp=$dir/passed.stamp

if [[ -f $stamp ]] &&
   [[ -z $(find . -path ./build -prune -o -newer "$stamp" -type f \
             \( -name '*.cc' -o -name '*.h' -o -name '*.proto' \
                -o -name CMakeLists.txt -o -name '*.cmake' \
                -o -name check-libcxx.sh \) -print -quit) ]]; then
  exit 0
fi
rm -f "$stamp"

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DVORN_TARGET_SYSTEM=Darwin \
  -DVORN_BENCH=ON -DVORN_FUZZ_DRIVER=ON -DVORN_STATIC_DEPS=OFF >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log" >&2; exit 1; }
# The generated message header is the one thing sources need from the build.
cmake --build "$dir" --target common/geodata/geodat.pb.h >/dev/null

python3 - "$dir/compile_commands.json" "$jobs" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

entries = [e for e in json.load(open(sys.argv[1]))
           if e["file"].endswith(".cc")]

def check(e):
    args = shlex.split(e["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD"):
            continue
        out.append(a)
    out.append("-fsyntax-only")
    r = subprocess.run(out, cwd=e["directory"], capture_output=True, text=True)
    return e["file"], r.returncode, r.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(int(sys.argv[2])) as pool:
    for f, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
            sys.stderr.write("check-libcxx: %s does not compile with libc++\n" %
                             os.path.relpath(f))
if failed:
    sys.exit(1)
print("check-libcxx: %d sources compile with libc++" % len(entries),
      file=sys.stderr)
PY
touch "$stamp"
