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
# from using that path at once.
root=$PWD
if [[ $host != Darwin ]]; then
  mkdir -p "$vorn_cache"
  exec 9>"$vorn_cache/tree.lock"
  flock 9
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
        "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-dead_strip")
  if [[ $host == Darwin ]]; then
    args+=(-DCMAKE_OSX_ARCHITECTURES="$arch")
  else
    case $arch in x86_64) zig_arch=x86_64 ;; arm64) zig_arch=aarch64 ;; esac
    tc=$root/$dir/toolchain
    mkdir -p "$tc"
    # Zig names the target, the release included; CMake's -arch and
    # -mmacosx-version-min are dropped so that nothing contradicts it. No
    # debug information unless asked for: Zig's default is to emit it.
    for tool in cc c++; do
      cat >"$tc/$tool" <<EOF
#!/bin/sh
for a do
  shift
  if [ -n "\${drop:-}" ]; then drop=; continue; fi
  case \$a in -arch) drop=1; continue ;; -mmacosx-version-min=*) continue ;; esac
  set -- "\$@" "\$a"
done
ZIG_GLOBAL_CACHE_DIR="$vorn_cache/zig-cache" exec "$zig_home/package/zig" $tool -target $zig_arch-macos.$min_os -g0 "\$@"
EOF
    done
    for tool in ar ranlib; do
      printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig_home/package/zig" $tool >"$tc/$tool"
    done
    chmod +x "$tc"/*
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
