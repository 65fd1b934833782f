#!/usr/bin/env python3
"""Checks the JSON schemas against the programs' real output: every query
below and the decision wayvane writes for it, and every event tachyprobe
writes in the runs given (lines of JSON, as the engine's tests and the
program emit them). Then checks that the schemas refuse outputs changed
in the ways a slip in the programs would change them.

Usage: check_schemas.py WAYVANE TACHYPROBE EVENTS_FILE
  WAYVANE runs with its rule data beside it (the demo's geosite.dat and
  geoip.dat); EVENTS_FILE holds the events of the engine's test runs.
"""
import copy
import json
import os
import socket
import subprocess
import sys

try:
    import jsonschema
except ImportError:
    print("schemas: the jsonschema module is missing (Debian's python3-jsonschema)",
          file=sys.stderr)
    sys.exit(77)

HERE = os.path.dirname(os.path.abspath(__file__))
FRA = "fra.speedtest.clouvider.net"


def validator(name):
    with open(os.path.join(HERE, "schemas", name)) as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema)


def q(address, rules, **kw):
    query = {"Address": address, "Network": "tcp", "Port": 443, "Rules": rules}
    query.update(kw)
    return query


def r(tag, **kw):
    rule = {"Type": "field", "OutboundTag": tag}
    rule.update(kw)
    return rule


DIAG = {"Mode": "diagnostic"}
# Diagnostic queries over the demo rule data, one for each action, reason
# and outcome of needsIP, with the decision each must give.
DECISIONS = [
    (q("shop.example.cn", [r("direct", Domain=["geosite:cn"])], Default="vpn", **DIAG),
     {"action": "Direct", "rule": 1, "reason": "domain/geosite", "needsIP": False}),
    (q("shop.example.cn", [r("direct", IP=["10.0.0.0/8"]), r("vpn", Domain=["domain:example.cn"])], **DIAG),
     {"action": "Proxy", "rule": 2, "reason": "domain/geosite", "needsIP": True}),
    (q("example.org", [r("direct", IP=["10.0.0.0/8"])], Default="vpn", **DIAG),
     {"action": "Proxy", "rule": 0, "reason": "fallback", "needsIP": True}),
    (q("example.org", [r("blocked", IP=["10.0.0.0/8"])], Default="direct", Answer="10.1.2.3", **DIAG),
     {"action": "Block", "rule": 1, "reason": "IP/CIDR", "needsIP": False}),
    (q("192.168.1.1", [r("dns-out", IP=["geoip:private"])], Default="vpn", **DIAG),
     {"action": "DNS", "rule": 1, "reason": "IP/CIDR", "needsIP": False}),
    (q("8.8.8.8", [r("direct", Port="443", InboundTag=["socks"])], Inbound="socks", Default="vpn", **DIAG),
     {"action": "Direct", "rule": 1, "reason": "inbound/port", "needsIP": False}),
    (q("8.8.8.8", [r("vpn", Network="tcp")], **DIAG),
     {"action": "Proxy", "rule": 1, "reason": "fallback", "needsIP": False}),
    ({"MODE": "diagnostic", "aDDRESS": "ads.example.cn", "network": "tcp", "port": 443,
      "Default": "split-dns",
      "rules": [{"type": "field", "domain": ["geosite:cn@ads"], "outboundtag": "ipv6-block"}]},
     {"action": "Block", "rule": 1, "reason": "domain/geosite", "needsIP": False}),
]
# Text-mode and failing queries: the query schema takes them all (it
# describes the form, not whether the evaluation succeeds).
OTHER_QUERIES = [
    q("Example.COM.", [r("vpn", Network="tcp")]),
    q("example.com", [r("direct", Domain=["ext:geosite.dat:cn"])], **DIAG),
    {"Address": "example.com", "Network": None, "Port": None, "Rules": None, "Mode": ""},
    {"Addreſs": "example.com", "Networ\u212a": "udp", "Port": 53, "Rules": []},
]


def run_wayvane(binary, query):
    p = subprocess.run([binary], input=json.dumps(query).encode(),
                       capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def loopback_port_refusing():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def check_refusals(v, good, changes, what, fail):
    for name, change in changes:
        bad = copy.deepcopy(good)
        change(bad)
        if v.is_valid(bad):
            fail(f"{what}: the schema takes a changed output ({name}): {json.dumps(bad)}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    wayvane, tachyprobe, events_file = sys.argv[1:]
    query_v = validator("wayvane-query.schema.json")
    decision_v = validator("wayvane-decision.schema.json")
    event_v = validator("tachyprobe-event.schema.json")
    failures = []
    fail = failures.append

    for query, want in DECISIONS:
        for e in query_v.iter_errors(query):
            fail(f"query {json.dumps(query)}: {e.message}")
        status, out, err = run_wayvane(wayvane, query)
        if status != 0 or err or not out.endswith(b"\n"):
            fail(f"wayvane on {json.dumps(query)}: status {status}, {out!r} {err!r}")
            continue
        got = json.loads(out)
        for e in decision_v.iter_errors(got):
            fail(f"decision {out!r}: {e.message}")
        if got != want:
            fail(f"decision {out!r} for {json.dumps(query)}, want {json.dumps(want)}")
    for query in OTHER_QUERIES:
        for e in query_v.iter_errors(query):
            fail(f"query {json.dumps(query, ensure_ascii=False)}: {e.message}")

    # Real runs of the program: a bad command line, and a proxy that
    # refuses; then the engine's test runs against loopback backends.
    lines = []
    port = loopback_port_refusing()
    for args, stages in (([], ["error"]),
                         (["--socks", f"127.0.0.1:{port}", "--host", FRA], ["select", "error"])):
        p = subprocess.run([tachyprobe] + args, capture_output=True, timeout=60)
        got = [json.loads(l)["stage"] for l in p.stdout.splitlines()]
        if p.returncode != 1 or p.stderr or got != stages:
            fail(f"tachyprobe {args}: status {p.returncode}, {p.stdout!r} {p.stderr!r}")
        lines += p.stdout.splitlines()
    with open(events_file, "rb") as f:
        lines += f.read().splitlines()
    seen = set()
    for line in lines:
        event = json.loads(line)
        seen.add(event.get("stage"))
        for e in event_v.iter_errors(event):
            fail(f"event {line!r}: {e.message}")
    missing = {"select", "ping", "download", "upload", "done", "error"} - seen
    if missing:
        fail(f"events: no {sorted(missing)} among the {len(lines)} lines checked")

    decision = DECISIONS[0][1]
    check_refusals(decision_v, decision, [
        ("an action in lower case", lambda d: d.update(action="direct")),
        ("an unmapped tag", lambda d: d.update(action="my-proxy")),
        ("rule as a string", lambda d: d.update(rule="1")),
        ("a negative rule", lambda d: d.update(rule=-1)),
        ("the fallback with another reason", lambda d: d.update(rule=0)),
        ("an unknown reason", lambda d: d.update(reason="domain")),
        ("needsIP missing", lambda d: d.pop("needsIP")),
        ("needsIP as a number", lambda d: d.update(needsIP=0)),
        ("a key of another case", lambda d: d.update(NeedsIP=d.pop("needsIP"))),
        ("an extra key", lambda d: d.update(error="")),
    ], "decision", fail)
    ping = {"stage": "ping", "host": FRA, "ms": 23.75}
    done = {"stage": "done", "host": FRA, "down": 187.3, "up": 41.02, "ms": 23.75}
    for good, changes in (
        (ping, [("ms left out", lambda e: e.pop("ms")),
                ("no host", lambda e: e.pop("host")),
                ("another host", lambda e: e.update(host="example.com")),
                ("mbps on a ping", lambda e: e.update(mbps=0)),
                ("an unknown stage", lambda e: e.update(stage="probe")),
                ("ms as a string", lambda e: e.update(ms="23.75"))]),
        (done, [("mbps on done", lambda e: e.update(mbps=1)),
                ("up left out", lambda e: e.pop("up")),
                ("down 0", lambda e: e.update(down=0))]),
        ({"stage": "download", "host": FRA, "mbps": 0},
         [("mbps left out", lambda e: e.pop("mbps")),
          ("a negative figure", lambda e: e.update(mbps=-1))]),
        ({"stage": "error"}, [("a message", lambda e: e.update(host=FRA)),
                              ("no stage", lambda e: e.pop("stage"))]),
    ):
        for e in event_v.iter_errors(good):
            fail(f"event {good}: {e.message}")
        check_refusals(event_v, good, changes, "event", fail)
    check_refusals(query_v, DECISIONS[0][0], [
        ("an unknown key", lambda x: x.update(Host="x")),
        ("a key with an underscore", lambda x: x["Rules"][0].update(outbound_tag="x")),
        ("Port as a string", lambda x: x.update(Port="443")),
        ("a rule's Port as a number", lambda x: x["Rules"][0].update(Port=443)),
        ("a mode in capitals", lambda x: x.update(Mode="Diagnostic")),
        ("Domain as a string", lambda x: x["Rules"][0].update(Domain="geosite:cn")),
    ], "query", fail)

    for f in failures:
        print(f, file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"schemas: {len(DECISIONS)} decisions, {len(DECISIONS) + len(OTHER_QUERIES)} "
          f"queries and {len(lines)} events pass; changed outputs are refused")


if __name__ == "__main__":
    main()
