#!/usr/bin/env python3
"""Checks installed files name the executable at EXE: check_installed.py EXE POLICY DESKTOP.

Every polkit action must let pkexec run exactly EXE, and the menu entry must start it."""
import sys
import xml.dom.minidom

EXEC_PATH = "org.freedesktop.policykit.exec.path"


def policy_faults(policy, exe):
    try:
        doc = xml.dom.minidom.parse(policy)
    except Exception as e:  # any parse failure is the fault to report
        return [f"{policy} is not XML: {e}"]
    actions = doc.getElementsByTagName("action")
    if not actions:
        return [f"{policy} holds no action"]
    faults = []
    for action in actions:
        paths = [a.firstChild.data if a.firstChild else "" for a in action.getElementsByTagName("annotate")
                 if a.getAttribute("key") == EXEC_PATH]
        if paths != [exe]:
            faults.append(f"action {action.getAttribute('id')} runs {paths or 'any program'}, not {exe}")
    return faults


def desktop_faults(desktop, exe):
    with open(desktop, encoding="utf-8") as f:
        execs = [line.strip()[len("Exec="):] for line in f if line.startswith("Exec=")]
    return [] if execs == [exe] else [f"the menu entry starts {execs}, not {exe}"]


def main():
    exe, policy, desktop = sys.argv[1:4]
    faults = policy_faults(policy, exe) + desktop_faults(desktop, exe)
    for fault in faults:
        print("FAIL", fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
