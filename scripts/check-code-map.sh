#!/usr/bin/env bash
# Fails, saying what to change, when the README's code map (the table under
# "## Code map") and the build disagree: a library or program target without
# a row, a row naming a target the build does not have, a row whose "links"
# are not the libraries of ours its target links (rows of one target taken
# together), a file of a row that does not exist, or a directory holding C
# or C++ sources that no row names.
#
# A row: | concept | `dir/` file ... | `target` | `lib` `lib` ..., then any
# third-party libraries in plain text |
#
# Usage: scripts/check-code-map.sh TARGETS [ROOT]
#   TARGETS: the file CMake writes at configure time (code_map_targets.txt
#   in the build tree): one line per target, "name directory links...".
#   ROOT: the source tree, default the one this script is in.
set -euo pipefail
targets=$1
root=${2:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  files=$(git ls-files --cached --others --exclude-standard -- '*.cc' '*.h' '*.c')
else
  files=$(find . -path ./build -prune -o -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print | sed 's|^\./||')
fi

printf '%s\n' "$files" | TARGETS="$targets" perl -e '
  my %links;  # target => "sorted links"
  open(my $t, "<", $ENV{TARGETS}) or die "code map: cannot read $ENV{TARGETS}\n";
  while (<$t>) {
    my ($name, $dir, @l) = split;
    next unless defined $name;
    $links{$name} = join(" ", sort @l);
  }
  my %dirs;
  while (<STDIN>) {
    chomp;
    next if $_ eq "" || m{^build/};
    (my $d = $_) =~ s{/[^/]*$}{};
    $dirs{$d} = 1 if $d ne $_;
  }
  open(my $r, "<", "README.md") or die "code map: no README.md\n";
  my ($in, %rows, %named, @bad) = (0);
  while (<$r>) {
    if (/^## /) { $in = /^## Code map\b/; next; }
    next unless $in && /^\|/ && !/^\|\s*-/;
    my @c = map { s/^\s+|\s+$//gr } split(/\|/, $_);
    shift @c;
    my ($where, $target, $uses) = map { $_ // "" } @c[1, 2, 3];
    next if $where =~ /^where\b/;
    my ($dir) = ($where =~ /`([^`]+)`/);
    if (!defined $dir || $dir !~ m{/$}) {
      push @bad, "row \"$c[0]\": where starts with `dir/`";
      next;
    }
    $dir =~ s{/$}{};
    $named{$dir} = 1;
    for my $f (split(/[\s,]+/, $where =~ s/`[^`]*`//gr)) {
      next if $f eq "" || $f !~ /\./;
      my @found = grep { -e } glob("$dir/$f");
      push @bad, "row \"$c[0]\": no file $dir/$f" unless @found;
    }
    next unless $target =~ /`([^`]+)`/;
    $target = $1;
    $rows{$target}{$_} = 1 for ($uses =~ /`([^`]+)`/g);
    $rows{$target}{""} //= 1;
  }
  for my $t (sort keys %links) {
    if (!$rows{$t}) { push @bad, "no row for target $t (links: $links{$t})"; next; }
    my $have = join(" ", sort grep { $_ ne "" } keys %{$rows{$t}});
    push @bad, "row $t: links `" . join("` `", split(" ", $links{$t})) . "`, the map says " . ($have eq "" ? "none" : "`" . join("` `", split(" ", $have)) . "`")
      if $have ne $links{$t};
  }
  for my $t (sort keys %rows) {
    push @bad, "row $t: the build has no such target" unless exists $links{$t};
  }
  for my $d (sort keys %dirs) {
    push @bad, "no row names $d/" unless $named{$d};
  }
  if (@bad) {
    print STDERR "code map (README.md, ## Code map) and build disagree:\n";
    print STDERR "  $_\n" for @bad;
    exit 1;
  }
'
