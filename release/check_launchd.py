#!/usr/bin/env python3
"""Checks burrowd's two launchd jobs: each parses as a property list and
carries exactly the keys launchd needs to start the helper once per
connection on its socket, and the two differ only in how they name the
program.

Usage: check_launchd.py SYSTEM_PLIST BUNDLE_PLIST
"""
import copy
import os
import plistlib
import sys

LABEL = "app.halden.burrowd"
SOCKET = "/var/run/app.halden.burrowd.socket"
COMMON = {"Label", "ProgramArguments", "Sockets", "inetdCompatibility",
          "StandardOutPath", "StandardErrorPath"}


def load(path):
    with open(path, "rb") as f:
        return plistlib.load(f, fmt=plistlib.FMT_XML)


def problems(job, bundle):
    out = []
    want = COMMON | ({"BundleProgram"} if bundle else set())
    if set(job) != want:
        out.append(f"keys {sorted(job)}, want {sorted(want)}")
    if job.get("Label") != LABEL:
        out.append(f"Label {job.get('Label')!r}, want {LABEL!r}")
    args = job.get("ProgramArguments")
    if not (isinstance(args, list) and len(args) == 2 and args[1] == "--launchd"):
        out.append(f"ProgramArguments {args!r}: the program, then --launchd alone")
    elif bundle:
        prog = job.get("BundleProgram", "")
        if not prog.startswith("Contents/") or ".." in prog.split("/"):
            out.append(f"BundleProgram {prog!r}: a path inside the bundle")
        if args[0] != os.path.basename(prog):
            out.append(f"ProgramArguments[0] {args[0]!r}, want {os.path.basename(prog)!r}")
    elif not args[0].startswith("/Library/PrivilegedHelperTools/"):
        out.append(f"program {args[0]!r}: not in /Library/PrivilegedHelperTools")
    sockets = job.get("Sockets")
    if not (isinstance(sockets, dict) and len(sockets) == 1):
        out.append(f"Sockets {sockets!r}: one listener")
    else:
        (listener,) = sockets.values()
        want_sock = {"SockFamily": "Unix", "SockType": "stream",
                     "SockPathName": SOCKET, "SockPathMode": 0o666}
        if listener != want_sock:
            out.append(f"listener {listener!r}, want {want_sock!r}")
        if type(listener.get("SockPathMode")) is not int:
            out.append("SockPathMode must be an integer")
    if job.get("inetdCompatibility") != {"Wait": False}:
        out.append(f"inetdCompatibility {job.get('inetdCompatibility')!r}, want Wait false")
    for key in ("StandardOutPath", "StandardErrorPath"):
        if job.get(key) != "/dev/null":
            out.append(f"{key} {job.get(key)!r}, want /dev/null")
    return out


# Jobs a slip would make, each of which the check must refuse.
def mutations(job):
    def changed(f):
        j = copy.deepcopy(job)
        f(j)
        return j
    listener = lambda j: next(iter(j["Sockets"].values()))
    return {
        "Wait true": changed(lambda j: j["inetdCompatibility"].update(Wait=True)),
        "no inetdCompatibility": changed(lambda j: j.pop("inetdCompatibility")),
        "mode as text": changed(lambda j: listener(j).update(SockPathMode="0666")),
        "mode 0777": changed(lambda j: listener(j).update(SockPathMode=0o777)),
        "TCP listener": changed(lambda j: listener(j).update(SockFamily="IPv4")),
        "no --launchd": changed(lambda j: j["ProgramArguments"].pop()),
        "extra argument": changed(lambda j: j["ProgramArguments"].append("-v")),
        "stderr kept": changed(lambda j: j.update(StandardErrorPath="/tmp/burrowd.log")),
        "other label": changed(lambda j: j.update(Label="burrowd")),
        "unknown key": changed(lambda j: j.update(KeepAlive=True)),
        "two listeners": changed(lambda j: j["Sockets"].update(Other=listener(j))),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    failed = False
    for path, bundle in ((sys.argv[1], False), (sys.argv[2], True)):
        try:
            job = load(path)
        except Exception as e:  # a parse failure is the finding
            print(f"{path}: does not parse: {e}", file=sys.stderr)
            failed = True
            continue
        for p in problems(job, bundle):
            print(f"{path}: {p}", file=sys.stderr)
            failed = True
        for name, bad in mutations(job).items():
            if not problems(bad, bundle):
                print(f"{path}: the check passes a job with {name}", file=sys.stderr)
                failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
