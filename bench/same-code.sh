#!/usr/bin/env bash
# Whether two builds of one object file compiled a set of functions to the
# same machine code: each function both objects define, disassembled with
# addresses and the targets of calls and jumps made relative, is compared;
# one line per function, "same" or "DIFF", then the counts. For checking
# that a change of structure left a hand-tuned walk as it was.
#
#   bash bench/same-code.sh OLD.o NEW.o [REGEX]
# REGEX (grep -E over the demangled names) picks the functions; default all.
# Status 1 when any picked function differs, 2 when none is picked.
set -euo pipefail
old=$1 new=$2 pick=${3:-.}
names() {
  objdump -d -C "$1" | sed -n 's/^[0-9a-f]* <\(.*\)>:$/\1/p' | sort -u
}
body() {
  objdump -d --no-show-raw-insn -C "$1" |
    awk -v f="$2" '/^[0-9a-f]+ </ { p = ($0 ~ /^[0-9a-f]+ </ && index($0, "<" f ">:") > 0) } p' |
    sed -E 's/^ *[0-9a-f]+:\t//; s/[0-9a-f]+ <([^>+]*)(\+0x[0-9a-f]+)?>/<\1\2>/g;
            s/0x[0-9a-f]+\(%rip\)/X(%rip)/g'
}
same=0 differ=0
while IFS= read -r name; do
  if [[ $(body "$old" "$name" | md5sum) == $(body "$new" "$name" | md5sum) ]]; then
    echo "same  $name"
    same=$((same + 1))
  else
    echo "DIFF  $name"
    differ=$((differ + 1))
  fi
done < <(comm -12 <(names "$old") <(names "$new") | grep -E -- "$pick" || true)
echo "$same same, $differ differ"
((same + differ > 0)) || exit 2
((differ == 0))
