# shellcheck shell=bash disable=SC2154  # zig_home, vorn_cache: deps/env.sh
# Sourced by deps/build.sh and scripts/macos-build.sh (after deps/env.sh):
# the one description of the cross compiler on Linux, so that the dependency
# build and the programs are compiled alike.
#
# Written for bash 3.2 as well, which is what a Mac has.

# zig_arch ARCH: Zig's name for a macOS architecture (x86_64, arm64).
zig_arch() {
  case $1 in
    x86_64) echo x86_64 ;;
    arm64) echo aarch64 ;;
    *) echo "toolchain: unknown architecture $1" >&2; return 1 ;;
  esac
}

# write_zig_tools DIR ARCH: writes cc, c++, ar and ranlib into DIR, each
# Zig's tool for macOS on ARCH from the release in deps/macos-target. Zig
# names the target, the release included: an -arch or -mmacosx-version-min
# of a build system's own is dropped so that nothing contradicts it. No
# debug information unless asked for (Zig's default is to emit it). A
# wrapper is known by its content (ccache compares it), which names the Zig
# release, the target and the cache Zig keeps its own libraries in.
write_zig_tools() {
  local dir=$1 arch=$2 target tool zig here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  target=$(zig_arch "$arch")-macos.$(cat "$here/macos-target")
  zig=$zig_home/package/zig
  mkdir -p "$dir"
  for tool in cc c++; do
    cat >"$dir/$tool" <<WRAPPER
#!/bin/sh
for a do
  shift
  if [ -n "\${drop:-}" ]; then drop=; continue; fi
  case \$a in -arch) drop=1; continue ;; -mmacosx-version-min=*) continue ;; esac
  set -- "\$@" "\$a"
done
ZIG_GLOBAL_CACHE_DIR="$vorn_cache/zig-cache" exec "$zig" $tool -target $target -g0 "\$@"
WRAPPER
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec "%s" %s "$@"\n' "$zig" $tool >"$dir/$tool"
  done
  chmod +x "$dir/cc" "$dir/c++" "$dir/ar" "$dir/ranlib"
}
