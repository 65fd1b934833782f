#!/usr/bin/env bash
# Builds the shipped programs (wayvane, tachyprobe, burrowd, geodat) as macOS
# executables into build/macos/bin/, one slice per architecture joined into a
# universal binary, then checks them (scripts/check-macos.sh).
#
# On Linux it is a cross build with the Zig toolchain scripts/setup.sh
# installs; on a Mac the same configuration builds natively with Apple's
# clang. For the first architecture every translation unit of the macOS
# build (tests, benchmarks and fuzz targets included, with the Darwin source
# set) compiles; for each architecture the four programs link against the
# dependency build. Tests and benchmarks do not link here: that needs the
# test libraries for each architecture, and is make test's business on a
# Mac. The other slices build only what they ship: compiling every unit
# once is enough to find what does not build for macOS.
#
# Usage: scripts/macos-build.sh [JOBS]     VORN_MACOS_ARCHS="x86_64 arm64"
set -euo pipefail
cd "$(dirname "$0")/.."
. deps/env.sh
. deps/lock.sh
. deps/toolchain.sh
jobs=${1:-2}
archs=${VORN_MACOS_ARCHS:-x86_64 arm64}
min_os=$(cat deps/macos-target)
programs="wayvane tachyprobe burrowd geodat"
host=$(uname -s)
out=build/macos
mkdir -p "$out/bin"
# The tree is configured through root: this clone's path or, on Linux, one
# path whatever the clone's, under which ccache keeps every compile, so that
# a fresh clone compiles again only what changed. A lock keeps two clones
# from using that path at once. What is built carries neither path: the
# compiles map the source tree away (the top CMakeLists.txt) and the links
# leave out the debug map, whose entries name the objects' paths in the
# build tree and in Zig's cache. So the programs are the same bytes from any
# clone and any cache.
root=$PWD
trap cache_unlock_all EXIT
if [[ $host != Darwin ]]; then
  cache_lock "$vorn_cache/tree.lock.d"
  root=$vorn_cache/tree
  ln -sfn "$PWD" "$root"
  # The compiler is a wrapper made anew in each tree: it is known by its
  # content, which names the Zig release and the target.
  export CCACHE_DIR=$vorn_cache/ccache CCACHE_COMPILERCHECK=content \
    CCACHE_MAXSIZE=2G CCACHE_NOHASHDIR=1
fi

for arch in $archs; do
  prefix=$(JOBS=$jobs bash deps/build.sh "$arch")
  dir=$out/$arch
  # A tree configured through another path is made anew.
  if ! grep -qsx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  mkdir -p "$dir"
  args=(-DCMAKE_BUILD_TYPE=Release -DVORN_DEPS_PREFIX="$prefix"
        -DVORN_TARGET_SYSTEM=Darwin -DVORN_BENCH=ON -DVORN_FUZZ_DRIVER=ON
        "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-dead_strip -Wl,-S")
  if [[ $host == Darwin ]]; then
    args+=(-DCMAKE_OSX_ARCHITECTURES="$arch")
  else
    tc=$root/$dir/toolchain
    write_zig_tools "$tc" "$arch"
    cat >"$tc/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER $tc/cc)
set(CMAKE_CXX_COMPILER $tc/c++)
set(CMAKE_AR $tc/ar CACHE FILEPATH "")
set(CMAKE_RANLIB $tc/ranlib CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH $prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
    args+=(-DCMAKE_TOOLCHAIN_FILE="$tc/toolchain.cmake" -DVORN_CROSS_HOST_HEADERS=ON
           -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$root/$dir" -G Ninja "${args[@]}" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; exit 1; }
  : >"$dir/objects"
  if [[ $arch == "${archs%% *}" ]]; then
    python3 - "$dir" >"$dir/objects" <<'PY'
import json, os, shlex, sys
d = sys.argv[1]
for e in json.load(open(os.path.join(d, "compile_commands.json"))):
    args = shlex.split(e["command"])
    print(args[args.index("-o") + 1])
PY
    echo "macos: $arch: $(wc -l <"$dir/objects") translation units" >&2
  fi
  # shellcheck disable=SC2046
  ninja -C "$dir" -j "$jobs" $(cat "$dir/objects") $programs >"$dir.build.log" 2>&1 ||
    { grep -v '^\[' "$dir.build.log" | tail -60 >&2; exit 1; }
done

# One file per program, with a slice for each architecture.
if [[ $host == Darwin ]]; then lipo=lipo; else lipo=llvm-lipo-14; fi
for p in $programs; do
  slices=()
  for arch in $archs; do slices+=("$out/$arch/bin/$p"); done
  rm -f "$out/bin/$p"
  if ((${#slices[@]} == 1)); then
    cp "${slices[0]}" "$out/bin/$p"
  else
    "$lipo" -create "${slices[@]}" -output "$out/bin/$p"
  fi
done
bash scripts/check-macos.sh "$out/bin" "$min_os" $archs
