#!/usr/bin/env python3
"""The elevation stand-in of the tests and the demo: it serves its one user, runs only the
trelvo executable it was started for with the window's arguments, and leaves no setuid file.

Usage (as root): stand_in_test.py FAKE_PKEXEC
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ui"))
from live_kit import StandIn, as_user, stand_in_refusals  # noqa: E402

USER = 65534
# Stands in for trelvo: says who it runs as, for whom, with what environment and input.
PROGRAM = """#!/bin/sh
read token
echo "uid=$(id -u) for=$PKEXEC_UID vars=$(env | grep -vc '^PKEXEC_UID=\\|^PATH=\\|^PWD=\\|^SHLVL=\\|^_=') token=$token args=$*"
exit 7
"""


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 77
    base = tempfile.mkdtemp(prefix="trelvo-stand-in-")
    os.chmod(base, 0o755)
    exe = os.path.join(base, "trelvo")
    with open(exe, "w") as f:
        f.write(PROGRAM)
    os.chmod(exe, 0o755)
    stand_in = StandIn(sys.argv[1], os.path.join(base, "elevate"), USER, USER, exe)
    faults = []
    try:
        faults += stand_in_refusals(os.path.dirname(stand_in.pkexec), exe, USER, USER)
        args = [exe, "--worker", "--pipe", "TrelvoHQ-1-0a", "--sid", f"S-1-22-1-{USER}", "--home", base]
        r = subprocess.run([stand_in.pkexec, *args], input="the-token\n", capture_output=True, text=True,
                           preexec_fn=as_user(USER, USER), env={"PATH": "/usr/bin:/bin", "SECRET_OF_THE_USER": "1"},
                           timeout=30)
        want = f"uid=0 for={USER} vars=0 token=the-token args={' '.join(args[1:])}"
        if r.stdout.strip() != want or r.returncode != 7:
            faults.append(f"its user's request gave {r.returncode} {r.stdout.strip()!r} {r.stderr.strip()!r}, not {want!r}")
        r = subprocess.run([stand_in.pkexec, "/usr/bin/id", "-u"], capture_output=True, text=True,
                           preexec_fn=as_user(USER, USER), timeout=30, stdin=subprocess.DEVNULL)
        if r.returncode != 127 or "Not authorized" not in r.stderr:
            faults.append(f"another program for its user: {r.returncode} {r.stdout.strip()!r}")
    finally:
        stand_in.close()
        shutil.rmtree(base, ignore_errors=True)
    for f in faults:
        print("FAIL", f, flush=True)
    print("ok" if not faults else "failed", flush=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
