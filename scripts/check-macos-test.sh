#!/usr/bin/env bash
# Drives scripts/check-macos.sh over small Mach-O programs made here, one
# fault each: it must pass the sound set and refuse every other one. The
# programs are linked by the cross compiler (Zig, on Linux) or by Apple's
# clang; without either the test has nothing to link with and skips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../deps/env.sh"
min_os=$(cat "$here/../deps/macos-target")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

if [[ $(uname -s) == Darwin ]]; then
  cc_for() { # ARCH MIN_OS ARGS...
    local arch=$1 os=$2; shift 2
    clang -arch "$arch" -mmacosx-version-min="$os" "$@"
  }
  lipo=lipo
elif [[ -x $zig_home/package/zig ]]; then
  export ZIG_GLOBAL_CACHE_DIR=$vorn_cache/zig-cache
  cc_for() {
    local arch=$1 os=$2; shift 2
    [[ $arch == arm64 ]] && arch=aarch64
    "$zig_home/package/zig" cc -target "$arch-macos.$os" -g0 "$@"
  }
  lipo=llvm-lipo-14
else
  echo "check-macos-test: no compiler for macOS here; skipped"
  exit 0
fi

echo 'int main(void) { return 0; }' >"$tmp/main.c"
echo 'int helper(void) { return 1; }' >"$tmp/helper.c"
echo 'int helper(void); int main(void) { return helper(); }' >"$tmp/uses.c"
for arch in x86_64 arm64; do
  cc_for $arch "$min_os" "$tmp/main.c" -o "$tmp/ok.$arch"
done
"$lipo" -create "$tmp/ok.x86_64" "$tmp/ok.arm64" -output "$tmp/ok"
cc_for x86_64 13.0 "$tmp/main.c" -o "$tmp/old-os"
cc_for x86_64 "$min_os" -shared "$tmp/helper.c" -o "$tmp/libhelper.dylib" \
  -Wl,-install_name,/usr/local/lib/libhelper.dylib
cc_for x86_64 "$min_os" "$tmp/uses.c" "$tmp/libhelper.dylib" -o "$tmp/foreign-lib"
cc_for x86_64 "$min_os" -c "$tmp/main.c" -o "$tmp/object"
big=$tmp/big.c
{ echo 'static const char pad[6 * 1024 * 1024] = {1};'
  echo 'int main(int c, char **v) { return pad[c]; }'; } >"$big"
cc_for x86_64 "$min_os" "$big" -o "$tmp/too-big"

failures=0
# case_ NAME ARCHS BINARY [REFUSAL]: the check over four programs, one of
# them BINARY and the others sound, asking for ARCHS; it must pass, or with
# REFUSAL (a pattern) fail saying so.
case_() {
  local name=$1 archs=$2 odd=$3 refusal=${4:-} d=$tmp/case-$1 p
  mkdir -p "$d"
  for p in wayvane tachyprobe burrowd; do cp "$tmp/ok.x86_64" "$d/$p"; done
  cp "$odd" "$d/geodat"
  # shellcheck disable=SC2086
  if bash "$here/check-macos.sh" "$d" "$min_os" $archs >"$d.log" 2>&1; then
    [[ -z $refusal ]] && return 0
  elif [[ -n $refusal ]] && grep -Eq "^check-macos: geodat.*$refusal" "$d.log"; then
    return 0
  fi
  echo "check-macos-test: $name: not ${refusal:-passed}" >&2
  cat "$d.log" >&2
  failures=$((failures + 1))
}
case_ sound x86_64 "$tmp/ok.x86_64"
case_ old-os x86_64 "$tmp/old-os" "minimum macOS '13.0'"
case_ foreign-lib x86_64 "$tmp/foreign-lib" "loads /usr/local/lib/libhelper.dylib"
case_ object x86_64 "$tmp/object" "not a Mach-O executable"
case_ too-big x86_64 "$tmp/too-big" "bytes, over"
case_ extra-slice x86_64 "$tmp/ok" "architectures 'arm64 x86_64', not 'x86_64'"
case_ missing-slice "x86_64 arm64" "$tmp/ok.x86_64" "architectures 'x86_64', not 'arm64 x86_64'"

# Both slices asked for and present.
d=$tmp/case-universal
mkdir -p "$d"
for p in wayvane tachyprobe burrowd geodat; do cp "$tmp/ok" "$d/$p"; done
bash "$here/check-macos.sh" "$d" "$min_os" x86_64 arm64 >"$d.log" 2>&1 ||
  { echo "check-macos-test: universal: refused" >&2; cat "$d.log" >&2; failures=$((failures + 1)); }

if ((failures)); then
  exit 1
fi
echo "check-macos-test: the sound set passes and each fault is refused"
