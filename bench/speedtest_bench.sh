#!/usr/bin/env bash
# Download throughput of the speed test's measurement against curl, through
# the same SOCKS5 proxy (microsocks) to the same HTTPS server (nginx), both in
# a private network and mount namespace made here (needs root). curl runs
# three parallel transfers of the same 1 MiB endpoint; the speed test runs
# its three-worker download phase. Prints both figures, the ratio and the CPU
# seconds per GiB moved.
#
#   bash bench/speedtest_bench.sh [build dir]    (default build/bench)
if [[ ${1:-} != --inside ]]; then
  # A build directory the caller names is taken from where it was named.
  build=$(realpath -m -- "${1:-$(dirname "$0")/../build/bench}")
  if [[ $(id -u) -ne 0 ]]; then
    echo "speedtest_bench: needs root for a private namespace" >&2
    exit 1
  fi
  # shellcheck source=bench/preamble.sh
  source "$(dirname "$0")/preamble.sh"
  release_build "$build" speedtest_bench -- -DVORN_BENCH=ON
  unshare -n -m bash bench/speedtest_bench.sh --inside "$build"
  exit
fi

# shellcheck source=bench/preamble.sh
source "$(dirname "$0")/preamble.sh"
build=$2
mount --make-rprivate /

host=fra.speedtest.clouvider.net
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts
ip link set lo up

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" -days 2 -subj "/CN=Bench Root" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout "$tmp/key.pem" -out "$tmp/leaf.csr" -subj "/CN=$host" 2>/dev/null
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$host" >"$tmp/ext"
openssl x509 -req -in "$tmp/leaf.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
  -CAcreateserial -days 2 -extfile "$tmp/ext" -out "$tmp/cert.pem" 2>/dev/null
head -c 1048576 /dev/urandom >"$tmp/garbage.bin"
# nginx workers run unprivileged and must read the body file.
chmod 755 "$tmp"
chmod 644 "$tmp/garbage.bin"

cat >"$tmp/nginx.conf" <<CONF
daemon off; worker_processes 2;
pid $tmp/nginx.pid; error_log $tmp/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi; uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  server {
    listen 127.0.0.1:443 ssl;
    ssl_certificate $tmp/cert.pem; ssl_certificate_key $tmp/key.pem;
    keepalive_requests 100000;
    location = /backend/empty.php { return 200; }
    location = /backend/garbage.php {
      default_type application/octet-stream;
      alias $tmp/garbage.bin;
    }
  }
}
CONF
# The preamble stops the servers at exit.
nginx -c "$tmp/nginx.conf" -p "$tmp" &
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
: >"$tmp/curl.cfg"
for _ in $(seq "$n"); do
  printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >>"$tmp/curl.cfg"
done
TIMEFORMAT='%R %U %S'
t=$({ time curl -sS --fail --parallel --parallel-max 3 \
  --socks5-hostname 127.0.0.1:1080 --cacert "$tmp/ca.pem" \
  -K "$tmp/curl.cfg" >/dev/null 2>"$tmp/curl.err"; } 2>&1 | tail -1) || { echo "curl failed: $(head -3 "$tmp/curl.err")" >&2; exit 1; }
read -r real user sys <<<"$t"
curl_mbps=$(awk -v n="$n" -v r="$real" 'BEGIN { printf "%.1f", n * 1048576 * 8 / r / 1e6 }')
curl_cpu=$(awk -v n="$n" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", (u + s) / (n / 1024) }')

out=$(SPEEDTEST_BENCH_SOCKS=127.0.0.1:1080 SPEEDTEST_BENCH_CA="$tmp/ca.pem" \
  "$build/bin/speedtest_bench" 2>&1 >/dev/null | grep '^measure_mbps' | tail -1)
read -r _ ours_mbps _ ours_cpu <<<"$out"

echo "curl (3 parallel, $n MiB):   $curl_mbps Mbit/s   $curl_cpu CPU s/GiB"
echo "speedtest measure (3 s):     $ours_mbps Mbit/s   $ours_cpu CPU s/GiB"
awk -v a="$ours_mbps" -v b="$curl_mbps" 'BEGIN { printf "throughput ratio (measure / curl): %.2f\n", a / b }'
