#!/usr/bin/env bash
# Hostile inputs against the release geodat and burrowd: rule-data files
# that claim lengths a damaged or hand-made file can claim (sparse files make
# them free to store), an entry of millions of networks, a name line of
# hundreds of MiB, endless standard input, input that needs more memory than
# the cap (an entry of 26 million records, a source line of 2 GiB), and an
# enrolment record far larger than any uid. Each case runs once under a 1 GiB address-space cap
# (ulimit -v) and /usr/bin/time -v; the table gives wall time, peak RSS,
# exit status (128 + N for signal N), the bytes on standard error and the
# start of standard output (or the temporary files left behind) beside the
# answer the case expects.
#
#   bash bench/hostile_tools.sh [case ...]    (all cases when none is named)
# BIN (default build/release/bin) holds geodat and burrowd; CAP_KB (default
# 1048576) is the address-space cap in KiB. Runs where the builds and tests
# run (GNU time, coreutils, python3).
cap=${CAP_KB:-1048576}
# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
need_bin geodat burrowd

python3 - "$tmp" <<'PY'
import os, sys
out = sys.argv[1]

sys.path.insert(0, "bench")
from wire import field, sparse, varint, vfield

GiB = 1 << 30

def code(c):
    return field(1, c)

# A site entry whose one domain record holds a value of n zero bytes.
def site_record(path, n):
    rec_head = vfield(1, 2) + varint(2 << 3 | 2) + varint(n)
    dom = varint(2 << 3 | 2) + varint(len(rec_head) + n) + rec_head
    body = code(b"CN") + dom
    sparse(path, b"\x0a" + varint(len(body) + n) + body, n)

# An IP entry whose one network has an address of n zero bytes.
def ip_record(path, n):
    ip_head = varint(1 << 3 | 2) + varint(n)
    after = vfield(2, 8)
    net_len = len(ip_head) + n + len(after)
    body_head = code(b"CN") + varint(2 << 3 | 2) + varint(net_len) + ip_head
    sparse(path, b"\x0a" + varint(len(body_head) + n + len(after)) + body_head,
           n, after)

# A first entry that claims 100 GiB (and has them, as holes), then CN.
def entry_100g(path):
    small = field(1, code(b"CN") + field(2, vfield(1, 2) + field(2, b"example.com")))
    L = 100 * GiB
    big = code(b"BIG")
    sparse(path, b"\x0a" + varint(L) + big, L - len(big), small)

# One entry of n /32 networks.
def ip_many(path, n):
    with open(path, "wb") as f:
        nets = bytearray()
        for i in range(n):
            a = (0x0B000000 + i * 7).to_bytes(4, "big")
            nets += field(2, field(1, a) + vfield(2, 32))
        body = code(b"CN") + bytes(nets)
        f.write(b"\x0a" + varint(len(body)) + body)

def small_site(path):
    body = code(b"CN") + field(2, vfield(1, 2) + field(2, b"example.com"))
    with open(path, "wb") as f:
        f.write(b"\x0a" + varint(len(body)) + body)

def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

site_record(os.path.join(out, "site-record-2g.dat"), 2 * GiB)
ip_record(os.path.join(out, "ip-record-2g.dat"), 2 * GiB)
entry_100g(os.path.join(out, "entry-100g.dat"))
ip_many(os.path.join(out, "ip-3m.dat"), 3000000)
small_site(os.path.join(out, "small.dat"))
put("names.txt", b"www.example.com\nexample.org\n")
put("addrs.txt", b"11.0.0.7\n11.0.0.8\n11.20.0.2\n1.2.3.4\n")
# A name line of 300 MiB, then a name.
with open(os.path.join(out, "line-300m.txt"), "wb") as f:
    chunk = b"a" * (1 << 20)
    for _ in range(300):
        f.write(chunk)
    f.write(b"\nwww.example.com\n")
# A site entry of 250 MiB made of 26 million records of 9 bytes: within
# the engine's limit, but decoded whole it needs more than the cap.
rec = b"\x12\x07\x08\x02\x12\x03a.b"
n = (250 << 20) // len(rec)
body = code(b"CN") + rec * n
put("records-250m.dat", b"\x0a" + varint(len(body)) + body)
# A source line of 2 GiB (holes) for geodat site.
sparse(os.path.join(out, "line-2g.txt"), b"", 2 * GiB)
# Standard input of 3 GiB (holes) for lint -.
sparse(os.path.join(out, "stdin-3g"), b"", 3 * GiB)
# An enrolment record of 1 GiB: "501" and holes.
root = os.path.join(out, "root")
d = os.path.join(root, "Library/PrivilegedHelperTools/app.halden.control")
os.makedirs(d)
os.chmod(d, 0o755)
sparse(os.path.join(d, "authorized-uid"), b"501", GiB - 3)
os.makedirs(os.path.join(root, "dev"))
open(os.path.join(root, "dev/console"), "w").close()
os.makedirs(os.path.join(root, "var/run"))
PY

declare -A cmd=(
  [lint-site-record-2gib]="geodat lint $tmp/site-record-2g.dat"
  [match-site-record-2gib]="geodat match $tmp/site-record-2g.dat CN <$tmp/names.txt"
  [lint-ip-record-2gib]="geodat lint $tmp/ip-record-2g.dat"
  [lint-entry-100gib]="geodat lint $tmp/entry-100g.dat"
  [match-entry-100gib]="geodat match $tmp/entry-100g.dat CN <$tmp/names.txt"
  [match-ip-3m]="geodat match --ip $tmp/ip-3m.dat CN <$tmp/addrs.txt"
  [match-line-300mib]="geodat match $tmp/small.dat CN <$tmp/line-300m.txt"
  [lint-stdin-3gib]="geodat lint - <$tmp/stdin-3g"
  [match-records-250mib]="geodat match $tmp/records-250m.dat CN <$tmp/names.txt"
  [site-line-2gib]="geodat site $tmp/line-2g.txt $tmp/t/out.dat"
  [burrowd-record-1gib]="burrowd --launchd"
)
declare -A want=(
  [lint-site-record-2gib]="status 1 (entry too large)"
  [match-site-record-2gib]="status 2 (entry too large)"
  [lint-ip-record-2gib]="status 1 (entry too large)"
  [lint-entry-100gib]="status 1 (entry too large), CN linted"
  [match-entry-100gib]="www.example.com domain:example.com"
  [match-ip-3m]="11.0.0.7/32, -, 11.20.0.2/32, - (<= 256 MiB)"
  [match-line-300mib]="!invalid, then www.example.com"
  [lint-stdin-3gib]="status 2 (input too large), no file left"
  [match-records-250mib]="status 2 (out of memory) or the answer"
  [site-line-2gib]="status 2 (out of memory)"
  [lint-stdin-sigterm]="killed, no file left"
  [lint-stdin-sigkill]="killed, no file left"
  [burrowd-record-1gib]="ERROR: unauthorized VPN client"
)
order=(lint-site-record-2gib match-site-record-2gib lint-ip-record-2gib
       lint-entry-100gib match-entry-100gib match-ip-3m match-line-300mib
       lint-stdin-3gib lint-stdin-sigterm lint-stdin-sigkill match-records-250mib
       site-line-2gib burrowd-record-1gib)
if (($# > 0)); then order=("$@"); fi

# The temporary files a run leaves behind, where geodat would make them.
left() { find "$tmp/t" -mindepth 1 | wc -l; }

printf '%-22s %8s %9s %6s %6s  %-34s %s\n' case "time(s)" "RSS(MB)" status stderr stdout want
for c in "${order[@]}"; do
  rm -rf "$tmp/t" && mkdir "$tmp/t"
  : >"$tmp/$c.out"
  : >"$tmp/$c.err"
  set +e
  case $c in
    lint-stdin-sigterm|lint-stdin-sigkill)
      sig=${c##*-sig}
      ( ulimit -v "$cap"
        TMPDIR=$tmp/t exec /usr/bin/time -v -o "$tmp/$c.time" "$bin/geodat" lint - \
          < <(head -c 1000 /dev/zero; sleep 5) >"$tmp/$c.out" 2>"$tmp/$c.err" ) &
      job=$!
      sleep 0.5
      # The geodat below time, not time itself, while it waits for input.
      kill -s "${sig^^}" "$(pgrep -P $job -x geodat)"
      wait $job
      ;;
    burrowd-record-1gib)
      ( ulimit -v "$cap"
        BURROWD_SIM_ROOT=$tmp/root python3 -c '
import os, socket, subprocess, sys
a, b = socket.socketpair()
p = subprocess.Popen(sys.argv[1:], stdin=b)
b.close()
a.shutdown(socket.SHUT_WR)
data = b""
while True:
    got = a.recv(4096)
    if not got:
        break
    data += got
sys.stdout.buffer.write(data)
sys.exit(p.wait())' /usr/bin/time -v -o "$tmp/$c.time" "$bin/burrowd" --launchd \
          >"$tmp/$c.out" 2>"$tmp/$c.err" )
      ;;
    *)
      ( ulimit -v "$cap"
        cd "$bin"
        TMPDIR=$tmp/t eval "exec /usr/bin/time -v -o $tmp/$c.time ./${cmd[$c]}" \
          >"$tmp/$c.out" 2>"$tmp/$c.err" )
      ;;
  esac
  set -e
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, t, ":"); s = 0;
                     for (i = 1; i <= n; i++) s = s * 60 + t[i]; printf "%.2f", s }' "$tmp/$c.time")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$tmp/$c.time")
  st=$(awk -F': ' '/Exit status/ {print $2}' "$tmp/$c.time")
  if grep -q 'Command terminated by signal' "$tmp/$c.time"; then
    st=$((128 + $(sed -n 's/.*Command terminated by signal \([0-9]*\).*/\1/p' "$tmp/$c.time")))
  fi
  out=$(head -c 34 "$tmp/$c.out" | tr '\n\t' '| ')
  [[ $c == lint-stdin-* ]] && out="left: $(left) files"
  printf '%-22s %8s %9s %6s %6s  %-34s %s\n' "$c" "$wall" "$rss" "$st" \
    "$(stat -c %s "$tmp/$c.err")" "${out:-(none)}" "${want[$c]}"
done
