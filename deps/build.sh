#!/usr/bin/env bash
# Builds the third-party libraries the shipped programs link (deps/versions.txt)
# as static archives for macOS on one architecture, and prints the prefix that
# holds them (include/, lib/, and on a Mac bin/protoc of the same protobuf).
#
# Usage: deps/build.sh ARCH        ARCH is x86_64 or arm64
#
# On a Mac the sources are the upstream archives and the compiler is Apple's
# clang; on Linux they are Debian's source packages of the same versions and
# the compiler is the Zig toolchain scripts/setup.sh installs. Every archive is
# checked against its pinned SHA-256 before it is unpacked. The result is kept
# under the cache (deps/env.sh), keyed by the pins, this script and the
# compiler, so that a second run rebuilds nothing.
#
# Only what the programs need is built: RE2; protobuf's lite runtime; ICU's
# common library with its stub data (the programs use case mapping, folding,
# closure, properties and sets, which are compiled into the library; no
# lookup reads the data archive); libssl and libcrypto.
#
# Two runs never share a directory: each cache directory this script
# replaces (the unpacked sources, its work tree, its prefix) is filled under
# a lock of deps/lock.sh. What it builds carries no path of the cache or the
# clone, so that every machine builds the same bytes.
#
# Written for bash 3.2 as well, which is what a Mac has.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=env.sh
. "$here/env.sh"
# shellcheck source=lock.sh
. "$here/lock.sh"
# shellcheck source=toolchain.sh
. "$here/toolchain.sh"

arch=${1:?usage: deps/build.sh x86_64|arm64}
case $arch in
  x86_64) ossl_target=darwin64-x86_64-cc ;;
  arm64) ossl_target=darwin64-arm64-cc ;;
  *) echo "deps: unknown architecture $arch" >&2; exit 2 ;;
esac
jobs=${JOBS:-2}
min_os=$(cat "$here/macos-target")
host=$(uname -s)
log() { echo "deps: $*" >&2; }

sha256_of() {
  if command -v sha256sum >/dev/null; then sha256sum "$1" | cut -d' ' -f1
  else shasum -a 256 "$1" | cut -d' ' -f1; fi
}

# The compiler, named by what identifies its output.
if [[ $host == Darwin ]]; then
  toolchain="$(clang --version | head -1) sdk $(xcrun --show-sdk-version)"
else
  zig=$zig_home/package/zig
  if [[ ! -x $zig ]]; then
    log "no Zig toolchain at $zig_home: run scripts/setup.sh"
    exit 1
  fi
  toolchain="zig $("$zig" version)"
fi
key=$( { cat "$here/versions.txt" "$here/build.sh" "$here/toolchain.sh" "$here/macos-target"
         ls "$here"/darwin-decls 2>/dev/null; cat "$here"/darwin-decls/* 2>/dev/null
         echo "$toolchain"; } | { sha256sum 2>/dev/null || shasum -a 256; } | cut -c1-16)
prefix=$vorn_cache/deps/$arch-$min_os-$key
if [[ -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi
trap cache_unlock_all EXIT
# One build of this key at a time; the one that waited finds it done.
cache_lock "$prefix.lock"
if [[ -f $prefix/.complete ]]; then
  cache_unlock_all
  echo "$prefix"
  exit 0
fi

# --- sources ------------------------------------------------------------
srcs=$vorn_cache/sources
mkdir -p "$srcs"

apt_dir=$vorn_cache/apt
# Debian's archive, through a source list of our own: the system's lists and
# its configuration are left as they are.
apt_() {
  apt-get -q -o Dir::Etc::SourceList="$apt_dir/sources.list" \
    -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists="$apt_dir/lists" \
    -o Dir::Cache="$apt_dir/cache" -o Dir::State::Status=/var/lib/dpkg/status \
    -o Debug::NoLocking=1 "$@"
}
apt_ready=0
apt_prepare() {
  ((apt_ready)) && return 0
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF
  apt_ update >"$apt_dir/update.log" 2>&1 ||
    { cat "$apt_dir/update.log" >&2; log "cannot read Debian's source lists"; exit 1; }
  apt_ready=1
}

# fetch NAME: leaves the checked archive of NAME at $srcs/<sha256>/ and sets
# archive to its path.
fetch() {
  local name=$1 line version up_sha up_url deb_src deb_sha want dir tmp f
  line=$(awk -v n="$name" '$1 == n' "$here/versions.txt")
  read -r _ version up_sha up_url deb_src deb_sha <<<"$line"
  if [[ $host == Darwin ]]; then want=$up_sha; else want=$deb_sha; fi
  dir=$srcs/$want
  [[ -f $dir/.checked ]] || cache_lock "$dir.lock"
  if [[ ! -f $dir/.checked ]]; then
    tmp=$(mktemp -d "$srcs/.fetch.XXXXXX")
    if [[ $host == Darwin ]]; then
      log "fetching $name $version"
      curl -fsSL --retry 3 -o "$tmp/${up_url##*/}" "$up_url"
    else
      apt_prepare
      log "fetching Debian's $deb_src"
      (cd "$tmp" && apt_ source --download-only "$deb_src" >"$tmp/.log" 2>&1) ||
        { cat "$tmp/.log" >&2
          log "cannot fetch $deb_src from Debian's archive, which keeps only the"
          log "current version of a package: if it has moved on, pin the new one"
          log "in deps/versions.txt"; exit 1; }
    fi
    f=""
    for c in "$tmp"/*.orig.tar.* "$tmp/${up_url##*/}"; do
      [[ -f $c && $c != *.asc ]] && f=$c && break
    done
    if [[ -z $f || $(sha256_of "$f") != "$want" ]]; then
      log "$name: archive missing or its SHA-256 is not $want"
      rm -rf "$tmp"
      exit 1
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    mv "$f" "$dir/"
    rm -rf "$tmp"
    touch "$dir/.checked"
  fi
  cache_unlock "$dir.lock"
  archive=$(ls "$dir"/* | head -1)
}

work=$vorn_cache/work/$arch-$key
rm -rf "$work"
mkdir -p "$work/bin"
trap 'log "failed; its tree is left in $work"' ERR

# unpack NAME: unpacks NAME's checked archive into $work/NAME.
unpack() {
  fetch "$1"
  mkdir -p "$work/$1"
  tar -xf "$archive" -C "$work/$1" --strip-components=1
}
for lib in re2 protobuf icu openssl; do unpack $lib; done

# --- compilers ----------------------------------------------------------
if [[ $host == Darwin ]]; then
  flags="-arch $arch -mmacosx-version-min=$min_os"
  printf '#!/bin/sh\nexec clang %s "$@"\n' "$flags" >"$work/bin/cc"
  printf '#!/bin/sh\nexec clang++ %s "$@"\n' "$flags" >"$work/bin/c++"
  printf '#!/bin/sh\nexec ar "$@"\n' >"$work/bin/ar"
  printf '#!/bin/sh\nexec ranlib "$@"\n' >"$work/bin/ranlib"
  extra_inc=""
else
  write_zig_tools "$work/bin" "$arch"
  # Declarations the SDK has and Zig's headers lack (deps/darwin-decls/).
  extra_inc="-I$here/darwin-decls"
fi
chmod +x "$work"/bin/*
cc=$work/bin/cc
cxx=$work/bin/c++
ar=$work/bin/ar
# The work tree's path is left out of what is compiled (__FILE__ in the
# libraries' assertions).
opt="-O2 -g0 -DNDEBUG -ffile-prefix-map=$work/="

# --- RE2, protobuf-lite, ICU: one Ninja file over their source lists ------
re2=$work/re2
if [[ ! -f $re2/re2/unicode_groups.cc ]]; then
  # Debian's source has no generated tables: RE2's own scripts make them
  # from Debian's Unicode data, read from disk rather than downloaded.
  log "generating RE2's Unicode tables"
  ucd=/usr/share/unicode
  for f in UnicodeData.txt CaseFolding.txt Scripts.txt; do
    [[ -f $ucd/$f ]] || { log "missing $ucd/$f (package unicode-data)"; exit 1; }
  done
  sed -e 's|^from six.moves import urllib$|import urllib.request|' \
      -e "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$ucd\"|" \
      "$re2/re2/unicode.py" >"$re2/re2/unicode.py.new"
  mv "$re2/re2/unicode.py.new" "$re2/re2/unicode.py"
  (cd "$re2" && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
fi

pb=$work/protobuf
icu=$work/icu/source
objs=$work/obj
ninja_file=$work/build.ninja
{
  echo "rule cxx"
  echo "  command = $cxx -std=c++17 $opt \$flags -c \$in -o \$out"
  echo "rule ar"
  echo "  command = rm -f \$out && $ar rcs \$out \$in && $work/bin/ranlib \$out"
  lib_rule() { # NAME FLAGS SOURCE...
    local name=$1 flags=$2 s o list=""
    shift 2
    for s in "$@"; do
      o=$objs/$name/${s#$work/}.o
      echo "build $o: cxx $s"
      echo "  flags = $flags"
      list="$list $o"
    done
    echo "build $work/lib/lib$name.a: ar$list"
  }
  lib_rule re2 "-I$re2 -pthread" \
    $(for s in util/rune util/strutil re2/bitstate re2/compile re2/dfa \
        re2/filtered_re2 re2/mimics_pcre re2/nfa re2/onepass re2/parse \
        re2/perl_groups re2/prefilter re2/prefilter_tree re2/prog re2/re2 \
        re2/regexp re2/set re2/simplify re2/stringpiece re2/tostring \
        re2/unicode_casefold re2/unicode_groups; do echo "$re2/$s.cc"; done)
  lib_rule protobuf-lite "-I$pb/src -DHAVE_PTHREAD=1 -w" \
    $(sed -n '/^set(libprotobuf_lite_files/,/^)/s|.*{protobuf_SOURCE_DIR}/\(.*\.cc\)$|\1|p' \
        "$pb/cmake/libprotobuf-lite.cmake" | sed "s|^|$pb/|")
  icu_flags="-I$icu/common $extra_inc -DU_COMMON_IMPLEMENTATION -DU_STATIC_IMPLEMENTATION"
  icu_flags="$icu_flags -DU_ATTRIBUTE_DEPRECATED= -DU_ENABLE_DYLOAD=0 -w"
  lib_rule icuuc "$icu_flags" $(sed "s|^|$icu/common/|" "$icu/common/sources.txt")
  lib_rule icudata "$icu_flags" "$icu/stubdata/stubdata.cpp"
} >"$ninja_file"
log "building RE2, protobuf-lite and ICU for $arch"
mkdir -p "$objs"
ninja -C "$work" -f "$ninja_file" -j "$jobs" >"$work/ninja.log" 2>&1 ||
  { tail -50 "$work/ninja.log" >&2; exit 1; }

# --- OpenSSL ------------------------------------------------------------
# Zig has no CommonCrypto headers, so CommonCrypto's random source is
# switched off, on a Mac as well to keep one build. OpenSSL then looks
# getentropy up at run time through its DSO layer on anything that is not
# ELF, and with no-dso finds nothing: the programs seed from /dev/urandom.
#
# The prefix OpenSSL is configured with is compiled in (its module and
# engine directories), so it is a fixed path rather than the cache's; with
# no-module, no-engine and no-dso nothing is ever loaded from it. The
# install goes to a staging directory and from there into the prefix. The
# build date it records is the epoch's, not the day's.
log "building OpenSSL for $arch"
ossl=$work/openssl
ossl_prefix=/opt/vorn/openssl
export SOURCE_DATE_EPOCH=0
(cd "$ossl" &&
  ./Configure "$ossl_target" no-shared no-module no-engine no-dso no-tests \
    -DOPENSSL_NO_APPLE_CRYPTO_RANDOM -g0 \
    --prefix="$ossl_prefix" --libdir=lib --openssldir=/private/etc/ssl \
    CC="$cc" AR="$ar" RANLIB="$work/bin/ranlib" \
    >"$work/openssl.log" 2>&1 &&
  make -j "$jobs" build_libs >>"$work/openssl.log" 2>&1) ||
  { tail -50 "$work/openssl.log" >&2; exit 1; }

# --- protoc of the same version for the Mac's own build -----------------
# On Linux Debian's protoc is this version already (scripts/setup.sh).
if [[ $host == Darwin ]]; then
  log "building protoc"
  cmake -S "$pb" -B "$work/protoc" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -DCMAKE_OSX_DEPLOYMENT_TARGET="$min_os" >"$work/protoc.log" 2>&1 &&
    cmake --build "$work/protoc" --target protoc -j "$jobs" >>"$work/protoc.log" 2>&1 ||
    { tail -50 "$work/protoc.log" >&2; exit 1; }
fi

# --- install ------------------------------------------------------------
rm -rf "$prefix"
mkdir -p "$prefix/lib" "$prefix/include/re2" "$prefix/include/unicode" "$prefix/bin"
(cd "$ossl" && make install_dev DESTDIR="$work/stage" >>"$work/openssl.log" 2>&1) ||
  { tail -20 "$work/openssl.log" >&2; exit 1; }
cp "$work/stage$ossl_prefix"/lib/*.a "$prefix/lib/"
cp -R "$work/stage$ossl_prefix/include/openssl" "$prefix/include/"
cp "$work"/lib/*.a "$prefix/lib/"
cp "$re2"/re2/{re2,set,stringpiece,filtered_re2}.h "$prefix/include/re2/"
cp "$icu"/common/unicode/*.h "$prefix/include/unicode/"
(cd "$pb/src" && find google \( -name '*.h' -o -name '*.inc' \) -print | tar -cf - -T -) |
  (cd "$prefix/include" && tar -xf -)
if [[ $host == Darwin ]]; then
  cp "$work/protoc/protoc" "$prefix/bin/protoc"
fi
awk '!/^#/ && NF {print $1, $2}' "$here/versions.txt" >"$prefix/versions"
touch "$prefix/.complete"
rm -rf "$work"
trap - ERR
cache_unlock_all
log "built in $prefix"
echo "$prefix"
