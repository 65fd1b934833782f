#!/usr/bin/env bash
# Starts the shipped programs on the machine at hand and checks what they
# answer: wayvane on the demo rule data (a verdict for each kind of rule, text
# and diagnostic mode, a failing query), geodat's commands on the examples,
# tachyprobe's failures within their bounds and, on a Mac, burrowd end to end
# on a real utun interface.
#
#   bash scripts/smoke.sh [BIN]      (make smoke; BIN defaults to
#                                     build/macos/bin on a Mac, else
#                                     build/release/bin)
#
# burrowd's part runs on macOS only, as root through `sudo -n`: it writes the
# enrolment record for the user running this script, builds two tunnels and
# removes what it added. It is skipped, with a line that says why, when the
# console does not belong to that user (nobody logged in), and when
# SMOKE_BURROWD=0. Written for the bash every Mac has (3.2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $(uname -s) == Darwin ]]; then
  bin=${1:-$root/build/macos/bin}
else
  bin=${1:-$root/build/release/bin}
fi
bin=$(cd "$bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-smoke.XXXXXX")
cleanups=()
cleanup() {
  local i
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[$i]}" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "smoke: ok: $*"; }
fail() {
  echo "smoke: FAILED: $*" >&2
  failures=$((failures + 1))
}
# expect NAME WANT GOT
expect() {
  if [[ $3 == "$2" ]]; then pass "$1"; else fail "$1: wanted '$2', got '$3'"; fi
}

for p in wayvane geodat tachyprobe burrowd; do
  [[ -x $bin/$p ]] || { echo "smoke: no program $bin/$p" >&2; exit 1; }
done
echo "smoke: programs in $bin on $(uname -s) $(uname -m)"

# --- geodat ----------------------------------------------------------------

assets=$work/assets
mkdir -p "$assets"
out=$("$bin/geodat" site "$root/examples/geosite.txt" "$assets/geosite.dat" 2>&1) &&
  pass "geodat site" || fail "geodat site: $out"
out=$("$bin/geodat" ip "$root/examples/geoip.txt" "$assets/geoip.dat" 2>&1) &&
  pass "geodat ip" || fail "geodat ip: $out"
codes=$("$bin/geodat" list "$assets/geosite.dat" | cut -f1 | tr '\n' ' ')
expect "geodat list" "CN ADS PRIVATE " "$codes"
dump=$("$bin/geodat" dump site "$assets/geosite.dat" ADS | sed -n 2p)
expect "geodat dump site" "domain:doubleclick.example" "$dump"
dump=$("$bin/geodat" dump ip "$assets/geoip.dat" PRIVATE | sed -n 2p)
expect "geodat dump ip" "10.0.0.0/8" "$dump"
match=$(printf 'baidu.com\nexample.org\n' | "$bin/geodat" match "$assets/geosite.dat" cn | tr '\t\n' ' |')
expect "geodat match" "baidu.com keyword:baidu|example.org -|" "$match"
match=$(printf '10.1.2.3\n' | "$bin/geodat" match --ip "$assets/geoip.dat" private | cut -f1,2 | tr '\t' ' ')
expect "geodat match --ip" "10.1.2.3 10.0.0.0/8" "$match"
if "$bin/geodat" lint "$assets/geosite.dat" >"$work/lint" 2>&1; then
  pass "geodat lint"
else
  status=$?
  # Findings are not a failure of the tool: 1 with a report is an answer.
  if [[ $status == 1 && -s $work/lint ]]; then pass "geodat lint (findings)"; else
    fail "geodat lint: status $status: $(cat "$work/lint")"; fi
fi

# --- wayvane ---------------------------------------------------------------

export VORN_LOCATION_ASSET=$assets
# query LIST ENTRY ADDRESS [MODE ANSWER]: the answer to a two-rule query whose
# first rule holds ENTRY in its Domain or IP list.
query() {
  local mode=${4:-} answer=${5:-}
  printf '{"Mode":"%s","Answer":"%s","Address":"%s","Network":"tcp","Port":443,"Rules":[{"Type":"field","%s":["%s"],"OutboundTag":"direct"},{"Type":"field","OutboundTag":"vpn"}]}' \
    "$mode" "$answer" "$3" "$1" "$2" | "$bin/wayvane"
}
hit="Direct · #1 (domain/geosite)"
iphit="Direct · #1 (IP/CIDR)"
miss="Proxy · #2 (fallback)"
# list|entry|address|verdict
while IFS='|' read -r list entry address want; do
  [[ -z $list ]] && continue
  got=$(query "$list" "$entry" "$address" 2>&1) || got="status $?: $got"
  expect "wayvane $entry $address" "$want" "$got"
done <<CASES
Domain|domain:example.cn|shop.example.cn|$hit
Domain|domain:example.cn|notexample.cn|$miss
Domain|full:www.example.com.cn|www.example.com.cn|$hit
Domain|regexp:^shop[0-9]*\\\\.example\\\\.net$|shop7.example.net|$hit
Domain|keyword:baidu|map.baidu.com|$hit
Domain|baidu|map.baidu.com|$hit
Domain|dotless:intra|myintranet|$hit
Domain|geosite:cn|shop.example.cn|$hit
Domain|geosite:cn@ads|ads.example.cn|$hit
Domain|geosite:cn@ads|shop.example.cn|$miss
Domain|ext:geosite.dat:ads|doubleclick.example|$hit
IP|10.0.0.0/8|10.1.2.3|$iphit
IP|10.0.0.0/8|11.1.2.3|$miss
IP|2001:db8::/32|2001:db8::1|$iphit
IP|!10.0.0.0/8|8.8.8.8|$iphit
IP|geoip:private|192.168.1.1|$iphit
IP|geoip:!cn|8.8.8.8|$iphit
CASES
got=$(query Domain geosite:cn shop.example.cn diagnostic 1.2.3.4 2>&1) || got="status $?: $got"
expect "wayvane diagnostic" '{"action":"Direct","rule":1,"reason":"domain/geosite","needsIP":false}' "$got"
got=$(query IP geoip:private www.example.org diagnostic 192.168.1.1 2>&1) || got="status $?: $got"
expect "wayvane diagnostic IP" '{"action":"Direct","rule":1,"reason":"IP/CIDR","needsIP":false}' "$got"
status=0
got=$(printf '{"Address":"example.com","Bogus":1}' | "$bin/wayvane" 2>&1) || status=$?
expect "wayvane failing query" "status 1, ''" "status $status, '$got'"
status=0
got=$(query Domain geosite:nosuch example.com 2>&1) || status=$?
expect "wayvane unknown code" "status 1, ''" "status $status, '$got'"

# --- tachyprobe ------------------------------------------------------------

# probe BOUND ARGS...: runs tachyprobe; its status, its error events and
# whether it ended within BOUND seconds.
probe() {
  local bound=$1 start status=0 events errors
  shift
  start=$SECONDS
  events=$("$bin/tachyprobe" "$@" 2>"$work/probe.err") || status=$?
  errors=$(printf '%s\n' "$events" | grep -c '"stage":"error"' || true)
  local late=""
  ((SECONDS - start <= bound)) || late=", late ($((SECONDS - start)) s)"
  echo "status $status, $errors error event, last $(printf '%s\n' "$events" | tail -1), stderr '$(cat "$work/probe.err")'$late"
}
want='status 1, 1 error event, last {"stage":"error"}, stderr '"''"
expect "tachyprobe bad command line" "$want" "$(probe 2 --socks 127.0.0.1:1080)"
expect "tachyprobe unknown backend" "$want" "$(probe 2 --socks 127.0.0.1:1080 --host example.com)"
# A port nobody listens on: the run still ends with one error event.
expect "tachyprobe unreachable proxy" "$want" \
  "$(probe 16 --socks 127.0.0.1:9 --host fra.speedtest.clouvider.net)"

# --- burrowd ---------------------------------------------------------------

burrowd_part() {
  if [[ $(uname -s) != Darwin ]]; then
    echo "smoke: burrowd's tunnel needs macOS; skipped on $(uname -s)"
    return 0
  fi
  if [[ ${SMOKE_BURROWD:-1} == 0 ]]; then
    echo "smoke: burrowd's tunnel skipped (SMOKE_BURROWD=0)"
    return 0
  fi
  local uid console
  uid=$(id -u)
  console=$(stat -f %u /dev/console)
  if [[ $console != "$uid" ]]; then
    echo "smoke: the console belongs to uid $console, not to this user ($uid):" \
      "nobody is logged in, so burrowd's tunnel part is skipped"
    return 0
  fi
  if ! sudo -n true 2>/dev/null; then
    fail "burrowd: sudo -n does not work for this user"
    return 0
  fi
  local dir=/Library/PrivilegedHelperTools/app.halden.control
  local record=$dir/authorized-uid
  local saved=$work/authorized-uid.saved
  if sudo test -e "$record"; then
    sudo cp -p "$record" "$saved"
    cleanups+=("sudo cp -p '$saved' '$record'")
  else
    cleanups+=("sudo rm -f '$record'")
  fi
  sudo mkdir -p "$dir"
  sudo chown root:wheel "$dir"
  sudo chmod 755 "$dir"
  echo "$uid" | sudo tee "$record" >/dev/null
  sudo chown root:wheel "$record"
  sudo chmod 644 "$record"

  # Documentation ranges only, and 8000::/1 for the IPv6 alias, so that the
  # runner's own traffic keeps its routes.
  if out=$(python3 "$work/client.py" "$bin/burrowd" \
    '["192.0.2.0/24","198.51.100.0/24","8000::/1"]' ready 2>&1); then
    pass "burrowd tunnel up, checked and gone: $out"
  else
    fail "burrowd tunnel: $out"
  fi

  # A route another interface already holds: route exits 0 and says
  # "File exists"; burrowd must refuse the tunnel.
  sudo route -n add -net 203.0.113.0/24 -interface lo0 >/dev/null
  cleanups+=("sudo route -n delete -net 203.0.113.0/24 -interface lo0 >/dev/null 2>&1")
  if out=$(python3 "$work/client.py" "$bin/burrowd" '["203.0.113.0/24"]' refused 2>&1); then
    pass "burrowd refuses a route already held: $out"
  else
    fail "burrowd refused route: $out"
  fi
}

cat >"$work/client.py" <<'PY'
# The client's side of burrowd's protocol, the way the application speaks it:
# burrowd started with one end of a connected Unix socket on 0, 1 and 2, as
# launchd starts it; then the route line, the descriptor, CORE, READY.
# Usage: client.py BURROWD ROUTES ready|refused
import json, os, re, socket, subprocess, sys, time

burrowd, routes, want = sys.argv[1], sys.argv[2], sys.argv[3]
mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
helper = subprocess.Popen(["sudo", "-n", burrowd, "--launchd"],
                          stdin=theirs, stdout=theirs, stderr=theirs)
theirs.close()
mine.settimeout(60)
reader = mine.makefile("rb")

def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout

def tunnel():
    names = re.findall(r"^(utun\d+):", run("ifconfig"), re.M)
    for name in names:
        if "inet 198.18.0.1 --> 198.18.0.2" in run("ifconfig", name):
            return name
    return None

def key(ifname):
    out = subprocess.run(["scutil"], input="show State:/Network/Service/Halden-%s/DNS\n" % ifname,
                         capture_output=True, text=True).stdout
    return "198.18.0.2" in out

def routed(ifname):
    v4 = run("netstat", "-rn", "-f", "inet")
    v6 = run("netstat", "-rn", "-f", "inet6")
    found = []
    for prefix in json.loads(routes):
        table = v6 if ":" in prefix else v4
        net, bits = prefix.split("/")
        if ":" not in net:
            # netstat drops trailing zero bytes: 192.0.2/24.
            parts = net.split(".")
            while len(parts) > 1 and parts[-1] == "0":
                parts.pop()
            net = ".".join(parts)
        if re.search(r"^%s/%s\s.*\b%s\b" % (re.escape(net), bits, ifname), table, re.M):
            found.append(prefix)
    return found

def die(text):
    print(text)
    try:
        mine.close()
    finally:
        helper.wait(timeout=30)
    sys.exit(1)

mine.sendall(routes.encode() + b"\n")
msg, fds, _, _ = socket.recv_fds(mine, 1, 1)
if msg != b"\x01" or len(fds) != 1:
    die("no descriptor: %r %r then %r" % (msg, fds, reader.read()))
utun = fds[0]
mine.sendall(b"CORE\n")
line = reader.readline().decode(errors="replace")
if want == "refused":
    rest = reader.read().decode(errors="replace")
    os.close(utun)
    helper.wait(timeout=30)
    if not re.fullmatch(r"ERROR: route 203\.0\.113\.0/24: (route: writing to routing socket: File exists )?add net 203\.0\.113\.0(/24)?: gateway utun\d+: File exists\n", line) or rest:
        print("wanted the route error and nothing else, got %r then %r" % (line, rest))
        sys.exit(1)
    print(line.strip())
    sys.exit(0)
if line != "READY\n":
    die("wanted READY, got %r then %r" % (line, reader.read()))
ifname = tunnel()
problems = []
if ifname is None:
    problems.append("no utun with 198.18.0.1")
else:
    if "fd3a:94c2::1" not in run("ifconfig", ifname):
        problems.append("no IPv6 alias on " + ifname)
    missing = set(json.loads(routes)) - set(routed(ifname))
    if missing:
        problems.append("routes missing: %s" % sorted(missing))
    if not key(ifname):
        problems.append("no DNS key for " + ifname)
os.close(utun)
reader.close()
mine.close()
status = helper.wait(timeout=30)
if status != 0:
    problems.append("burrowd exited with %d" % status)
if ifname is not None:
    time.sleep(1)
    if tunnel() == ifname:
        problems.append(ifname + " still up after the close")
    if routed(ifname):
        problems.append("routes left: %s" % routed(ifname))
    if key(ifname):
        problems.append("DNS key left for " + ifname)
if problems:
    print("; ".join(problems))
    sys.exit(1)
print(ifname)
PY

burrowd_part

if ((failures > 0)); then
  echo "smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "smoke: all checks passed"
