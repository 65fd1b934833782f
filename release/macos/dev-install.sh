#!/bin/bash
# Installs the release on a development Mac the way the integration guide
# (docs/integration.md) describes an installer doing it, so that the guide
# can be followed by running it. Run as root (sudo), from the unpacked
# release (vorn-tools-VERSION-macos/) or with VORN_RELEASE naming it.
#
#   dev-install.sh install     the helper and its launchd job, the enrolment
#                              record for the user at the console, the other
#                              programs in /usr/local/bin, the man pages,
#                              rule-data files given in VORN_RULE_DATA (a
#                              directory holding geosite.dat and geoip.dat);
#                              then starts the job
#   dev-install.sh start       loads the job: launchd listens on the socket
#   dev-install.sh stop        unloads it (an open tunnel is torn down)
#   dev-install.sh enrol       writes the record again, for whoever is at the
#                              console now (after the enrolled user changed)
#   dev-install.sh status      what launchd knows of the job, and the record
#   dev-install.sh uninstall   stops the job and removes what install placed
#
# Not for shipping: an app registers the helper itself (SMAppService) and
# its installer writes the record; both are in the guide. Written for the
# bash 3.2 a Mac has.
set -euo pipefail

label=app.halden.burrowd
helper=/Library/PrivilegedHelperTools/$label
job=/Library/LaunchDaemons/$label.plist
record_dir=/Library/PrivilegedHelperTools/app.halden.control
record=$record_dir/authorized-uid
socket=/var/run/$label.socket
bin_dir=/usr/local/bin
man_dir=/usr/local/share/man
data_dir=/usr/local/share/vorn
programs="wayvane tachyprobe geodat"
release=${VORN_RELEASE:-$(cd "$(dirname "$0")/.." && pwd)}

die() { echo "dev-install: $*" >&2; exit 1; }

preflight() {
  [[ $(uname -s) == Darwin ]] || die "this installs on macOS only"
  [[ $(id -u) -eq 0 ]] || die "run it as root (sudo $0 $*)"
}

# The record holds the decimal uid of the one user allowed to drive the
# helper. burrowd believes it only when the file and its directory belong to
# root and no one else may write them; it is replaced whole, by a rename
# inside its directory, so the helper never reads half of it.
enrol() {
  local uid tmp
  uid=$(stat -f %u /dev/console)
  if ((uid < 500)); then
    die "no user at the console (it belongs to uid $uid): log in first"
  fi
  install -d -o root -g wheel -m 0755 "$record_dir"
  tmp=$(mktemp "$record_dir/.authorized-uid.XXXXXX")
  printf '%s\n' "$uid" >"$tmp"
  chown root:wheel "$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$record"
  echo "dev-install: enrolled uid $uid ($(id -un "$uid" 2>/dev/null || echo unknown)) in $record"
}

loaded() { launchctl print "system/$label" >/dev/null 2>&1; }

start() {
  if loaded; then
    echo "dev-install: $label is loaded"
  else
    launchctl bootstrap system "$job"
    echo "dev-install: $label is loaded; launchd listens on $socket"
  fi
}

stop() {
  if loaded; then launchctl bootout "system/$label"; fi
  echo "dev-install: $label is not loaded"
}

install_all() {
  local p
  [[ -x $release/bin/burrowd ]] || die "no release at $release (set VORN_RELEASE)"
  (cd "$release" && shasum -a 256 -s -c SHA256SUMS) ||
    die "$release: files do not match SHA256SUMS"
  stop >/dev/null
  install -o root -g wheel -m 0755 "$release/bin/burrowd" "$helper"
  install -o root -g wheel -m 0644 "$release/launchd/system/$label.plist" "$job"
  enrol
  install -d -m 0755 "$bin_dir" "$man_dir/man1" "$man_dir/man8"
  for p in $programs; do install -m 0755 "$release/bin/$p" "$bin_dir/$p"; done
  install -m 0644 "$release"/man/man1/*.1 "$man_dir/man1/"
  install -m 0644 "$release"/man/man8/*.8 "$man_dir/man8/"
  if [[ -n ${VORN_RULE_DATA:-} ]]; then
    install -d -o root -g wheel -m 0755 "$data_dir"
    for p in geosite.dat geoip.dat; do
      install -o root -g wheel -m 0644 "$VORN_RULE_DATA/$p" "$data_dir/$p"
    done
  fi
  start
}

status() {
  if loaded; then launchctl print "system/$label" | sed -n '1,25p'; else echo "$label: not loaded"; fi
  if [[ -f $record ]]; then
    ls -l "$record"
    echo "enrolled uid: $(tr -d ' \t\r\n' <"$record")"
  else
    echo "no enrolment record at $record"
  fi
}

uninstall() {
  local p
  stop
  rm -f "$job" "$helper"
  rm -rf "$record_dir"
  for p in $programs; do rm -f "$bin_dir/$p"; done
  rm -f "$man_dir"/man1/{wayvane,tachyprobe,geodat}.1 "$man_dir/man8/burrowd.8"
  echo "dev-install: removed (rule data in $data_dir, if any, is left)"
}

cmd=${1:-}
case $cmd in
  install) preflight "$@"; install_all ;;
  start) preflight "$@"; start ;;
  stop) preflight "$@"; stop ;;
  enrol) preflight "$@"; enrol ;;
  status) status ;;
  uninstall) preflight "$@"; uninstall ;;
  *) sed -n '2,/^set -euo/{/^set/d;s/^# \{0,1\}//;p;}' "$0" >&2; exit 2 ;;
esac
