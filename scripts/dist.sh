#!/usr/bin/env bash
# Packs the release from the macOS programs make macos built: the archive
# build/dist/vorn-tools-VERSION-macos.tar.gz and its unpacked tree beside it,
#
#   bin/         wayvane tachyprobe burrowd geodat (universal)
#   launchd/     burrowd's job, as an installer places it (system/) and as
#                the app registers it itself (bundle/)
#   man/         man1/ and man8/
#   schemas/     the JSON schemas of wayvane's query and decision and of
#                tachyprobe's events
#   docs/        the integration guide
#   tools/       the development install script for a Mac
#   SHA256SUMS   of every other file, as shasum -a 256 -c reads it
#
# The archive is made the same way every time: entries in name order,
# owned by root, dated at the epoch, gzip without a name or time, so that
# one commit gives one archive.
#
# Usage: scripts/dist.sh
set -euo pipefail
cd "$(dirname "$0")/.."
src=build/macos
version=$(cat "$src/x86_64/version.txt")
name=vorn-tools-$version-macos
out=build/dist
tree=$out/$name
programs="wayvane tachyprobe burrowd geodat"

for p in $programs; do
  [[ -f $src/bin/$p ]] || { echo "dist: no $src/bin/$p: run make macos" >&2; exit 1; }
  LC_ALL=C grep -aq "@(#)vorn-tools $version" "$src/bin/$p" ||
    { echo "dist: $src/bin/$p does not carry version $version: run make macos" >&2; exit 1; }
done
rm -rf "$out"
mkdir -p "$tree"/{bin,launchd/system,launchd/bundle,man/man1,man/man8,schemas,docs,tools}
for p in $programs; do install -m 0755 "$src/bin/$p" "$tree/bin/$p"; done
install -m 0644 release/launchd/system/app.halden.burrowd.plist "$tree/launchd/system/"
install -m 0644 release/launchd/bundle/app.halden.burrowd.plist "$tree/launchd/bundle/"
install -m 0644 release/man/*.1 "$tree/man/man1/"
install -m 0644 release/man/*.8 "$tree/man/man8/"
install -m 0644 release/schemas/*.schema.json "$tree/schemas/"
install -m 0644 docs/integration.md "$tree/docs/"
install -m 0755 release/macos/dev-install.sh "$tree/tools/"

(cd "$tree" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
  while read -r f; do
    if command -v sha256sum >/dev/null; then sha256sum "$f"; else shasum -a 256 "$f"; fi
  done) >"$tree/SHA256SUMS"

python3 - "$out" "$name" <<'PY'
import gzip, os, sys, tarfile
out, name = sys.argv[1], sys.argv[2]
root = os.path.join(out, name)
paths = []
for d, dirs, files in os.walk(root):
    dirs.sort()
    for n in dirs + files:
        paths.append(os.path.join(d, n))
paths.sort(key=lambda p: os.path.relpath(p, out).encode())
def tidy(info):
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    info.mtime = 0
    info.mode = 0o755 if info.isdir() or info.mode & 0o100 else 0o644
    return info
with open(os.path.join(out, name + ".tar.gz"), "wb") as raw:
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
            tar.add(root, arcname=name, recursive=False, filter=tidy)
            for p in paths:
                tar.add(p, arcname=os.path.relpath(p, out), recursive=False, filter=tidy)
PY
(cd "$tree" && if command -v sha256sum >/dev/null; then sha256sum --quiet -c SHA256SUMS
  else shasum -a 256 -s -c SHA256SUMS; fi)
echo "dist: $out/$name.tar.gz ($(wc -c <"$out/$name.tar.gz") bytes), unpacked in $tree"
sed 's/^/dist:   /' "$tree/SHA256SUMS" | grep ' bin/'
