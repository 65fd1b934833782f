#!/usr/bin/env bash
# The portability check against a small tree: it must name every use outside
# the platform layers by file and line, and pass the layers, Linux-only tests
# and mentions in comments.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-portability.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/app" "$tree/common/platform" "$tree/burrowd"

cat >"$tree/app/uses.cc" <<'SRC'
#include <sys/random.h>
int a = SOCK_STREAM | SOCK_CLOEXEC;
// getrandom in a comment is no use
int b = accept4(0, 0, 0, 0); /* pipe2 */
const char* c = "/proc/self/exe";
int d = send(0, 0, 0, MSG_NOSIGNAL);
SRC
cat >"$tree/common/platform/layer.cc" <<'SRC'
#include <malloc.h>
int e = SOCK_NONBLOCK;
SRC
cat >"$tree/burrowd/platform_linux.cc" <<'SRC'
int f = SO_PEERCRED;
SRC
cat >"$tree/app/only_linux_test.cc" <<'SRC'
// platform: linux (namespaces)
int g = epoll_create1(0);
SRC
cat >"$tree/app/clean.cc" <<'SRC'
#include <sys/socket.h>
int h = socket(AF_INET, SOCK_STREAM, 0);
SRC

if out=$(bash "$check" "$tree" 2>&1); then
  echo "FAIL: the check passed a tree with Linux-only calls"
  exit 1
fi
want=(app/uses.cc:1: app/uses.cc:2: app/uses.cc:4: app/uses.cc:5: app/uses.cc:6:)
for w in "${want[@]}"; do
  grep -q "^$w" <<<"$out" || { echo "FAIL: $w not reported"; echo "$out"; exit 1; }
done
if grep -E '^(app/uses.cc:3:|common/|burrowd/|app/only_linux|app/clean)' <<<"$out"; then
  echo "FAIL: reported what it must pass"
  exit 1
fi
rm "$tree/app/uses.cc"
bash "$check" "$tree" || { echo "FAIL: a clean tree did not pass"; exit 1; }
echo "check-portability-test: ok"
