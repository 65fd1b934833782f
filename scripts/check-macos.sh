#!/usr/bin/env bash
# Checks what ships: each program in DIR is a Mach-O executable with exactly
# the slices ARCH..., each slice states MIN_OS as its oldest macOS, loads
# nothing but libSystem, libc++ and system frameworks, and is at most 5 MiB.
# Prints what each slice loads and its size; fails on anything else.
#
# Usage: scripts/check-macos.sh DIR MIN_OS ARCH...
# Uses otool and lipo on a Mac, LLVM's llvm-otool and llvm-lipo elsewhere.
set -euo pipefail
dir=${1:?usage: check-macos.sh DIR MIN_OS ARCH...}
min_os=${2:?usage: check-macos.sh DIR MIN_OS ARCH...}
shift 2
want_archs=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
programs="wayvane tachyprobe burrowd geodat"
max_bytes=$((5 * 1024 * 1024))

if [[ $(uname -s) == Darwin ]]; then
  otool=otool lipo=lipo
else
  otool=llvm-otool-14 lipo=llvm-lipo-14
  command -v $otool >/dev/null || otool=llvm-otool
  command -v $lipo >/dev/null || lipo=llvm-lipo
fi
failed=0
fail() { echo "check-macos: $*" >&2; failed=1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for p in $programs; do
  bin=$dir/$p
  if [[ ! -f $bin ]]; then
    fail "$p: missing from $dir"
    continue
  fi
  archs=$("$lipo" -archs "$bin" 2>/dev/null | tr ' ' '\n' | sed '/^$/d' | sort | tr '\n' ' ') ||
    archs=""
  if [[ $archs != "$want_archs" ]]; then
    fail "$p: architectures '${archs% }', not '${want_archs% }'"
    continue
  fi
  for arch in "$@"; do
    slice=$tmp/$p.$arch
    if (($# > 1)); then
      "$lipo" "$bin" -thin "$arch" -output "$slice"
    else
      cp "$bin" "$slice"
    fi
    # The header: a 64-bit executable for the slice's processor, not an
    # object or a library.
    case $arch in x86_64) cpu=X86_64 ;; arm64) cpu=ARM64 ;; *) cpu=$arch ;; esac
    header=$("$otool" -hv "$slice" | awk '$1 ~ /^MH_MAGIC/ {print $1, $2, $5}')
    if [[ $header != "MH_MAGIC_64 $cpu EXECUTE" ]]; then
      fail "$p ($arch): not a Mach-O executable for $arch (${header:-no header})"
    fi
    # The oldest release it runs on: LC_BUILD_VERSION's minos, or the older
    # LC_VERSION_MIN_MACOSX's version.
    minos=$("$otool" -l "$slice" | awk '
      /cmd LC_BUILD_VERSION/ {b = 1; next}
      /cmd LC_VERSION_MIN_MACOSX/ {v = 1; next}
      /cmd / {b = 0; v = 0}
      b && $1 == "minos" {print $2; exit}
      v && $1 == "version" {print $2; exit}')
    if [[ $minos != "$min_os" && $minos != "$min_os.0" ]]; then
      fail "$p ($arch): minimum macOS '${minos:-none}', not $min_os"
    fi
    loads=$("$otool" -L "$slice" | awk 'NR > 1 {print $1}')
    for lib in $loads; do
      case $lib in
        /usr/lib/libSystem.B.dylib | /usr/lib/libc++.1.dylib) ;;
        /System/Library/Frameworks/*.framework/*) ;;
        *) fail "$p ($arch): loads $lib, which is not a system library" ;;
      esac
    done
    size=$(wc -c <"$slice" | tr -d ' ')
    echo "check-macos: $p ($arch, macOS $minos): $size bytes; loads $(echo $loads)"
    if ((size > max_bytes)); then
      fail "$p ($arch): $size bytes, over $max_bytes"
    fi
  done
done
if ((failed)); then
  exit 1
fi
echo "check-macos: $(echo $programs | wc -w | tr -d ' ') programs pass (${want_archs% })"
