#!/usr/bin/env python3
"""Writes N destination names of the real shape for an entry's records.

Usage: gen-names.py RECORDS N > names
RECORDS is the entry as `geodat dump site` writes it. About one name in ten
is made to match a record (a name below a domain record, a full record, a
name around a keyword, a name a regular expression accepts); the rest are
random labels under random last labels, which seldom match anything. Names
come in random order, of varied lengths, a few in upper case or with a
trailing dot, as destinations arrive. Seeded: every run writes the same names.
"""
import random
import re
import sys

rng = random.Random(20261231)
alnum = "abcdefghijklmnopqrstuvwxyz0123456789"


def label(lo=1, hi=16):
    n = rng.randint(lo, hi)
    s = "".join(rng.choice(alnum) for _ in range(n))
    if n > 3 and rng.random() < 0.15:
        i = rng.randint(1, n - 2)
        s = s[:i] + "-" + s[i + 1:]
    return s


def random_name():
    parts = [label() for _ in range(rng.choice((1, 1, 2, 2, 3)))]
    return ".".join(parts + [label(3, 8)])


records = {"domain": [], "full": [], "keyword": [], "regexp": []}
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    kind, _, rest = line.partition(":")
    if kind in records:
        records[kind].append(rest.split(" ")[0])
ascii_ok = re.compile(r"^[a-z0-9.-]+$")
for k in ("domain", "full", "keyword"):
    records[k] = [v for v in records[k] if ascii_ok.match(v)]
regexps = []
for r in records["regexp"]:
    try:
        regexps.append(re.compile(r))
    except re.error:
        pass


def from_regex(rx):
    # Literal parts of the expression joined by random labels, tried a few
    # times until the expression accepts one.
    lits = [p for p in re.split(r"[\^\$\(\)\[\]\.\*\+\?\|\\{}]+|[a-z]-[a-z]|[0-9]-[0-9]", rx.pattern) if p]
    for _ in range(8):
        name = ".".join([label(1, 6)] + [p + str(rng.randint(0, 9)) if rng.random() < 0.3 else p for p in lits[:2]] + ["com"])
        if rx.search(name):
            return name
    return None


def matching_name():
    kind = rng.choices(("domain", "full", "keyword", "regexp"), (6, 2, 1, 1))[0]
    if kind == "domain" and records["domain"]:
        return label() + "." + rng.choice(records["domain"])
    if kind == "full" and records["full"]:
        return rng.choice(records["full"])
    if kind == "keyword" and records["keyword"]:
        return label(0, 4) + rng.choice(records["keyword"]) + label(0, 4) + "." + label(3, 8)
    if regexps:
        return from_regex(rng.choice(regexps))
    return None


n = int(sys.argv[2])
out = []
while len(out) < n:
    name = matching_name() if rng.random() < 0.1 else random_name()
    if not name or len(name) > 253:
        continue
    r = rng.random()
    if r < 0.02:
        name = name.upper()
    elif r < 0.04:
        name += "."
    out.append(name)
sys.stdout.write("\n".join(out) + "\n")
