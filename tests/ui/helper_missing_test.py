#!/usr/bin/env python3
"""Turn ON in the window of an ordinary user whose elevation helper is not installed: the
window says so in its own sentence, not as a refused permission, with no permission notice.

Usage (as root, inside tests/netns/with-topo.sh, one relay): helper_missing_test.py TRELVO_EXE SCREENSHOT_DIR
The service opens the session only once the relay answers, so a real relay is there.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from live_kit import Fixture, Service, account_json, as_user, prepare_service, service_env, user_reaches  # noqa: E402
from live_test import Layout, UserWindow  # noqa: E402
from xwin import Fail, XServer, check, wait_for  # noqa: E402

USER = 65534
EMAIL = "ana@example.com"
MISSING = "/usr/lib/trelvo-test-missing/pkexec"


def main():
    if os.geteuid() != 0 or "TOPO_ID" not in os.environ:
        print("SKIP: needs root inside tests/netns/with-topo.sh")
        return 77
    exe, shots = sys.argv[1:3]
    fx = Fixture(None, USER, USER, prefix="trelvo-nohelper-")
    svc = Service()
    x = XServer()
    w = None
    ok = False
    try:
        wait_for(lambda: user_reaches(x.display, as_user(USER, USER)), "the X server", deadline=30, step=1)
        prepare_service(svc, EMAIL, peer_delay=0)
        fx.put("account.json", account_json(svc, EMAIL))
        w = UserWindow(exe, x, shots, fx, dict(service_env(svc, fx), TRELVOHQ_ELEVATION_HELPER=MISSING))
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        w.click(*lay.power)
        sentence = f"The network helper cannot start: {MISSING} is not installed."
        wait_for(lambda: sentence in fx.log(), "the missing-helper sentence in the log", deadline=60)
        w.shot("helper-missing")
        check("administrator permission was refused" not in fx.log(), "the launch was reported as a refusal")
        ok = True
    except Fail as e:
        print("FAIL", e, "\n--- window log (end) ---\n" + fx.log()[-4000:], flush=True)
    finally:
        if w:
            w.close()
        x.close()
        svc.close()
        fx.close()
    print("ok" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
