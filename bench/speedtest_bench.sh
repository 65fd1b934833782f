#!/usr/bin/env bash
# Download throughput of the speed test's measurement against curl, through
# the same SOCKS5 proxy (microsocks) to the same HTTPS server (nginx), both in
# a private network and mount namespace made here (needs root). curl runs
# three parallel transfers of the same 1 MiB endpoint; the speed test runs
# its three-worker download phase. Prints both figures, the ratio and the CPU
# seconds per GiB moved.
#
#   bash bench/speedtest_bench.sh [build dir]    (default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [[ ${1:-} != --inside ]]; then
  build=${1:-$root/build/bench}
  if [[ $(id -u) -ne 0 ]]; then
    echo "speedtest_bench: needs root for a private namespace" >&2
    exit 1
  fi
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVORN_BENCH=ON >/dev/null
  cmake --build "$build" --target speedtest_bench >/dev/null
  exec unshare -n -m bash "$0" --inside "$build"
fi

build=$2
mount --make-rprivate /
dir=$(mktemp -d /tmp/speedtest-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

host=fra.speedtest.clouvider.net
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$dir/hosts"
mount --bind "$dir/hosts" /etc/hosts
ip link set lo up

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 -subj "/CN=Bench Root" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$dir/key.pem" -out "$dir/leaf.csr" -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$dir/ext"
openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 2 -extfile "$dir/ext" -out "$dir/cert.pem" 2>/dev/null
head -c 1048576 /dev/urandom >"$dir/garbage.bin"
# nginx workers run unprivileged and must read the body file.
chmod 755 "$dir"
chmod 644 "$dir/garbage.bin"

cat >"$dir/nginx.conf" <<CONF
daemon off; worker_processes 2;
pid $dir/nginx.pid; error_log $dir/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi; uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate $dir/cert.pem; ssl_certificate_key $dir/key.pem;
    keepalive_requests 100000;
    location = /backend/empty.php { return 200; }
    location = /backend/garbage.php {
      default_type application/octet-stream;
      alias $dir/garbage.bin;
    }
  }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir" &
pids+=($!)
microsocks -i 127.0.0.1 -p 1080 >/dev/null 2>&1 &
pids+=($!)
for port in 443 1080; do
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.05
  done
done

# Baseline: curl, three parallel transfers of the same endpoint.
n=${SPEEDTEST_BENCH_TRANSFERS:-1200}
url="https://$host/backend/garbage.php?ckSize=1"
: >"$dir/curl.cfg"
for _ in $(seq "$n"); do
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$dir/curl.cfg"
done
TIMEFORMAT='%R %U %S'
t=$({ time curl -sS --fail --parallel --parallel-max 3 \
  --socks5-hostname 127.0.0.1:1080 --cacert "$dir/ca.pem" \
  -K "$dir/curl.cfg" >/dev/null 2>"$dir/curl.err"; } 2>&1 | tail -1) || { echo "curl failed: $(head -3 "$dir/curl.err")" >&2; exit 1; }
read -r real user sys <<<"$t"
curl_mbps=$(awk -v n="$n" -v r="$real" 'BEGIN { printf "%.1f", n * 1048576 * 8 / r / 1e6 }')
curl_cpu=$(awk -v n="$n" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", (u + s) / (n / 1024) }')

out=$(SPEEDTEST_BENCH_SOCKS=127.0.0.1:1080 SPEEDTEST_BENCH_CA="$dir/ca.pem" \
  "$build/bin/speedtest_bench" 2>&1 >/dev/null | grep '^measure_mbps' | tail -1)
read -r _ ours_mbps _ ours_cpu <<<"$out"

echo "curl (3 parallel, $n MiB):   $curl_mbps Mbit/s   $curl_cpu CPU s/GiB"
echo "speedtest measure (3 s):     $ours_mbps Mbit/s   $ours_cpu CPU s/GiB"
awk -v a="$ours_mbps" -v b="$curl_mbps" 'BEGIN { printf "throughput ratio (measure / curl): %.2f\n", a / b }'
