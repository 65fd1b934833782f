#!/usr/bin/env bash
# Fails, naming file and line, when a C or C++ source outside the platform
# layers uses a header or call that only Linux has. The programs ship for
# macOS, so what differs by system lives in common/platform/ and in burrowd's
# platform files (platform_*.{h,cc}, posix.{h,cc}); a file with a line
# "// platform: linux" is a Linux-only test and is built on Linux only.
#
# Usage: scripts/check-portability.sh [ROOT]   (ROOT: the source tree, default
# the one this script is in). Comments are not searched.
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*.c')
else
  files=$(find . -path ./build -prune -o -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||')
fi

printf '%s\n' "$files" | perl -ne '
  BEGIN {
    # pattern => what to use instead
    @rules = (
      [qr{<malloc\.h>|\bmallopt\b|\bmallinfo2?\b}, "glibc allocator: common/platform/allocator.h"],
      [qr{<sys/random\.h>|\bgetrandom\b}, "getrandom: common/platform/random.h"],
      [qr{<sys/auxv\.h>|\bgetauxval\b}, "auxiliary vector: common/platform/executable.h"],
      [qr{/proc/}, "/proc exists on Linux only"],
      [qr{\bSOCK_CLOEXEC\b|\bSOCK_NONBLOCK\b}, "socket type flags: common/platform/descriptor.h"],
      [qr{\baccept4\b}, "accept4: AcceptSocket in common/platform/descriptor.h"],
      [qr{\bpipe2\b}, "pipe2: OpenPipe in common/platform/descriptor.h"],
      [qr{\bMSG_NOSIGNAL\b}, "MSG_NOSIGNAL: SendNoSignal in common/platform/descriptor.h"],
      [qr{\bMSG_CMSG_CLOEXEC\b}, "MSG_CMSG_CLOEXEC: set FD_CLOEXEC on the received descriptor"],
      [qr{\bSO_PEERCRED\b}, "SO_PEERCRED: the platform layer"],
      [qr{\bepoll\w*}, "epoll exists on Linux only"],
      [qr{\bprctl\b}, "prctl exists on Linux only"],
      [qr{\bsendfile\b}, "sendfile differs by system"],
      [qr{\bmemfd_create\b}, "memfd_create exists on Linux only"],
      [qr{<linux/|\beventfd\b|\bsignalfd\b|\btimerfd_\w+|\binotify_\w+}, "Linux-only interface"],
    );
    $bad = 0;
  }
  chomp(my $f = $_);
  next if $f =~ m{^(build|\.git)/};
  next if $f =~ m{^common/platform/};
  next if $f =~ m{^burrowd/(platform_[^/]+|posix)\.(h|cc)$};
  open(my $in, "<", $f) or next;
  my @lines = <$in>;
  close $in;
  next if grep { m{^// platform: linux\b} } @lines;
  my $n = 0;
  for my $line (@lines) {
    $n++;
    (my $code = $line) =~ s{/\*.*?\*/}{}g;
    $code =~ s{//.*}{};
    for my $r (@rules) {
      if ($code =~ $r->[0]) {
        print STDERR "$f:$n: $&: $r->[1]\n";
        $bad = 1;
      }
    }
  }
  END {
    if ($bad) {
      print STDERR "check-portability: Linux-only headers or calls outside the platform layers\n";
      $? = 1;
    }
  }
'
